// Choosing among several forms of one operation, each a way of doing it on
// some processors, that all give the same results: the fastest one that this
// processor runs, once per process, unless a test or a measurement names
// another. A form has a `name` and a `runs` function that tells whether this
// processor has what it needs (for a form that needs nothing but the
// architecture it is built for, `[] { return true; }`).
#pragma once

#include <atomic>
#include <cstring>
#include <span>

namespace quartet {

// The last of the forms that this processor runs: they are listed from the
// plainest, which runs anywhere, to the fastest.
template <typename Form> const Form &fastest_form(std::span<const Form> forms) {
    const Form *fastest = forms.data();
    for (const Form &form : forms) {
        if (form.runs()) {
            fastest = &form;
        }
    }
    return *fastest;
}

// The form in use, chosen at its first use. Threads that find it unset at
// the same time each choose it, and choose the same.
template <typename Form>
const Form &form_in_use(std::span<const Form> forms, std::atomic<const Form *> &in_use) {
    const Form *form = in_use.load(std::memory_order_relaxed);
    if (form == nullptr) {
        form = &fastest_form(forms);
        in_use.store(form, std::memory_order_relaxed);
    }
    return *form;
}

// Puts the form of that name in use; false, changing nothing, where there is
// none or this processor does not run it.
template <typename Form>
bool use_form(std::span<const Form> forms, std::atomic<const Form *> &in_use, const char *name) {
    for (const Form &form : forms) {
        if (std::strcmp(form.name, name) == 0 && form.runs()) {
            in_use.store(&form, std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

} // namespace quartet
