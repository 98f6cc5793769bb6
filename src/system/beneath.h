// A folder tree that others can write to (a backup destination's folder), reached beneath a
// descriptor of its root without following any symbolic link. Whoever can write there could plant
// a link to /etc in place of a folder the panel then writes into or empties as root; with every
// step resolved by the kernel beneath the root (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS) such a link fails the step instead of being followed, also when it is
// swapped in between a check and the use.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "common/error.h"
#include "common/file_descriptor.h"

namespace korvel::system {

// rel ("a/b/c", "" for the root itself) opened beneath rootFd with the open flags; a link
// anywhere on the way, the last element included, fails with ELOOP. -1 with errno on failure.
int openNoLinksBeneath(int rootFd, std::string_view rel, int flags, mode_t mode = 0);

// "<op> <shown>: <reason>", where a link in the way reads "a symbolic link is in the way"
// (kind Forbidden) rather than the kernel's "too many levels".
Error beneathError(std::string_view op, std::string_view shown, int err);

// Creates rel and its missing parents beneath rootFd with mode, one element at a time, never
// through a link; the last folder opened. created tells whether any folder was made.
Result<FileDescriptor> makeDirsNoLinksBeneath(int rootFd, std::string_view rel, mode_t mode, std::string_view shown,
                                              bool& created);

}  // namespace korvel::system
