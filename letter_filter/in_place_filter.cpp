#include "in_place_filter.h"

#include "vowel_filter.h"
#include "whole_io.h"

#include <algorithm>
#include <array>
#include <pthread.h>

namespace quartet::letters {

namespace {

// A thread's window, from the time the thread takes it until it is written.
struct window {
    off_t index = 0;
    std::size_t kept = 0;
    bool filtered = false;
    bool placed = false;
    // Where its kept bytes go, once placed.
    off_t place = 0;
};

// What the threads share. Each takes the next window, reads and filters it in
// its own part of the memory, and writes it back as soon as the windows before
// it have been filtered, which tells where its kept bytes go. So a window's
// bytes go from the kernel to the filter and back on one core, no thread waits
// for another's write, and every byte a write lands on has been read: a
// window's kept bytes end at most where the window ends.
struct rewrite {
    const own_file *file;
    off_t length;
    std::size_t window_size;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    // Signalled when more windows are placed, or the run stopped.
    pthread_cond_t placed = PTHREAD_COND_INITIALIZER;
    off_t next_window = 0;
    // The windows before this one are placed, and keep this many bytes.
    off_t windows_placed = 0;
    off_t kept = 0;
    // Where the first window that does not stay as it is goes.
    off_t first_write = -1;
    std::array<window, in_place_thread_limit> windows{};
    unsigned threads = 0;
    // The first write back waits for prepare_write_back, and the others for it;
    // it is asked once, so that a refusal stays one.
    pthread_mutex_t preparing = PTHREAD_MUTEX_INITIALIZER;
    bool prepare_asked = false;
    outcome prepared = success;
    // Set when a thread failed: the others end as soon as they next look.
    bool stopped = false;
    outcome result = success;
};

off_t window_total(const rewrite &r) {
    const auto size = static_cast<off_t>(r.window_size);
    return (r.length + size - 1) / size;
}

// Up to the first vowel, every byte already lies where it belongs.
bool stays(const rewrite &r, const window &w) {
    const off_t at = w.index * static_cast<off_t>(r.window_size);
    return w.place == at &&
           static_cast<off_t>(w.kept) == std::min(r.length - at, static_cast<off_t>(r.window_size));
}

// The first failure is the one told.
void stop(rewrite &r, const outcome &why) {
    (void)pthread_mutex_lock(&r.lock);
    if (!r.stopped) {
        r.stopped = true;
        r.result = why;
    }
    (void)pthread_cond_broadcast(&r.placed);
    (void)pthread_mutex_unlock(&r.lock);
}

// Gives w the next window; false when none is left or the run stopped.
bool take_window(rewrite &r, window &w) {
    (void)pthread_mutex_lock(&r.lock);
    const bool taken = !r.stopped && r.next_window < window_total(r);
    if (taken) {
        w = {r.next_window++, 0, false, false, 0};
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
            if (w.filtered && !w.placed && w.index == r.windows_placed) {
                w.place = r.kept;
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
        (void)pthread_cond_broadcast(&r.placed);
    }
    while (!r.stopped && !w.placed) {
        (void)pthread_cond_wait(&r.placed, &r.lock);
    }
    const bool go_on = !r.stopped;
    (void)pthread_mutex_unlock(&r.lock);
    return go_on;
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

// One thread's work: whole windows, one after another, in bytes.
void work_on_windows(rewrite &r, window &w, char *bytes) {
    const auto window_size = static_cast<off_t>(r.window_size);
    while (take_window(r, w)) {
        const off_t at = w.index * window_size;
        const auto size = static_cast<std::size_t>(std::min(r.length - at, window_size));
        outcome done = pread_whole(r.file->fd, bytes, size, at);
        if (failed(done)) {
            stop(r, done);
            return;
        }
        if (!await_place(r, w, copy_without_vowels(bytes, size, bytes))) {
            return;
        }
        if (stays(r, w)) {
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

in_place_result filter_in_place(const own_file &file, char *memory, in_place_plan plan) {
    rewrite r{};
    r.file = &file;
    r.length = length_of(file);
    r.window_size = plan.window_size;
    const unsigned wanted =
        std::min({plan.threads, in_place_thread_limit,
                  static_cast<unsigned>(in_place_memory_size / plan.window_size)});
    std::array<pthread_t, in_place_thread_limit> threads{};
    std::array<helper, in_place_thread_limit> helpers{};
    // This thread is the first; the others help where they can be started.
    // A thread joins the placing before it starts, so that none is left out.
    r.threads = wanted;
    unsigned started = 1;
    for (; started < wanted; ++started) {
        helpers[started] = {&r, &r.windows[started], memory + started * plan.window_size};
        if (pthread_create(&threads[started], nullptr, help, &helpers[started]) != 0) {
            break;
        }
    }
    (void)pthread_mutex_lock(&r.lock);
    r.threads = started;
    (void)pthread_mutex_unlock(&r.lock);
    work_on_windows(r, r.windows[0], memory);
    for (unsigned i = 1; i < started; ++i) {
        (void)pthread_join(threads[i], nullptr);
    }
    // Something went back only when the file was prepared for it.
    return {r.result, r.kept, r.prepare_asked && !failed(r.prepared)};
}

} // namespace quartet::letters
