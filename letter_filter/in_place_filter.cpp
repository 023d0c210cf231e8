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
struct shared_work {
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
// Called with work.lock held.
void tell_change(shared_work &work) {
    (void)work.changes.fetch_add(1, std::memory_order_release);
    (void)pthread_cond_broadcast(&work.moved);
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

// Waits until another thread tells a change. Called with work.lock held, which
// it holds again when it returns; a change told between the last look and
// the sleep is not missed, as it is told with the lock held.
void await_change(shared_work &work) {
    if (work.spin_first) {
        constexpr std::uint64_t spin_microseconds = 100;
        const unsigned seen = work.changes.load(std::memory_order_relaxed);
        (void)pthread_mutex_unlock(&work.lock);
        const std::uint64_t until = microseconds_now() + spin_microseconds;
        bool changed = false;
        for (unsigned turn = 1; !changed; ++turn) {
            changed = work.changes.load(std::memory_order_acquire) != seen;
            if (turn % 64 == 0 && microseconds_now() >= until) {
                break;
            }
            pause_a_moment();
        }
        (void)pthread_mutex_lock(&work.lock);
        if (changed || work.changes.load(std::memory_order_relaxed) != seen) {
            return;
        }
    }
    (void)pthread_cond_wait(&work.moved, &work.lock);
}

off_t window_total(const shared_work &work) {
    const auto size = static_cast<off_t>(work.window_size);
    return (work.length - work.from + size - 1) / size;
}

off_t start_of(const shared_work &work, off_t index) {
    return work.from + index * static_cast<off_t>(work.window_size);
}

std::size_t size_of(const shared_work &work, off_t index) {
    const off_t at = start_of(work, index);
    return static_cast<std::size_t>(
        std::min(work.length - at, static_cast<off_t>(work.window_size)));
}

// Up to the first vowel, every byte already lies where it belongs.
bool stays(const shared_work &work, const window &w) {
    return w.place == start_of(work, w.index) && w.kept == size_of(work, w.index);
}

// The first failure is the one told.
void stop_locked(shared_work &work, const outcome &why) {
    if (!work.stopped) {
        work.stopped = true;
        work.result = why;
    }
    tell_change(work);
}

void stop(shared_work &work, const outcome &why) {
    (void)pthread_mutex_lock(&work.lock);
    stop_locked(work, why);
    (void)pthread_mutex_unlock(&work.lock);
}

// Gives w the next window; false when none is left or the run stopped. The
// window w held before is done: its bytes are where they belong.
bool take_window(shared_work &work, window &w) {
    (void)pthread_mutex_lock(&work.lock);
    w.taken = false;
    tell_change(work);
    const bool taken = !work.stopped && work.next_window < window_total(work);
    if (taken) {
        w = {work.next_window++, 0, true, false, false, 0};
    }
    (void)pthread_mutex_unlock(&work.lock);
    return taken;
}

// Places every filtered window that follows the placed ones; at most one
// window a thread is taken and not yet placed, so they are all at hand.
void place_filtered(shared_work &work) {
    for (bool more = true; more;) {
        more = false;
        for (unsigned t = 0; t < work.threads; ++t) {
            window &w = work.windows[t];
            if (w.taken && w.filtered && !w.placed && w.index == work.windows_placed) {
                w.place = work.to + work.kept;
                w.placed = true;
                if (work.first_write < 0 && !stays(work, w)) {
                    work.first_write = w.place;
                }
                work.kept += static_cast<off_t>(w.kept);
                ++work.windows_placed;
                more = true;
            }
        }
    }
}

// Records that w kept kept bytes, and waits until it is placed; false when the
// run stopped meanwhile.
bool await_place(shared_work &work, window &w, std::size_t kept) {
    (void)pthread_mutex_lock(&work.lock);
    w.kept = kept;
    w.filtered = true;
    const off_t placed_before = work.windows_placed;
    place_filtered(work);
    if (work.windows_placed != placed_before) {
        tell_change(work);
    }
    while (!work.stopped && !w.placed) {
        await_change(work);
    }
    const bool go_on = !work.stopped;
    (void)pthread_mutex_unlock(&work.lock);
    return go_on;
}

// The oldest window not yet done: the text before it is filtered into the
// file before its place.
struct frontier {
    off_t index;
    off_t place;
};

frontier oldest_undone(const shared_work &work) {
    frontier oldest{work.next_window, work.to + work.kept};
    for (unsigned t = 0; t < work.threads; ++t) {
        const window &w = work.windows[t];
        if (w.taken && w.index < oldest.index) {
            // Every window before it is done, and so placed.
            oldest = {w.index, w.placed ? w.place : work.to + work.kept};
        }
    }
    return oldest;
}

outcome prepare_once(shared_work &work) {
    (void)pthread_mutex_lock(&work.preparing);
    if (!work.prepare_asked) {
        work.prepare_asked = true;
        work.prepared = prepare_write_back(*work.file, work.first_write);
    }
    const outcome prepared = work.prepared;
    (void)pthread_mutex_unlock(&work.preparing);
    return prepared;
}

bool for_want_of_room(const outcome &o) {
    return o.error == ENOSPC || o.error == EDQUOT || o.error == EFBIG;
}

// Where no bytes can be saved for want of room: the window's bytes (its
// original ones, in bytes) go back a piece at a time, each piece small enough
// that its kept bytes fit in the gap the record names, and the record moves
// on after each.
outcome rewrite_in_pieces(const shared_work &work, journal &j, const window &w, char *bytes) {
    const std::size_t size = size_of(work, w.index);
    outcome done = success;
    off_t written = w.place;
    off_t read = start_of(work, w.index);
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
            done = pwrite_whole(work.file->fd, bytes + at, kept, written);
        }
        at += taken;
        written += static_cast<off_t>(kept);
        read += static_cast<off_t>(taken);
        if (!failed(done)) {
            done = record_progress(j, written, read);
        }
    }
    return done;
}

