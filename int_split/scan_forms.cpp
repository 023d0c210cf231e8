/*
 * Keeps the table of forms and one process-wide pointer into it, which the first request fills
 * with the fastest form that runs, unless a choice by name has already set it.
 */
#include "scan.h"

#include "scan_forms.h"

#include <array>
#include <atomic>
#include <cstring>

namespace quartet::split {

namespace {

bool always() {
    return true;
}

constexpr std::array forms {
    scan_form{"words", always, count_in_words, store_values_in_words},
#if defined(__x86_64__) || defined(__i386__)
        scan_form{"ssse3", runs_ssse3, count_with_ssse3, store_values_with_ssse3},
#endif
};

const scan_form *fastest_form() {
    const scan_form *fastest = forms.data();
    for (const scan_form &form : forms) {
        // No early exit: the last form that runs wins, so a new form belongs in the table after
        // every slower one.
        if (form.runs()) {
            fastest = &form;
        }
    }
    return fastest;
}

// Chosen once per process; callers' threads may each find it unset at first,
// and choose the same.
std::atomic<const scan_form *> in_use{nullptr};

} // namespace

std::span<const scan_form> scan_forms() {
    return forms;
}

const scan_form &scan_form_in_use() {
    // Relaxed order is enough, since the pointer leads only to constant data that no thread
    // writes.
    const scan_form *form = in_use.load(std::memory_order_relaxed);
    if (form == nullptr) {
        form = fastest_form();
        in_use.store(form, std::memory_order_relaxed);
    }
    return *form;
}

bool use_scan_form(const char *name) {
    for (const scan_form &form : forms) {
        if (std::strcmp(form.name, name) == 0 && form.runs()) {
            in_use.store(&form, std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

} // namespace quartet::split
