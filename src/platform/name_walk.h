// The rule for links, and the walk that applies it.
//
// A name of the board (QUIPWELL.DAT, QUIPWELL.CFG, the FILE of an export)
// is followed one hop at a time, each hop held as an O_PATH descriptor that
// is looked at with fstat before the next is taken, so that what was judged
// is what is opened. A symbolic link is followed only when it belongs to the
// running user, to root, or to the owner of what it points to; a regular
// file with a second hard link only when it belongs to the running user, to
// root or to the owner of the directory that holds it (where the system lets
// anyone link any file, only to the owner of a directory nobody else may
// write). A device is never opened for writing when it is a block device,
// and never opened at all through a link that belongs to another user than
// the running one or root.
// A link of /proc (/proc/self/fd/1, where /dev/stdout leads) is taken as the
// system takes it, to the open file it stands for, and judged by that file.
// Nothing is created through a link. The directories of the name as given
// are taken as they are: the rule starts at its last part.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/file.h"

namespace quipwell::platform {

// Why a walk would not go on.
enum class Refusal : std::uint8_t {
  None,
  ForeignLink,      // a link whose owner is neither the user, root, nor the owner of what it points to
  SharedHardLink,   // a regular file with a second name, owned by none of those the rule trusts
  BlockDevice,      // a block device, to be written
  DeviceThroughLink,  // a device reached through another user's link
};

// Where a walk ended.
struct NameWalk {
  File object;     // O_PATH descriptor of what the name leads to; not open when missing or refused
  File directory;  // O_PATH descriptor of the directory that holds (or would hold) it
  std::string directory_path;  // that directory, as a path (for messages and beside-files)
  std::string leaf;            // the object's name in it
  struct stat info {};         // of the object, when open
  bool missing = false;        // nothing at the last hop
  bool through_link = false;   // at least one link was followed
  bool foreign_hop = false;    // a followed link belongs to neither the user nor root
  bool through_proc = false;   // a link of /proc was taken (a process's descriptor, as /dev/stdout leads to)
  int error = 0;               // errno of a walk that could not go on (not a refusal)
  Refusal refusal = Refusal::None;
  std::string refused_path;    // the link or file that was refused
  std::string given;           // the name walked
  uid_t refused_owner = 0;     // its owner
  uid_t pointed_owner = 0;     // the owner of what the refused link points to (ForeignLink)
  bool pointed_missing = false;  // the refused link points to nothing

  // The path of `name` in the directory the walk ended in, pinned to that
  // directory's descriptor (/proc/self/fd/N/name) where the system offers
  // it, else by its path.
  std::string Beside(const char* name) const;
  // The path of the object in that directory, for messages.
  std::string Path() const;
};

// Walks `name` under the rule. Looks, opens nothing but O_PATH descriptors,
// changes nothing.
NameWalk WalkName(const char* name);

// Walks the entry `leaf` of the directory held as `directory` (open or
// O_PATH; `directory_path` names it in messages) under the rule, as
// WalkName walks the last part of a name: the directory is the one held,
// whatever its name leads to by now.
NameWalk WalkNameIn(const File& directory, const std::string& directory_path, const std::string& leaf);

// Opens `name` read-only (`flags` without O_CREAT or O_TRUNC; O_CLOEXEC
// added) straight by its name, with O_NOFOLLOW, as the walk would open it:
// when its last part is no link, and is not a regular file with a second
// name that neither the user nor root owns, nor one at all where the system
// lets anyone link any file (the rule judges those by their directory). Two system calls in place of the walk's six. -1 when the walk
// must decide (a link, any error, such a second name), with nothing left
// open; `info` is of what was opened.
int OpenWithoutWalk(const char* name, int flags, struct stat& info);

// Opens what the walk found with open(2) `flags` (O_CLOEXEC added):
// the object checked, reopened through its descriptor, or, when the name
// itself was missing and O_CREAT is given, a new file made in the
// directory (exclusive, mode `mode`). A refused walk is EACCES, a link to
// nothing ENOENT. Returns the descriptor or -1 with errno set.
int OpenWalked(const NameWalk& walk, int flags, mode_t mode = 0666);

// What the rule refuses for an open of the walk's end with `flags`: the
// walk's own refusal, or one for the device found.
Refusal RefusalFor(const NameWalk& walk, int flags);

// The reason in words, for messages ("a symbolic link of nobody to a file
// of root; a link is followed only when ..."); empty when nothing is refused.
std::string RefusalText(const NameWalk& walk, int flags = O_RDONLY);

// True when the running user is in group `gid` (its primary group, or one
// of its supplementary groups).
bool InGroup(gid_t gid);

}  // namespace quipwell::platform
