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

// The most windows the memory is cut into.
constexpr std::size_t most_slots = std::size_t{2} * in_place_thread_limit;

// The windows go round a ring of slots in the memory. Readers take the next
// window, read it into its slot and filter it there; the writer, the calling
// thread, takes the filtered windows in file order, moves the record and
// writes their kept bytes back, then hands the slot on, and while its next
// window is not yet filtered, it reads the next one not yet taken itself,
// in a reader's stead. Each of the ring's indexes has one side that writes
// it, as in the kernel's circular buffers: `next_to_read` and a slot's
// `holds` and `kept` the reading side's (a reader, or the writer while it
// reads in a reader's stead), `released` the writer's alone; the other side
// only reads them. They change under the lock, and `changes` counts each
// change told, for a thread that spins rather than sleep. A window's slot is
// free once the windows `slots` before it are released.
struct shared_work {
    const own_file *file;
    std::span<char> memory;
    std::size_t window_size;
    std::size_t slots;
    // The text's bytes [from, length) are filtered to the file from `to` on.
    off_t from;
    off_t length;
    off_t to;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    // Signalled when a window is filtered or released, or the run stopped.
    pthread_cond_t moved = PTHREAD_COND_INITIALIZER;
    // Counts the changes told, which a thread that spins watches.
    std::atomic<unsigned> changes{0};
    bool spin_first = false;
    off_t next_to_read = 0;
    off_t released = 0;
    // The window whose filtered bytes each slot holds (-1: none yet), and
    // how many they are.
    std::array<off_t, most_slots> holds{};
    std::array<std::size_t, most_slots> kept{};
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

std::size_t slot_of(const shared_work &work, off_t index) {
    return static_cast<std::size_t>(index) % work.slots;
}

char *bytes_of(const shared_work &work, off_t index) {
    return work.memory.data() + slot_of(work, index) * work.window_size;
}

// The first failure is the one told.
void stop_locked(shared_work &work, const outcome &why) {
    if (!work.stopped) {
        work.stopped = true;
        work.result = why;
    }
    tell_change(work);
}

// Reads the window into its slot and filters it there; kept is the number of
// bytes it keeps.
outcome read_and_filter(const shared_work &work, off_t index, std::size_t &kept) {
    char *const bytes = bytes_of(work, index);
    const std::size_t size = size_of(work, index);
    const outcome done = pread_whole(work.file->fd, bytes, size, start_of(work, index));
    kept = failed(done) ? 0 : copy_without_vowels(bytes, size, bytes);
    return done;
}

bool slot_free(const shared_work &work, off_t index) {
    return index < work.released + static_cast<off_t>(work.slots);
}

// Reads and filters the window at index, which was taken and whose slot is
// free, into its slot, and tells that it is there. Called with work.lock
// held, which it lets go meanwhile; false when the read failed, which stops
// the run.
bool read_into_slot(shared_work &work, off_t index) {
    (void)pthread_mutex_unlock(&work.lock);
    std::size_t kept = 0;
    const outcome done = read_and_filter(work, index, kept);
    (void)pthread_mutex_lock(&work.lock);
    if (failed(done)) {
        stop_locked(work, done);
        return false;
    }
    work.holds[slot_of(work, index)] = index;
    work.kept[slot_of(work, index)] = kept;
    tell_change(work);
    return true;
}

// A reader's work: the next window, once its slot is free, until none is
// left or the run stopped.
void *read_windows(void *shared) {
    shared_work &work = *static_cast<shared_work *>(shared);
    (void)pthread_mutex_lock(&work.lock);
    while (!work.stopped && work.next_to_read < window_total(work)) {
        const off_t index = work.next_to_read++;
        while (!work.stopped && !slot_free(work, index)) {
            await_change(work);
        }
        if (work.stopped || !read_into_slot(work, index)) {
            break;
        }
    }
    (void)pthread_mutex_unlock(&work.lock);
    return nullptr;
}

// The writer's wait for the window, filtered in its slot. Rather than wait,
// it reads the next window not yet taken itself, where that one's slot is
// free: with no readers, each window in turn; with readers that fall behind,
// the windows they have not come to. false when the run stopped.
bool await_window(shared_work &work, off_t index, std::size_t &kept) {
    (void)pthread_mutex_lock(&work.lock);
    while (!work.stopped && work.holds[slot_of(work, index)] != index) {
        const off_t next = work.next_to_read;
        if (next < window_total(work) && slot_free(work, next)) {
            ++work.next_to_read;
            (void)read_into_slot(work, next);
        } else {
            await_change(work);
        }
    }
    kept = work.kept[slot_of(work, index)];
    const bool go_on = !work.stopped;
    (void)pthread_mutex_unlock(&work.lock);
    return go_on;
}

// The writer is done with the window: its slot may take another.
void release(shared_work &work, off_t index, outcome done) {
    (void)pthread_mutex_lock(&work.lock);
    work.released = index + 1;
    if (failed(done)) {
        stop_locked(work, done);
    }
    tell_change(work);
    (void)pthread_mutex_unlock(&work.lock);
}

// How many bytes from the window at index on are worth saving at once. Once
// the kept bytes fall a window behind the reads, no window needs a save, and
// each move of the record lets the writes go on only about as far as the
// reads had gone when it was made; judged from the share of vowels in the
// windows so far, twenty times the bytes it takes to fall that far behind.
// Measured on English (a vowel in three bytes), that keeps 256 MiB to about
// eight records, while larger saves cost more in copying than their fewer
// flushes save. A text of few vowels takes the most a save may hold, and so
// the fewest saves. Where flushes cost nothing, only the copies do: a save
// then holds one window. kept_through is what the windows up to index keep.
off_t worth_saving(const shared_work &work, const journal &j, off_t index, off_t kept_through) {
    if (j.flushes_cost_nothing) {
        return static_cast<off_t>(work.window_size);
    }
    const off_t read = start_of(work, index);
    const off_t placed = read + static_cast<off_t>(size_of(work, index)) - work.from;
    const off_t dropped = placed - kept_through;
    const auto span = static_cast<off_t>(work.window_size) * 20;
    if (dropped <= 0 || placed / dropped > journal_most_saved / span) {
        return journal_most_saved;
    }
    // In floating point, as placed * span may pass what an off_t holds.
    const double share_kept_per_dropped =
        static_cast<double>(placed) / static_cast<double>(dropped);
    return std::min(work.length - read,
                    static_cast<off_t>(share_kept_per_dropped * static_cast<double>(span)));
}

// Steps 2 and 3: saves the text from read on, as many bytes as are worth
// saving, up to room_for_saves, in whole windows, so that no window
// straddles the end of what is saved; where the disk has no room for that
// many, fewer, down to one window. Where not even that fits, the run stops
// (see stop_without_room).
outcome save_from(const shared_work &work, journal &j, off_t written, off_t read, off_t worth) {
    const auto window_size = static_cast<off_t>(work.window_size);
    const auto whole_windows = [&](off_t bytes) {
        return std::min(work.length - read,
                        std::max(bytes / window_size * window_size, window_size));
    };
    off_t reserved = whole_windows(room_for_saves(j, read));
    for (;;) {
        const off_t count = std::min(reserved, whole_windows(worth));
        const outcome done = journal_save(j, written, read, count, reserved);
        if (!failed(done) || !for_want_of_room(done)) {
            return done;
        }
        if (reserved <= window_size) {
            return stop_without_room(j, done);
        }
        reserved = whole_windows(reserved / 2);
    }
}

// Steps 2 to 4 for one window, whose kept bytes go to place: the record
// moves on to the window's start, where that lets them land, or the text
// from there on is saved first, as no write has landed from the window's
// start on and the file still holds the text there.
outcome write_back(const shared_work &work, journal &j, off_t index, std::size_t kept, off_t place,
                   off_t kept_so_far) {
    const off_t start = start_of(work, index);
    const off_t end = place + static_cast<off_t>(kept);
    // Started first, as the mark's flush tells what flushes cost.
    const outcome started = start_record(j);
    if (failed(started)) {
        return started;
    }
    while (end > write_back_limit(j)) {
        outcome done = success;
        if (end <= start || !may_save_at(j, start)) {
            done = record_progress(j, place, start);
        } else {
            const off_t worth =
                worth_saving(work, j, index, kept_so_far + static_cast<off_t>(kept));
            done = save_from(work, j, place, start, worth);
        }
        if (failed(done)) {
            return done;
        }
    }
    const outcome uncut = check_not_cut(j);
    return failed(uncut) ? uncut : pwrite_whole(work.file->fd, bytes_of(work, index), kept, place);
}

struct writer_result {
    off_t kept = 0;
    bool prepared = false;
};

// The writer's loop: every window in file order. Up to the first vowel, every
// byte already lies where it belongs, and the file is prepared for writes
// (see prepare_write_back) just before the first.
writer_result write_windows(shared_work &work, journal &j, bool prepared) {
    writer_result done{0, prepared};
    for (off_t index = 0; index < window_total(work); ++index) {
        std::size_t kept = 0;
        if (!await_window(work, index, kept)) {
            break;
        }
        const off_t place = work.to + done.kept;
        outcome wrote = success;
        const bool stays = place == start_of(work, index) && kept == size_of(work, index);
        if (!stays && !done.prepared) {
            wrote = prepare_write_back(*work.file, place, j.holes_left);
            done.prepared = !failed(wrote);
        }
        if (!stays && !failed(wrote)) {
            wrote = write_back(work, j, index, kept, place, done.kept);
        }
        done.kept += static_cast<off_t>(kept);
        release(work, index, wrote);
        if (failed(wrote)) {
            break;
        }
    }
    return done;
}

} // namespace

