// ADD mode: the full-screen form in which the sysop types a new thought of
// up to nine lines, appended to QUIPWELL.DAT.
#pragma once

#include "console/console.h"
#include "store/thought_store.h"

namespace quipwell::entry {

// Draws the form, edits the nine lines (40 characters each, on rows 10-18,
// black on light grey), then appends the thought to `data_file` or, when
// line 1 is blank, shows the refusal. Either way it returns: both are a
// normal end of the run.
// Nothing is written to the data file before the ninth line is finished, so
// a run that ends mid-form leaves it untouched.
void AddThought(console::Console& console, const char* data_file = store::kThoughtFileName);

}  // namespace quipwell::entry
