// What the parts of the health check share: the report they add their
// findings to, the probes more than one part asks, and the parts that
// CheckCollection puts together (check.cc: the data and menu files;
// check_config.cc: the configuration; check_lock.cc: the writers' lock and
// the strays of rewrites).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keeper/collection.h"
#include "keeper/finding.h"
#include "platform/file_size.h"

namespace quipwell::keeper::check_parts {

inline constexpr std::size_t kChunk = 64 * 1024;
inline constexpr int kSettingLines = 6;
// Problem reports of one kind beyond this many are summed up in one line,
// unless --all asks for every one.
inline constexpr std::int64_t kReportsOfAKind = 20;

struct Report {
  std::vector<Finding> findings;
  void Problem(const std::string& file, std::string text) { findings.push_back({true, file, std::move(text)}); }
  void Note(const std::string& file, std::string text) { findings.push_back({false, file, std::move(text)}); }
};

// "and N more (--all shows them)".
std::string MoreOfTheKind(std::int64_t more);
// `text` in double quotes.
std::string Quoted(std::string_view text);
// What stands at a name, in a few words.
std::string WhatIsThere(const platform::ProbedFile& probed);
// The data file's name with a link at it followed, where it can be.
std::string DataTarget(const CollectionPaths& paths);
// Whether a writer holds the collection's lock at this moment: an append
// or a rewrite is under way, and what it leaves half done is its work, not
// damage. Nothing when it cannot be told: the lock file is there but cannot
// be opened by the user running check.
std::optional<bool> CollectionLockedNow(const CollectionPaths& paths);

// The parts; `tool` is the quipdat command line a finding suggests.
void CheckData(const CollectionPaths& paths, const std::string& tool, bool all, Report& report);
void CheckConfig(const CollectionPaths& paths, const std::string& tool, Report& report);
void CheckMenu(const CollectionPaths& paths, Report& report);
void CheckLockFile(const CollectionPaths& paths, Report& report);
void CheckStrays(const CollectionPaths& paths, bool all, Report& report);
// check_authority.cc: second names, file attributes, the lock file's owner.
void CheckAuthority(const CollectionPaths& paths, Report& report);

}  // namespace quipwell::keeper::check_parts
