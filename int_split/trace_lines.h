// Byte-exact output of the scanner's trace: one line "str[<position>]: <byte>\n"
// for each examined byte, written to standard output in large blocks instead of
// costing a printf a line.
#pragma once

#include <cstdint>

// Traces the bytes at positions 0 to examined - 1 of text. A failed write leaves
// the stream's error indicator set.
void trace_examined_bytes(const char *text, int32_t examined);
