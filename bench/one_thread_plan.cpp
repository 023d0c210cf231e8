// consonly_one_thread: consonly with its rewrite always on one thread, to
// time beside it on one processor.
#include "in_place_filter.h"

namespace quartet::letters {

in_place_plan plan_for_this_process() {
    return {1, in_place_window_size};
}

} // namespace quartet::letters