// How many bytes from read on are worth saving at once. Once the kept bytes
// fall behind the reads by more than the windows the threads hold, no window
// needs a save; judged from the share of vowels in the windows placed so far,
// four times the bytes that takes, as the share varies and as the record then
// moves fewer times (each move lets the writes go on only about as far as the
// reads had gone when it was made). A text of few vowels takes the most a
// save may hold, and so the fewest saves. Called with work.lock held.
off_t worth_saving(const shared_work &work, off_t read) {
    const off_t placed = std::min(start_of(work, work.windows_placed), work.length) - work.from;
    const off_t dropped = placed - work.kept;
    const auto span = static_cast<off_t>(work.window_size) * (work.threads + 1);
    if (dropped <= 0 || placed / dropped > journal_most_saved / span) {
        return journal_most_saved;
    }
    return std::min(work.length - read, 4 * placed / dropped * span);
}

// Steps 2 and 3: saves the text from read on, as many bytes as are worth
// saving, up to room_for_saves, in whole windows, so that no window
// straddles the end of what is saved; where the disk has no room for that
// many, fewer, down to the window of w. false in saved when not even that
// fits. worth is worth_saving's answer, asked with work.lock held.
outcome save_from(const shared_work &work, journal &j, const window &w, off_t read, off_t worth,
                  bool &saved) {
    const auto window_size = static_cast<off_t>(work.window_size);
    const auto whole_windows = [&](off_t bytes) {
        return std::min(work.length - read,
                        std::max(bytes / window_size * window_size, window_size));
    };
    off_t reserved = whole_windows(room_for_saves(j, read));
    for (;;) {
        const off_t count = std::min(reserved, whole_windows(worth));
        const outcome done = journal_save(j, w.place, read, count, reserved);
        saved = !failed(done);
        if (saved || !for_want_of_room(done) || reserved <= window_size) {
            return done;
        }
        reserved = whole_windows(reserved / 2);
    }
}

// Waits until the record lets w's kept bytes land at its place. The record
// moves on to the oldest window not yet done once the windows before it are
// done; when that is w, whose kept bytes would land on its own unread ones,
// the text from w on is saved first. Called with work.lock held; false when the
// run stopped, or w's bytes are already back, in pieces.
bool await_room_to_write(shared_work &work, const window &w, const char *original, char *bytes) {
    journal &j = *work.record;
    const off_t end = w.place + static_cast<off_t>(w.kept);
    while (!work.stopped && end > write_back_limit(j)) {
        if (work.recording) {
            await_change(work);
            continue;
        }
        const frontier oldest = oldest_undone(work);
        const off_t read = start_of(work, oldest.index);
        // Until the oldest window not yet done writes, no write has landed
        // from its start on: the file holds the text there, and the record
        // may say so, and save it.
        const bool own_turn = oldest.index == w.index;
        // A save never lands on bytes still saved (see may_save_at).
        const bool saves = own_turn && end > read && may_save_at(j, read);
        // Another window's move helps only where it lets w land: else the
        // oldest window's own save or move comes first.
        const bool moves =
            !saves && (own_turn ||
                       (end <= read && (j.saved == 0 ? read > j.read : read >= j.read + j.saved)));
        if (!moves && !saves) {
            await_change(work);
            continue;
        }
        // The record changes on a copy, which the other threads do not read.
        work.recording = true;
        journal next = j;
        const off_t worth = saves ? worth_saving(work, read) : 0;
        (void)pthread_mutex_unlock(&work.lock);
        outcome done = prepare_once(work);
        bool in_pieces = false;
        if (!failed(done) && moves) {
            done = record_progress(next, oldest.place, read);
        } else if (!failed(done)) {
            bool saved = false;
            done = save_from(work, next, w, read, worth, saved);
            if (!saved && for_want_of_room(done)) {
                in_pieces = true;
                std::copy_n(original, size_of(work, w.index), bytes);
                done = rewrite_in_pieces(work, next, w, bytes);
            }
        }
        (void)pthread_mutex_lock(&work.lock);
        j = next;
        work.recording = false;
        tell_change(work);
        if (failed(done)) {
            stop_locked(work, done);
        }
        if (in_pieces) {
            return false;
        }
    }
    return !work.stopped;
}

