#include "in_place_filter.h"

#include "vowel_filter.h"
#include "whole_io.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <pthread.h>

namespace quartet::letters {

namespace {

// A thread's window, from the time the thread takes it until its bytes are
// where they belong.
struct window {
    off_t index = 0;
    std::size_t kept = 0;
    bool taken = false;
    bool filtered = false;
    bool placed = false;
    // Where its kept bytes go, once placed.
    off_t place = 0;
};

// What the threads share. Each takes the next window, reads and filters it in
// its own part of the memory, and writes it back once the windows before it
// have been filtered, which tells where its kept bytes go, and once the
// record lets a write land there (see journal.h). So a window's bytes go from
// the kernel to the filter and back on one core, and every byte a write lands
// on has been read, or saved: a window's kept bytes end at most where the
// window ends.
struct rewrite {
    const own_file *file;
    journal *record;
    // The text's bytes [from, length) are filtered to the file from `to` on.
    off_t from;
    off_t length;
    off_t to;
    std::size_t window_size;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    // Signalled when windows are placed or done, when the record moves, or
    // when the run stopped.
    pthread_cond_t moved = PTHREAD_COND_INITIALIZER;
    // Counts the changes told, which a thread that spins watches.
    std::atomic<unsigned> changes{0};
    bool spin_first = false;
    off_t next_window = 0;
    // The windows before this one are placed, and keep this many bytes.
    off_t windows_placed = 0;
    off_t kept = 0;
    // Where the first window that does not stay as it is goes.
    off_t first_write = -1;
    std::array<window, in_place_thread_limit> windows{};
    unsigned threads = 0;
    // Set while a thread writes the record or saves bytes, which the others
    // wait for rather than do too.
    bool recording = false;
    // The first write back waits for prepare_write_back, and the others for it;
    // it is asked once, so that a refusal stays one.
    pthread_mutex_t preparing = PTHREAD_MUTEX_INITIALIZER;
    bool prepare_asked = false;
    outcome prepared = success;
    // Set when a thread failed: the others end as soon as they next look.
    bool stopped = false;
    outcome result = success;
};

// Tells the waiting threads that something they may wait for changed.
// Called with r.lock held.
void tell_change(rewrite &r) {
    (void)r.changes.fetch_add(1, std::memory_order_release);
    (void)pthread_cond_broadcast(&r.moved);
}

// A spinning thread's turn: on x86, the pause lets the core's other hardware
// thread run meanwhile; elsewhere the loop just goes on.
void pause_a_moment() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

std::uint64_t microseconds_now() {
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000U +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000U;
}

// Waits until another thread tells a change. Called with r.lock held, which
// it holds again when it returns; a change told between the last look and
// the sleep is not missed, as it is told with the lock held.
void await_change(rewrite &r) {
    if (r.spin_first) {
        constexpr std::uint64_t spin_microseconds = 100;
        const unsigned seen = r.changes.load(std::memory_order_relaxed);
        (void)pthread_mutex_unlock(&r.lock);
        const std::uint64_t until = microseconds_now() + spin_microseconds;
        bool changed = false;
        for (unsigned turn = 1; !changed; ++turn) {
            changed = r.changes.load(std::memory_order_acquire) != seen;
            if (turn % 64 == 0 && microseconds_now() >= until) {
                break;
            }
            pause_a_moment();
        }
        (void)pthread_mutex_lock(&r.lock);
        if (changed || r.changes.load(std::memory_order_relaxed) != seen) {
            return;
        }
    }
    (void)pthread_cond_wait(&r.moved, &r.lock);
}

off_t window_total(const rewrite &r) {
    const auto size = static_cast<off_t>(r.window_size);
    return (r.length - r.from + size - 1) / size;
}

off_t start_of(const rewrite &r, off_t index) {
    return r.from + index * static_cast<off_t>(r.window_size);
}

std::size_t size_of(const rewrite &r, off_t index) {
    const off_t at = start_of(r, index);
    return static_cast<std::size_t>(std::min(r.length - at, static_cast<off_t>(r.window_size)));
}

// Up to the first vowel, every byte already lies where it belongs.
bool stays(const rewrite &r, const window &w) {
    return w.place == start_of(r, w.index) && w.kept == size_of(r, w.index);
}

// The first failure is the one told.
void stop_locked(rewrite &r, const outcome &why) {
    if (!r.stopped) {
        r.stopped = true;
        r.result = why;
    }
    tell_change(r);
}

void stop(rewrite &r, const outcome &why) {
    (void)pthread_mutex_lock(&r.lock);
    stop_locked(r, why);
    (void)pthread_mutex_unlock(&r.lock);
}

// Gives w the next window; false when none is left or the run stopped. The
// window w held before is done: its bytes are where they belong.
bool take_window(rewrite &r, window &w) {
    (void)pthread_mutex_lock(&r.lock);
    w.taken = false;
    tell_change(r);
    const bool taken = !r.stopped && r.next_window < window_total(r);
    if (taken) {
        w = {r.next_window++, 0, true, false, false, 0};
    }
    (void)pthread_mutex_unlock(&r.lock);
    return taken;
}

// Places every filtered window that follows the placed ones; at most one
// window a thread is taken and not yet placed, so they are all at hand.
void place_filtered(rewrite &r) {
    for (bool more = true; more;) {
        more = false;
        for (unsigned t = 0; t < r.threads; ++t) {
            window &w = r.windows[t];
            if (w.taken && w.filtered && !w.placed && w.index == r.windows_placed) {
                w.place = r.to + r.kept;
                w.placed = true;
                if (r.first_write < 0 && !stays(r, w)) {
                    r.first_write = w.place;
                }
                r.kept += static_cast<off_t>(w.kept);
                ++r.windows_placed;
                more = true;
            }
        }
    }
}

// Records that w kept kept bytes, and waits until it is placed; false when the
// run stopped meanwhile.
bool await_place(rewrite &r, window &w, std::size_t kept) {
    (void)pthread_mutex_lock(&r.lock);
    w.kept = kept;
    w.filtered = true;
    const off_t placed_before = r.windows_placed;
    place_filtered(r);
    if (r.windows_placed != placed_before) {
        tell_change(r);
    }
    while (!r.stopped && !w.placed) {
        await_change(r);
    }
    const bool go_on = !r.stopped;
    (void)pthread_mutex_unlock(&r.lock);
    return go_on;
}

// The oldest window not yet done: the text before it is filtered into the
// file before its place.
struct frontier {
    off_t index;
    off_t place;
};

frontier oldest_undone(const rewrite &r) {
    frontier oldest{r.next_window, r.to + r.kept};
    for (unsigned t = 0; t < r.threads; ++t) {
        const window &w = r.windows[t];
        if (w.taken && w.index < oldest.index) {
            // Every window before it is done, and so placed.
            oldest = {w.index, w.placed ? w.place : r.to + r.kept};
        }
    }
    return oldest;
}

outcome prepare_once(rewrite &r) {
    (void)pthread_mutex_lock(&r.preparing);
    if (!r.prepare_asked) {
        r.prepare_asked = true;
        r.prepared = prepare_write_back(*r.file, r.first_write);
    }
    const outcome prepared = r.prepared;
    (void)pthread_mutex_unlock(&r.preparing);
    return prepared;
}

bool for_want_of_room(const outcome &o) {
    return o.error == ENOSPC || o.error == EDQUOT || o.error == EFBIG;
}

// Where no bytes can be saved for want of room: the window's bytes (its
// original ones, in bytes) go back a piece at a time, each piece small enough
// that its kept bytes fit in the gap the record names, and the record moves
// on after each.
outcome rewrite_in_pieces(const rewrite &r, journal &j, const window &w, char *bytes) {
    const std::size_t size = size_of(r, w.index);
    outcome done = success;
    off_t written = w.place;
    off_t read = start_of(r, w.index);
    for (std::size_t at = 0; at < size && !failed(done);) {
        const auto gap = static_cast<std::size_t>(read - written);
        std::size_t taken = 0;
        std::size_t kept = 0;
        if (gap == 0) {
            // Bytes before a vowel already lie where they belong.
            char kept_byte = 0;
            while (at + taken < size &&
                   copy_without_vowels(bytes + at + taken, 1, &kept_byte) == 1) {
                ++taken;
            }
            kept = taken;
            taken += at + taken < size ? 1 : 0;
        } else {
            for (; at + taken < size && kept < gap; ++taken) {
                kept += copy_without_vowels(bytes + at + taken, 1, bytes + at + kept);
            }
            done = pwrite_whole(r.file->fd, bytes + at, kept, written);
        }
        at += taken;
        written += static_cast<off_t>(kept);
        read += static_cast<off_t>(taken);
        if (!failed(done)) {
            done = journal_release(j, written, read);
        }
    }
    return done;
}

// Steps 2 and 3: saves the text from read on, up to journal_most_saved bytes
// of it and a whole number of windows, so that no window straddles the end
// of what is saved; where the disk has no room for that many, fewer, down to
// the window of w. false in saved when not even that fits.
outcome save_from(const rewrite &r, journal &j, const window &w, off_t read, bool &saved) {
    const auto window_size = static_cast<off_t>(r.window_size);
    const off_t most = std::max(journal_most_saved / window_size * window_size, window_size);
    off_t count = std::min(r.length - read, most);
    for (;;) {
        const outcome done = journal_save(j, w.place, read, count);
        saved = !failed(done);
        if (saved || !for_want_of_room(done) || count <= window_size) {
            return done;
        }
        count = std::max(count / 2 / window_size * window_size, window_size);
    }
}

// Waits until the record lets w's kept bytes land at its place. The record
// moves on to the oldest window not yet done once the windows before it are
// done; when that is w, whose kept bytes would land on its own unread ones,
// the text from w on is saved first. Called with r.lock held; false when the
// run stopped, or w's bytes are already back, in pieces.
bool await_release(rewrite &r, const window &w, const char *original, char *bytes) {
    journal &j = *r.record;
    const off_t end = w.place + static_cast<off_t>(w.kept);
    while (!r.stopped && end > released_end(j)) {
        if (r.recording) {
            await_change(r);
            continue;
        }
        const frontier oldest = oldest_undone(r);
        const off_t read = start_of(r, oldest.index);
        // Until the oldest window not yet done writes, no write has landed
        // from its start on: the file holds the text there, and the record
        // may say so, and save it.
        const bool own_turn = oldest.index == w.index;
        // A save lands where the saved bytes lie: only once none are saved.
        const bool saves = own_turn && j.saved == 0 && end > read;
        const bool moves =
            !saves && (own_turn || (j.saved == 0 ? read > j.read : read >= j.read + j.saved));
        if (!moves && !saves) {
            await_change(r);
            continue;
        }
        // The record changes on a copy, which the other threads do not read.
        r.recording = true;
        journal next = j;
        (void)pthread_mutex_unlock(&r.lock);
        outcome done = prepare_once(r);
        bool in_pieces = false;
        if (!failed(done) && moves) {
            done = journal_release(next, oldest.place, read);
        } else if (!failed(done)) {
            bool saved = false;
            done = save_from(r, next, w, read, saved);
            if (!saved && for_want_of_room(done)) {
                in_pieces = true;
                std::copy_n(original, size_of(r, w.index), bytes);
                done = rewrite_in_pieces(r, next, w, bytes);
            }
        }
        (void)pthread_mutex_lock(&r.lock);
        j = next;
        r.recording = false;
        tell_change(r);
        if (failed(done)) {
            stop_locked(r, done);
        }
        if (in_pieces) {
            return false;
        }
    }
    return !r.stopped;
}

// One thread's work: whole windows, one after another, read into memory and
// filtered out of it into as much again, so that the window's original bytes
// stay at hand for a save.
void work_on_windows(rewrite &r, window &w, char *memory) {
    char *const original = memory;
    char *const bytes = memory + r.window_size;
    while (take_window(r, w)) {
        const off_t at = start_of(r, w.index);
        const std::size_t size = size_of(r, w.index);
        outcome done = pread_whole(r.file->fd, original, size, at);
        if (failed(done)) {
            stop(r, done);
            return;
        }
        if (!await_place(r, w, copy_without_vowels(original, size, bytes))) {
            return;
        }
        if (stays(r, w)) {
            continue;
        }
        (void)pthread_mutex_lock(&r.lock);
        const bool write = await_release(r, w, original, bytes);
        const bool go_on = !r.stopped;
        (void)pthread_mutex_unlock(&r.lock);
        if (!go_on) {
            return;
        }
        if (!write) {
            continue;
        }
        done = prepare_once(r);
        if (!failed(done)) {
            done = pwrite_whole(r.file->fd, bytes, w.kept, w.place);
        }
        if (failed(done)) {
            stop(r, done);
            return;
        }
    }
}

struct helper {
    rewrite *shared;
    window *own;
    char *bytes;
};

void *help(void *started) {
    const helper &h = *static_cast<const helper *>(started);
    work_on_windows(*h.shared, *h.own, h.bytes);
    return nullptr;
}

} // namespace

in_place_result filter_in_place(const own_file &file, journal &record, std::span<char> memory,
                                in_place_plan plan) {
    rewrite r{};
    r.file = &file;
    r.record = &record;
    // Memory for fewer threads than planned takes fewer; for less than one,
    // smaller windows.
    r.window_size = std::min(plan.window_size, memory.size() / 2);
    if (r.window_size == 0) {
        return {{"allocating memory", ENOMEM}, record.written, false};
    }
    // Bytes that a run cut short saved go back first, so that the windows
    // start on the text itself.
    if (record.saved > 0) {
        r.first_write = record.written;
        outcome settled = prepare_once(r);
        if (!failed(settled)) {
            settled = journal_settle(record, memory);
        }
        if (failed(settled)) {
            return {settled, record.written, r.prepare_asked && !failed(r.prepared)};
        }
    }
    r.from = record.read;
    r.length = record.length;
    r.to = record.written;
    r.spin_first = plan.spin_first;
    // The windows the threads hold at once are saved at most, which a record
    // may say of no more than journal_most_saved bytes.
    const std::size_t most_windows =
        std::min(memory.size() / 2, static_cast<std::size_t>(journal_most_saved)) / r.window_size;
    const unsigned wanted = static_cast<unsigned>(std::clamp<std::size_t>(
        std::min<std::size_t>(most_windows, plan.threads), 1, in_place_thread_limit));
    std::array<pthread_t, in_place_thread_limit> threads{};
    std::array<helper, in_place_thread_limit> helpers{};
    // This thread is the first; the others help where they can be started.
    // A thread joins the placing before it starts, so that none is left out.
    r.threads = wanted;
    unsigned started = 1;
    for (; started < wanted; ++started) {
        helpers[started] = {&r, &r.windows[started],
                            memory.data() + std::size_t{2} * started * r.window_size};
        if (pthread_create(&threads[started], nullptr, help, &helpers[started]) != 0) {
            break;
        }
    }
    (void)pthread_mutex_lock(&r.lock);
    r.threads = started;
    (void)pthread_mutex_unlock(&r.lock);
    work_on_windows(r, r.windows[0], memory.data());
    for (unsigned i = 1; i < started; ++i) {
        (void)pthread_join(threads[i], nullptr);
    }
    // Something went back only when the file was prepared for it.
    return {r.result, r.to + r.kept, r.prepare_asked && !failed(r.prepared)};
}

} // namespace quartet::letters
