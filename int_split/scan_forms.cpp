/*
 * Keeps the table of scanner forms and one atomic pointer, shared by all threads, through which
 * both looking up and choosing a form go.
 */
#include "scan.h"

#include "scan_forms.h"

#include "form_choice.h"

#include <array>
#include <atomic>

namespace quartet::split {

namespace {

// The first entry's check is always true, so some form runs on every processor.
constexpr std::array forms {
    scan_form{"words", [] { return true; }, count_in_words, store_values_in_words},
#if defined(__x86_64__) || defined(__i386__)
        scan_form{"ssse3", runs_ssse3, count_with_ssse3, store_values_with_ssse3},
#endif
};

// Callers' threads may scan at once.
std::atomic<const scan_form *> in_use{nullptr};

} // namespace

std::span<const scan_form> scan_forms() {
    // The array has static storage, so the span never dangles.
    return forms;
}

const scan_form &scan_form_in_use() {
    return form_in_use(scan_forms(), in_use);
}

bool use_scan_form(const char *name) {
    return use_form(scan_forms(), in_use, name);
}

} // namespace quartet::split
