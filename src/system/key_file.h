// Small private files: those the panel makes once and never replaces (the backup key, its SSH key,
// the secret box key), read without following links and published whole or not at all, so that no
// process ever sees a half-written key and a crash never leaves one behind; and the password files
// handed to the administrator, written in place at a name the administrator may choose.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace korvel::system {

// The whole content of a regular file (a link or a FIFO at the path is an error), refused when it
// is longer than limit bytes. Clears its buffers of the content it did not return.
Result<std::string> readPrivateFile(const std::string& path, std::size_t limit);

// Creates path holding exactly bytes, mode 0600: a temporary file in the same folder is written,
// synced, and then linked under the final name, which it never replaces; the folder is synced
// after. False when a file of that name already exists (left as it is).
Result<bool> publishPrivateFile(const std::string& path, std::string_view bytes);

// Makes path hold exactly bytes, readable by root only: created 0600, or an existing file narrowed
// to 0600 before it is emptied, so the secret never sits in a file others can read. The file is
// opened without following a link and without blocking on a FIFO; anything but a regular file is
// refused ("<path> is not a regular file") before a byte is written. Synced before it returns.
Result<void> overwritePrivateFile(const std::string& path, std::string_view bytes);

}  // namespace korvel::system
