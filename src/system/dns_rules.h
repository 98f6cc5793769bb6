// What a stored DNS record may hold, whichever way it arrives: an administrator's or client's
// request, a backup's metadata or a zone file of another server.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace korvel::system {

inline constexpr std::array<std::string_view, 8> kAllowedDNSTypes = {"A",   "AAAA", "CNAME", "MX",
                                                                     "TXT", "NS",   "SRV",   "CAA"};
inline constexpr std::size_t kDNSMaxName = 253;
inline constexpr std::size_t kDNSMaxContent = 2048;

inline bool AllowedDNSType(std::string_view type) {
  return std::find(kAllowedDNSTypes.begin(), kAllowedDNSTypes.end(), type) != kAllowedDNSTypes.end();
}

// A name and content of bounded size on one line each (no line feed, carriage return or NUL).
inline bool DNSRecordTextFits(std::string_view name, std::string_view content) {
  constexpr std::string_view kBreaks("\n\r\0", 3);
  return name.size() <= kDNSMaxName && content.size() <= kDNSMaxContent &&
         name.find_first_of(kBreaks) == std::string_view::npos &&
         content.find_first_of(kBreaks) == std::string_view::npos;
}

}  // namespace korvel::system
