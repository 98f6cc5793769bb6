#include "cli/output.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace korvel::cli {
namespace {

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void printLine(std::string_view text) {
  std::string out(text);
  out += '\n';
  writeAll(STDOUT_FILENO, out);
}

void printError(std::string_view message) {
  std::string out = "error: ";
  out += message;
  out += '\n';
  writeAll(STDOUT_FILENO, out);
}

void printUsage(std::string_view text) { writeAll(STDERR_FILENO, text); }

}  // namespace korvel::cli
