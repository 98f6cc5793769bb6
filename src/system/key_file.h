// Small private files the panel makes once and never replaces (the backup key, its SSH key): read
// without following links, and published whole or not at all, so that no process ever sees a
// half-written key and a crash never leaves one behind.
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

}  // namespace korvel::system
