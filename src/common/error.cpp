#include "common/error.h"

#include <cstring>

namespace korvel {

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return text;
}

}  // namespace korvel
