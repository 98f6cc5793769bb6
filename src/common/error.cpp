#include "common/error.h"

#include <cstring>

namespace korvel {

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return text;
}

Error errnoError(std::string_view what, int err, ErrorKind kind) {
  std::string message(what);
  message += ": ";
  message += errnoText(err);
  return {kind, std::move(message)};
}

Error errnoError(std::string_view op, std::string_view path, int err, ErrorKind kind) {
  std::string what(op);
  what += ' ';
  what += path;
  return errnoError(what, err, kind);
}

}  // namespace korvel