in_place_result filter_in_place(const own_file &file, journal &j, std::span<char> memory,
                                in_place_plan plan) {
    shared_work work{};
    work.file = &file;
    work.memory = memory;
    // Memory for fewer windows than planned takes smaller ones; a save holds
    // at least one.
    work.window_size = std::min(
        {plan.window_size, memory.size() / 2, static_cast<std::size_t>(journal_most_saved)});
    if (work.window_size == 0) {
        return {{"allocating memory", ENOMEM}, j.written, false};
    }
    work.slots = std::min(memory.size() / work.window_size, most_slots);
    work.holds.fill(-1);
    // Bytes that a run cut short saved go back first, so that the windows
    // start on the text itself.
    bool prepared = false;
    if (j.saved > 0 && !appended_staged(j)) {
        outcome saved_back = prepare_write_back(file, j.written, j.holes_left);
        prepared = !failed(saved_back);
        if (prepared) {
            saved_back = write_back_saved(j, memory);
        }
        if (failed(saved_back)) {
            return {saved_back, j.written, prepared};
        }
    }
    work.from = j.read;
    work.length = j.length;
    work.to = j.written;
    work.spin_first = plan.spin_first;
    // The writer is this thread; the readers, as many as can be started,
    // leave it a slot to write from.
    const unsigned wanted = static_cast<unsigned>(
        std::min<std::size_t>({plan.threads, work.slots, in_place_thread_limit}));
    std::array<pthread_t, in_place_thread_limit> readers{};
    unsigned started = 0;
    while (started + 1 < wanted &&
           pthread_create(&readers[started], nullptr, read_windows, &work) == 0) {
        ++started;
    }
    const writer_result written = write_windows(work, j, prepared);
    for (unsigned i = 0; i < started; ++i) {
        (void)pthread_join(readers[i], nullptr);
    }
    // Something went back only when the file was prepared for it.
    return {work.result, work.to + written.kept, written.prepared};
}

} // namespace quartet::letters
