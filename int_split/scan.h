// The scanner's walks over a text, in several forms: each form is one way of
// classifying the bytes and working out the values, runs where the processor
// has what it needs, and gives the same results as every other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quartet::split {

// Where a walk of the splitting rules ended.
struct scan_result {
    int32_t count;    // tokens closed, or 0 for a rejected text
    int32_t examined; // bytes looked at, a rejecting one included
    bool accepted;
};

struct scan_form {
    const char *name;
    // Whether this processor has what the form needs.
    bool (*runs)();
    // Counts the tokens of a text of length bytes and finds where the walk stops.
    scan_result (*count)(const char *text, std::size_t length);
    // Stores the first count token values of an accepted text, in order.
    void (*store_values)(const char *text, std::size_t length, int32_t *values, int32_t count);
};

// Every form built for this architecture, whether this processor runs it or
// not: the portable one first, and the faster ones after it.
std::span<const scan_form> scan_forms();

// The form the scanner uses: the fastest that this processor runs, unless
// one was chosen.
const scan_form &scan_form_in_use();

// Makes the scanner use the form of that name, for tests and measurements;
// false, changing nothing, when there is none or this processor does not run it.
bool use_scan_form(const char *name);

} // namespace quartet::split
