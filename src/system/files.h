// Files the panel writes as root: the one atomic writer (every file a service or a later start
// reads is replaced through it), reads that do not follow links, and changes made under a check
// so that a change the service refuses is undone.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/file_descriptor.h"

namespace korvel::system {

using korvel::FileDescriptor;

// Opens an existing regular file for reading without following a link in the last element;
// O_NONBLOCK keeps a FIFO planted at the path from hanging the open. Anything but a regular file
// is "open <path>: not a regular file".
Result<FileDescriptor> openRegularFile(const std::string& path);

// The file's whole text; nothing when it does not exist; an error for any other failure. Does not
// follow a symbolic link in the last element.
Result<std::optional<std::string>> readServiceFile(const std::string& path);

// Whether a replaced file and its folder are flushed to disk before the write counts as done.
// Unsynced only for a file whose loss, or an empty or cut-short copy after a crash, costs nothing
// but work (a cache); readers never see a partial file while the system runs either way.
enum class AtomicSync { Synced, Unsynced };

// Replaces the file with text: a temporary file in the same folder (a hidden name that no
// "*.conf" include matches), created with the final mode and without following links, synced,
// then renamed over the old one, and the folder synced. With a temporary prefix the temporary
// file is named that prefix followed by a random suffix.
Result<void> writeFileAtomic(const std::string& path, std::string_view text, mode_t mode,
                             std::string_view tempPrefix = {}, AtomicSync sync = AtomicSync::Synced);

// Flushes the folder's names (a file just created or renamed in it) to disk, so that they survive
// a crash as surely as the content synced before.
Result<void> syncFolder(const std::string& folder);

// Creates the folder and its missing parents with the mode (an existing one is left as it is).
Result<void> makeDirectories(const std::string& path, mode_t mode);

// Takes an exclusive lock on a file (created 0600 when missing, never through a link), waiting
// for other holders in this or another process; the lock ends with the descriptor. For work that
// the service and the command line must not do at the same time.
Result<FileDescriptor> lockFile(const std::string& path);

// Changes a service's file (text, or nothing to remove it), then runs check and activate. When
// either fails, the previous state of the file is restored; after a failed activation, activate
// runs once more on the restored state (its outcome ignored). Returns the first failure.
Result<void> changeServiceFile(const std::string& path, std::optional<std::string_view> text, mode_t mode,
                               const std::function<Result<void>()>& check,
                               const std::function<Result<void>()>& activate);

}  // namespace korvel::system
