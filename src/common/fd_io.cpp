/*
 * Loops over write until the whole buffer is out, dropping the written part after each short
 * write, and gives failed file operations an error with errno's text.
 */
#include "common/fd_io.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace korvel {

Result<void> writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return internal(errnoText(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::unexpected<Error> fileError(std::string_view op, std::string_view path, int err) {
  return failErrno(op, path, err);
}

}  // namespace korvel
