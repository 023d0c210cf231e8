// What consonly does with a file, from the open to the close, for the program
// and for everything that runs it in process.
#pragma once

#include "in_place_filter.h"
#include "outcome.h"
#include "termination_hold.h"

namespace quartet::letters {

// Opens path as the run's own file (see own_file.h), reads its record (see
// journal.h), writes the text the file stands for to echo (its content, or
// the text that a rewrite cut short left it standing for), then rewrites the
// file in place without its vowels with plan, and cuts it after the kept
// bytes. From the rewrite on, hold, where one is given, keeps any signal that
// would end the process waiting; the caller releases it. An empty file with
// no record is left untouched.
outcome echo_and_drop_vowels(const char *path, int echo, in_place_plan plan,
                             termination_hold *hold);

} // namespace quartet::letters
