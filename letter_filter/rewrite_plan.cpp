/*
 * Sizes an in-place rewrite by the processors this process may run on, which can be fewer than the
 * machine has.
 */
#include "in_place_filter.h"

#include <algorithm>
#include <sched.h>

namespace quartet::letters {

unsigned processors_of_this_process() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        // With the count unknown, one thread is still a valid plan.
        return 1;
    }
    return static_cast<unsigned>(std::max(CPU_COUNT(&allowed), 1));
}

in_place_plan plan_for_this_process() {
    const unsigned threads = std::min(processors_of_this_process(), in_place_most_threads);
    // Each thread has a processor of its own.
    return {threads, in_place_window_size, threads > 1};
}

} // namespace quartet::letters
