// ADD mode: the full-screen form in which the sysop types a new thought of
// up to nine lines, appended to QUIPWELL.DAT.
#pragma once

#include "console/console.h"

namespace quipwell::entry {

// Draws the form, edits the nine lines, then saves the thought or, when line
// 1 is blank, shows the refusal and ends the run through EndProgram.
void AddThought(console::Console& console);

}  // namespace quipwell::entry
