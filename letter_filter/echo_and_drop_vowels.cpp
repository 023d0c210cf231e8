/*
 * Takes one file through its steps in a fixed order: its record is read, its text echoed in full,
 * and only then is it filtered in place and finished. The steps share one journal and one buffer,
 * and a failed step's outcome is returned at once, so a failed echo leaves the filtering
 * unstarted.
 */
#include "echo_and_drop_vowels.h"

#include <cstdlib>
#include <span>

#include "journal.h"
#include "own_file.h"

namespace quartet::letters {
namespace {

outcome echo_and_rewrite(const own_file &file, journal &j, int echo, in_place_plan plan,
                         termination_hold *hold, std::span<char> memory) {
    const outcome echoed = echo_text(j, echo, memory);
    if (failed(echoed)) {
        return echoed;
    }
    // Held only from here, so a signal can still end a run whose echo is stuck on a slow reader.
    if (hold != nullptr) {
        hold_termination(*hold);
    }
    const in_place_result filtered = filter_in_place(file, j, memory, plan);
    if (failed(filtered.result)) {
        return filtered.result;
    }
    // kept is a file offset that includes what an earlier run placed: with 100 bytes already
    // written and 40 kept now, it is 140.
    return finish_rewrite(file, j, filtered.kept, filtered.wrote, memory);
}

} // namespace

outcome echo_and_drop_vowels(const char *path, int echo, in_place_plan plan,
                             termination_hold *hold) {
    return with_own_file(path, [&](own_file &file) {
        journal j;
        // An empty file needs neither an echo nor a rewrite, nor their memory;
        // only a record left of a rewrite cut after its cut, to remove.
        if (length_of(file) == 0) {
            return open_journal(file, j, {});
        }
        char *memory = static_cast<char *>(
            std::aligned_alloc(in_place_memory_alignment, in_place_memory_size));
        if (memory == nullptr) {
            return failure_of("allocating memory");
        }
        const std::span<char> buffer{memory, in_place_memory_size};
        outcome result = open_journal(file, j, buffer);
        // A record on the file sends even a text of no bytes through the rewrite.
        if (!failed(result) && (text_length(j) > 0 || j.on_file)) {
            result = echo_and_rewrite(file, j, echo, plan, hold, buffer);
        }
        std::free(memory);
        return result;
    });
}

} // namespace quartet::letters
