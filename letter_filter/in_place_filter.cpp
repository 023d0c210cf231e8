#include "in_place_filter.h"

#include "vowel_filter.h"
#include "whole_io.h"

#include <algorithm>
#include <array>
#include <pthread.h>

namespace {

// Reading a window in and writing its kept bytes back take, together, about
// as long as filtering it: one thread reads windows, another filters them and
// the caller's thread writes them back, each a few windows behind the one
// before, so that the three overlap. Eight windows let each thread run on
// while another is slow for a moment. More threads gain nothing: the bytes
// would spend the time saved moving between the cores' caches.
constexpr std::size_t window_size = in_place_window_size;
constexpr std::size_t window_count = in_place_memory_size / window_size;

// What a window waits for next.
enum class step { read, filter, write };
constexpr std::size_t step_count = 3;

struct window {
    char *bytes;
    off_t at;
    std::size_t size;
    std::size_t kept;
    step next;
};

// What the three threads share. The windows pass from one thread to the next
// under the lock, which makes each thread's work on a window seen by the next.
struct pipeline {
    const own_file *file;
    off_t length;
    std::array<window, window_count> windows;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    // One for each step, so that a window handed on wakes only the thread
    // that takes the next step.
    std::array<pthread_cond_t, step_count> due{
        {PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER}};
    // Set when one thread failed, or when the threads are called back: the
    // others then end as soon as they next wait.
    bool stopped = false;
    outcome result = success;
    // Where the kept bytes go next, and whether any went yet: the writing
    // thread's own.
    off_t kept = 0;
    bool wrote = false;
};

off_t window_total(const pipeline &p) {
    const auto size = static_cast<off_t>(window_size);
    return (p.length + size - 1) / size;
}

window &window_of(pipeline &p, off_t index) {
    return p.windows[static_cast<std::size_t>(index % static_cast<off_t>(window_count))];
}

pthread_cond_t &due(pipeline &p, step next) {
    return p.due[static_cast<std::size_t>(next)];
}

// Waits until w is due for next; false when the run stopped meanwhile.
bool await(pipeline &p, const window &w, step next) {
    (void)pthread_mutex_lock(&p.lock);
    while (!p.stopped && w.next != next) {
        (void)pthread_cond_wait(&due(p, next), &p.lock);
    }
    const bool go_on = !p.stopped;
    (void)pthread_mutex_unlock(&p.lock);
    return go_on;
}

void hand_on(pipeline &p, window &w, step next) {
    (void)pthread_mutex_lock(&p.lock);
    w.next = next;
    (void)pthread_cond_signal(&due(p, next));
    (void)pthread_mutex_unlock(&p.lock);
}

// Stops every thread; the first failure is the one reported.
void stop(pipeline &p, const outcome &why) {
    (void)pthread_mutex_lock(&p.lock);
    if (!p.stopped) {
        p.stopped = true;
        p.result = why;
    }
    for (pthread_cond_t &waiting : p.due) {
        (void)pthread_cond_broadcast(&waiting);
    }
    (void)pthread_mutex_unlock(&p.lock);
}

bool read_window(pipeline &p, window &w, off_t index) {
    w.at = index * static_cast<off_t>(window_size);
    w.size = static_cast<std::size_t>(std::min(p.length - w.at, static_cast<off_t>(window_size)));
    const outcome read = pread_whole(p.file->fd, w.bytes, w.size, w.at);
    if (failed(read)) {
        stop(p, read);
        return false;
    }
    return true;
}

void filter_window(window &w) {
    w.kept = copy_without_vowels(w.bytes, w.size, w.bytes);
}

bool write_window(pipeline &p, const window &w) {
    // Up to the first vowel, every byte already lies where it belongs.
    if (p.kept != w.at || w.kept != w.size) {
        outcome written = success;
        if (!p.wrote) {
            written = prepare_write_back(*p.file, p.kept);
            p.wrote = !failed(written);
        }
        if (!failed(written)) {
            written = pwrite_whole(p.file->fd, w.bytes, w.kept, p.kept);
        }
        if (failed(written)) {
            stop(p, written);
            return false;
        }
    }
    p.kept += static_cast<off_t>(w.kept);
    return true;
}

void *read_windows(void *shared) {
    pipeline &p = *static_cast<pipeline *>(shared);
    for (off_t index = 0; index < window_total(p); ++index) {
        window &w = window_of(p, index);
        if (!await(p, w, step::read) || !read_window(p, w, index)) {
            break;
        }
        hand_on(p, w, step::filter);
    }
    return nullptr;
}

void *filter_windows(void *shared) {
    pipeline &p = *static_cast<pipeline *>(shared);
    for (off_t index = 0; index < window_total(p); ++index) {
        window &w = window_of(p, index);
        if (!await(p, w, step::filter)) {
            break;
        }
        filter_window(w);
        hand_on(p, w, step::write);
    }
    return nullptr;
}

void write_windows(pipeline &p) {
    for (off_t index = 0; index < window_total(p); ++index) {
        window &w = window_of(p, index);
        if (!await(p, w, step::write) || !write_window(p, w)) {
            break;
        }
        hand_on(p, w, step::read);
    }
}

// Where no more threads can be started: the same steps one after another.
void filter_in_line(pipeline &p) {
    window &w = p.windows[0];
    for (off_t index = 0; index < window_total(p); ++index) {
        if (!read_window(p, w, index)) {
            return;
        }
        filter_window(w);
        if (!write_window(p, w)) {
            return;
        }
    }
}

// Ends a reading thread that was started alone, before anything was written,
// and clears the failure it may have met.
void call_back(pipeline &p, pthread_t reader) {
    stop(p, success);
    (void)pthread_join(reader, nullptr);
    p.stopped = false;
    p.result = success;
}

} // namespace

in_place_result filter_in_place(const own_file &file, char *memory) {
    pipeline p{};
    p.file = &file;
    p.length = length_of(file);
    for (std::size_t i = 0; i < window_count; ++i) {
        p.windows[i] = {memory + i * window_size, 0, 0, 0, step::read};
    }
    pthread_t reader{};
    if (pthread_create(&reader, nullptr, read_windows, &p) != 0) {
        filter_in_line(p);
        return {p.result, p.kept, p.wrote};
    }
    pthread_t filter{};
    if (pthread_create(&filter, nullptr, filter_windows, &p) != 0) {
        call_back(p, reader);
        filter_in_line(p);
        return {p.result, p.kept, p.wrote};
    }
    write_windows(p);
    (void)pthread_join(reader, nullptr);
    (void)pthread_join(filter, nullptr);
    return {p.result, p.kept, p.wrote};
}
