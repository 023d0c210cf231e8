#include "int_split.h"

#include "scan.h"
#include "trace_lines.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// The library's interface, all that its shared form exports; everything else is
// built hidden.
#define INT_SPLIT_EXPORT __attribute__((visibility("default")))

namespace {

using quartet::split::scan_result;

// Walks the text once for its count and where it stops, then prints the trace
// of the bytes examined. Positions and counts are 32-bit signed, so a longer
// text is rejected without a walk or a trace.
scan_result traced_scan(const char *text, std::size_t &length) {
    if (text == nullptr || (length = std::strlen(text)) > static_cast<std::size_t>(INT32_MAX)) {
        return {0, 0, false};
    }
    const scan_result scan = quartet::split::scan_form_in_use().count(text, length);
    quartet::split::trace_examined_bytes(text, scan.examined);
    return scan;
}

} // namespace

extern "C" INT_SPLIT_EXPORT int32_t int_count_from_str(const char *text) {
    std::size_t length = 0;
    return traced_scan(text, length).count;
}

extern "C" INT_SPLIT_EXPORT int32_t *int_list_from_str(const char *text) {
    std::size_t length = 0;
    const scan_result scan = traced_scan(text, length);
    if (!scan.accepted) {
        return nullptr;
    }
    // One slot at least, so that a text without tokens still gets a real,
    // non-null array.
    const std::size_t slots = scan.count > 0 ? static_cast<std::size_t>(scan.count) : 1;
    auto *values = static_cast<int32_t *>(std::malloc(slots * sizeof(int32_t)));
    if (values != nullptr) {
        quartet::split::scan_form_in_use().store_values(text, length, values, scan.count);
    }
    return values;
}
