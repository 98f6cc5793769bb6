#include "system/host_name.h"

#include <unistd.h>
#include <climits>

#include <array>

namespace korvel::system {

std::string HostName() {
  // One byte more than the longest name and never written: a truncated name still ends in NUL.
  std::array<char, HOST_NAME_MAX + 2> buffer{};
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return {};
  return buffer.data();
}

}  // namespace korvel::system
