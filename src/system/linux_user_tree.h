// Removal of an account's folder trees (its home, its site logs) as root. An account's user may
// have left anything in them, symbolic links to /etc above all, so the walk never follows one.
#pragma once

#include <string>

#include "common/error.h"

namespace korvel::system {

// Removes the folder at path and everything below it. Every step is relative to an open
// descriptor of the folder above (openat with O_NOFOLLOW | O_DIRECTORY, unlinkat): a symbolic
// link inside is removed as a link, never followed, and a folder swapped for a link during the
// walk is not entered. A folder of another mount (a mount point) is left in place with an error.
// Nothing to do when path does not exist; refused when path itself is a symbolic link or no
// folder. Goes on past single failures and returns the first.
Result<void> removeTreeNoFollow(const std::string& path);

// The same for the entry leaf of an open folder (shown names it in errors): for a tree reached
// beneath a descriptor, never by its path.
Result<void> removeTreeNoFollowAt(int parentFd, const std::string& leaf, const std::string& shown);

}  // namespace korvel::system