// One thread's work: whole windows, one after another, read into memory and
// filtered out of it into as much again, so that the window's original bytes
// stay at hand for a save.
void work_on_windows(shared_work &work, window &w, char *memory) {
    char *const original = memory;
    char *const bytes = memory + work.window_size;
    while (take_window(work, w)) {
        const off_t at = start_of(work, w.index);
        const std::size_t size = size_of(work, w.index);
        outcome done = pread_whole(work.file->fd, original, size, at);
        if (failed(done)) {
            stop(work, done);
            return;
        }
        if (!await_place(work, w, copy_without_vowels(original, size, bytes))) {
            return;
        }
        if (stays(work, w)) {
            continue;
        }
        (void)pthread_mutex_lock(&work.lock);
        const bool write = await_room_to_write(work, w, original, bytes);
        const bool go_on = !work.stopped;
        (void)pthread_mutex_unlock(&work.lock);
        if (!go_on) {
            return;
        }
        if (!write) {
            continue;
        }
        done = prepare_once(work);
        if (!failed(done)) {
            done = pwrite_whole(work.file->fd, bytes, w.kept, w.place);
        }
        if (failed(done)) {
            stop(work, done);
            return;
        }
    }
}

struct helper {
    shared_work *shared;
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
    shared_work work{};
    work.file = &file;
    work.record = &record;
    // Memory for fewer threads than planned takes fewer; for less than one,
    // smaller windows.
    work.window_size = std::min(plan.window_size, memory.size() / 2);
    if (work.window_size == 0) {
        return {{"allocating memory", ENOMEM}, record.written, false};
    }
    // Bytes that a run cut short saved go back first, so that the windows
    // start on the text itself.
    if (record.saved > 0) {
        work.first_write = record.written;
        outcome saved_back = prepare_once(work);
        if (!failed(saved_back)) {
            saved_back = write_back_saved(record, memory);
        }
        if (failed(saved_back)) {
            return {saved_back, record.written, work.prepare_asked && !failed(work.prepared)};
        }
    }
    work.from = record.read;
    work.length = record.length;
    work.to = record.written;
    work.spin_first = plan.spin_first;
    // The windows the threads hold at once are saved at most, which a record
    // may say of no more than journal_most_saved bytes.
    const std::size_t most_windows =
        std::min(memory.size() / 2, static_cast<std::size_t>(journal_most_saved)) /
        work.window_size;
    const unsigned wanted = static_cast<unsigned>(std::clamp<std::size_t>(
        std::min<std::size_t>(most_windows, plan.threads), 1, in_place_thread_limit));
    std::array<pthread_t, in_place_thread_limit> threads{};
    std::array<helper, in_place_thread_limit> helpers{};
    // This thread is the first; the others help where they can be started.
    // A thread joins the placing before it starts, so that none is left out.
    work.threads = wanted;
    unsigned started = 1;
    for (; started < wanted; ++started) {
        helpers[started] = {&work, &work.windows[started],
                            memory.data() + std::size_t{2} * started * work.window_size};
        if (pthread_create(&threads[started], nullptr, help, &helpers[started]) != 0) {
            break;
        }
    }
    (void)pthread_mutex_lock(&work.lock);
    work.threads = started;
    (void)pthread_mutex_unlock(&work.lock);
    work_on_windows(work, work.windows[0], memory.data());
    for (unsigned i = 1; i < started; ++i) {
        (void)pthread_join(threads[i], nullptr);
    }
    // Something went back only when the file was prepared for it.
    return {work.result, work.to + work.kept, work.prepare_asked && !failed(work.prepared)};
}

} // namespace quartet::letters
