// The health check of a collection's three files, and the one repair that
// only the companion tool makes: CR LF line ends for the configuration file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "keeper/collection.h"
#include "keeper/finding.h"

namespace quipwell::keeper {

// Reads QUIPWELL.DAT, QUIPWELL.CFG and QUIPWELL.MNU and reports everything
// that would make quipwell stop, misbehave or show a damaged thought.
// What a finding says of the start of quipwell is what the programs' own
// start-up decisions (config::DecideConfig, store::DecideData,
// platform::DecideFreshFile) make of the same probe, for the running user,
// leaving aside the pick, free space and other processes. Problem reports
// of one kind (damaged thoughts, stray temporary files) stop at 20 and one
// line more, unless `all`.
std::vector<Finding> CheckCollection(const CollectionPaths& paths, bool all = false);

// The findings about QUIPWELL.CFG alone: what quipwell's start makes of it
// for the running user, as CheckCollection says it.
std::vector<Finding> CheckConfigFile(const CollectionPaths& paths);

// What makes one of the six settings, as code page 437 bytes, unfit for
// the menu file that quipwell copies it into, or "" when nothing does: a
// byte below 20h is a control code there (a tab, an escape sequence, a bell
// reaches the callers' terminals), except byte 03h followed by its colour
// character, a heart code. Says which byte and column.
std::string SettingControlProblem(std::string_view line);

// What the board's host makes of setting `number` (1 to 6) other than what
// it reads as: an empty colour setting, one of more than one character, or
// a pipe code (keeper/pipe_codes.h). "" when there is nothing to say.
std::string SettingHostWarning(int number, std::string_view line);

// A file or directory name for the commands that a finding suggests:
// quoted for a POSIX shell where it needs quoting, and after "./" where it
// starts with '-', so that no command takes it for an option.
std::string ShellQuote(std::string_view name);

// Adds a carriage return before every line feed that has none. `after_cr`
// carries whether the previous chunk ended in a carriage return, so a file
// can be fixed chunk by chunk. `fixed` counts the line ends changed.
std::string AddCarriageReturns(std::string_view chunk, bool& after_cr, long& fixed);

struct FixConfigOutcome {
  long changed = 0;     // line ends changed; with 0 the file was left as it was
  std::string warning;  // from ReplaceFile, after the change was made
};

// Rewrites the configuration file with CR LF line ends, keeping every other
// byte, by ReplaceFile under the collection's lock.
FixConfigOutcome FixConfigLineEnds(const CollectionPaths& paths);

}  // namespace quipwell::keeper
