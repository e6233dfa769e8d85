// quipdat check [--all], fix-config and fix-data: the findings of the
// health check as the user reads them, and the two repairs it points to:
// CR LF line ends for the configuration file, and a data file cut back to
// its whole thoughts under the writers' lock.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "keeper/check.h"
#include "quipdat/command_line.h"

namespace quipwell::quipdat {

namespace {

int PrintFindings(const std::vector<Finding>& findings) {
  int problems = 0;
  for (const Finding& finding : findings) {
    Out(platform::QuoteName(finding.file) + (finding.problem ? ": problem: " : ": ") + finding.text + "\n");
    if (finding.problem) ++problems;
  }
  return problems;
}

}  // namespace

int Check(const Options& options, const CollectionPaths& paths, Ending&) {
  const int problems = PrintFindings(CheckCollection(paths, options.all));
  Out(problems == 0 ? "No problems found.\n" : Plural(problems, "problem") + " found.\n");
  return problems == 0 ? kExitOk : kExitProblem;
}

int FixConfig(const Options&, const CollectionPaths& paths, Ending& ending) {
  struct stat info {};
  const bool present = ::stat(paths.config.c_str(), &info) == 0;
  const int error = errno;
  if (!present || (S_ISREG(info.st_mode) && info.st_size == 0)) {
    // Nothing to fix in place: say what quipwell makes of the name.
    bool problem = false;
    for (const Finding& finding : CheckConfigFile(paths)) {
      if (!finding.problem) continue;
      problem = true;
      FileError(paths.config, finding.text.substr(0, finding.text.find_last_not_of('.') + 1), "the file is unchanged");
    }
    if (problem) return kExitProblem;
    if (present) {
      Out(platform::QuoteName(paths.config) + ": empty; nothing to fix, and quipwell writes the default file into it on its next "
                                    "run.\n");
      return kExitOk;
    }
    if (error == ENOENT) ending.not_done = "quipwell writes the default file on its next run";
    throw CollectionRefusal{paths.config, ErrorText(error)};
  }
  if (!S_ISREG(info.st_mode)) throw CollectionRefusal{paths.config, "not a regular file"};
  ending.file = paths.config;
  const FixConfigOutcome outcome = FixConfigLineEnds(paths);
  const long fixed = outcome.changed;
  Warning(paths.config, outcome.warning);
  Out(fixed == 0 ? platform::QuoteName(paths.config) + ": every line already ends in CR LF; nothing to do.\n"
                 : platform::QuoteName(paths.config) + ": " + Plural(fixed, "line end") + " changed to CR LF.\n");
  std::vector<Finding> remaining;
  for (Finding& finding : CheckCollection(paths)) {
    if (finding.problem && finding.file == paths.config) remaining.push_back(std::move(finding));
  }
  return PrintFindings(remaining) == 0 ? kExitOk : kExitProblem;
}

int FixData(const Options&, const CollectionPaths& paths, Ending&) {
  // What is at the name is said in the words of the other commands first;
  // the lock then creates nothing.
  static_cast<void>(OpenData(paths));
  const CutOutcome outcome = CutPartialRecord(paths.data);
  const std::string after = std::to_string(outcome.count) + (outcome.count == 1 ? " thought" : " thoughts");
  Out(outcome.cut == 0
          ? platform::QuoteName(paths.data) + ": holds " + after + " and nothing after them; nothing to do.\n"
          : platform::QuoteName(paths.data) + ": cut off the " + Plural(outcome.cut, "byte") +
                (outcome.count > 0 ? " after thought " + std::to_string(outcome.count) : "") +
                ", which were not a whole thought; it holds " + after + ".\n");
  return kExitOk;
}

}  // namespace quipwell::quipdat
