// The scanner's trace: one line "str[<position>]: <byte>\n" for each examined
// byte, on standard output.
#pragma once

#include <cstdint>

namespace quartet::split {

// Traces the bytes at positions 0 to examined - 1 of text, with standard
// output locked throughout, so that no other thread's output falls inside the
// trace. A failed write leaves the stream's error indicator set. On a stream
// made wide-oriented, where glibc's byte output writes nothing and tells
// nothing, nothing is written and the error indicator is set.
void trace_examined_bytes(const char *text, int32_t examined);

} // namespace quartet::split
