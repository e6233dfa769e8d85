// Files the programs make belong to the board: they take the owner (where
// the running user is root) and the group of the file they replace, or of
// the data file, or of the directory that holds them; a rewrite keeps the
// old file's group, mode, access ACL and user attributes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace quipwell::platform {

// True when user `uid` is in group `gid` (its primary group, or one the
// system's group list gives it).
bool UserInGroup(uid_t uid, gid_t gid);
// A user's or group's name, else "user N" / "group N".
std::string UserName(uid_t uid);
std::string GroupName(gid_t gid);
// True when the file at `path` (followed) has an access ACL with entries
// beyond the owner, group and other ones the mode shows.
bool HasAclEntries(const std::string& path);

// Gives the new file open on `fd` the owner (root only) and the group of
// `model`, as far as the running user may; returns false, errno set, when
// the owner or a group the user is in could not be given.
bool GiveToBoard(int fd, const struct stat& model);

// Gives the file just made on `fd` its owner's read and write bits where
// the umask took them (the other bits stay as the umask left them): a file
// the programs make is one its owner's next run can read and replace.
// Best effort.
void GiveOwnerReadWrite(int fd);

// The model for a file made at `path` that replaces nothing: the data file
// beside it (`data_path`, may be empty), else the directory holding `path`.
// False when neither can be looked at.
bool BoardModel(const std::string& path, const std::string& data_path, struct stat& model);

// Makes the new file on `new_fd` (mode aside still the running user's) a
// replacement of the old file `old_path_fd` describes (an O_PATH or open
// descriptor): the owner where the running user is root, then the group,
// then the mode, then the access ACL and the user.* attributes, in that
// order (a change of mode rewrites an ACL's mask). Returns "" when all of
// it holds, else why the rewrite must stop with nothing changed: the owner
// would change and lose access, or an ACL entry or an attribute could not
// be set. A failure of the system ends the run through Fail().
std::string KeepAttributes(int old_fd, int new_fd, const std::string& name);

}  // namespace quipwell::platform
