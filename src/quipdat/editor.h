// The user's editor on a private temporary file, for `edit` and
// `config edit`.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/ending_signals.h"
#include "platform/file.h"

namespace quipwell::quipdat {

// A private file for the editor: mode 0600 in $TMPDIR (or /tmp), named
// *.txt so editors treat it as text. Whatever stands at its name when the
// object goes is removed (a file, a FIFO or link the editor put there, an
// empty directory), and so it is when an ending signal ends the run
// meanwhile (platform/ending_signals.h).
class EditFile {
 public:
  explicit EditFile(const std::string& text);
  ~EditFile();
  EditFile(const EditFile&) = delete;
  EditFile& operator=(const EditFile&) = delete;

  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }  // non-empty: the file could not be made

 private:
  std::string path_;
  std::string error_;
  platform::SignalCleanup on_signal_;
};

// Runs the user's editor on `path` and waits for it: $VISUAL, else $EDITOR,
// else vi, as a shell command (so "code --wait" works) that gets the file's
// name as its own argument ("$1"), never inside the command's text.
// Returns "" when it ended with status 0, else what went wrong. An ending
// signal that comes meanwhile is passed on to the editor and, once it has
// ended, ends the run (platform::ForegroundChild).
std::string RunEditor(const std::string& path);

// Opens the edited file to read it back: never through a symbolic link,
// never waiting (a FIFO), and only a regular file. Not open, with `why`,
// when it cannot be read. Neither this nor ReadEdited names the private
// file, which is gone once the command has ended: the caller says whose
// text it is.
platform::File OpenEdited(const std::string& path, std::string& why);

// Reads the edited file `edited`, opened by OpenEdited, back; false with
// `why` when it cannot be read.
bool ReadEdited(const platform::File& edited, std::string& text, std::string& why);

// Asks on the terminal whether to edit again; false without a terminal.
bool AskAgain();

// What a command makes of the edited file, open: the exit status that ends
// the edit, or nothing when it refuses the text, having said why, so that
// the user may edit it again.
using TakeEdited = std::function<std::optional<int>(const platform::File& edited)>;

// An edit from start to end: `text` in a private file, the editor on it,
// the file opened again and given to `take`, again as long as `take`
// refuses it and the user answers yes. What fails on the way ends it with
// "SUBJECT: ...; nothing changed" (`subject` is what is edited, as messages
// name it: "thought 3", QUIPWELL.CFG), a refused text the user gives up
// with "nothing changed", both with status 1.
int EditUntilTaken(const std::string& subject, const std::string& text, const TakeEdited& take);

}  // namespace quipwell::quipdat
