// Plain descriptor output shared by the log, the command line, uploads and the key files.
#pragma once

#include <expected>
#include <string_view>

#include "common/error.h"

namespace korvel {

// Writes every byte, going on after short writes and interrupted calls. On failure the error
// (internal) says only the system's reason, for the caller to wrap with what it was writing
// (Error::wrap); bytes before the failure may have been written.
Result<void> writeAll(int fd, std::string_view bytes);

// "op path: reason" (internal) for a failed file operation with its errno.
std::unexpected<Error> fileError(std::string_view op, std::string_view path, int err);

}  // namespace korvel
