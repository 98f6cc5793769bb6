#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

namespace korvel::log {
namespace {

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string localTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

void line(std::string_view text) {
  std::string out = localTimestamp();
  out += ' ';
  out += text;
  if (out.back() != '\n') out += '\n';
  writeAll(STDERR_FILENO, out);
}

void fatal(std::string_view text) {
  line(text);
  std::_Exit(1);
}

void stdoutLine(std::string_view text) {
  std::string out(text);
  if (out.empty() || out.back() != '\n') out += '\n';
  writeAll(STDOUT_FILENO, out);
}

}  // namespace korvel::log
