// IP addresses and networks in CIDR notation, for the client allow list read from the
// environment. Plain value types on top of inet_pton, so configuration needs no network library.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace korvel::config {

struct IPAddress {
  bool v6 = false;
  // IPv4 uses the first four bytes only.
  std::array<std::uint8_t, 16> bytes{};

  friend bool operator==(const IPAddress&, const IPAddress&) = default;
};

// An IPv4 dotted quad or an IPv6 literal (no brackets, no zone); anything else gives nothing.
std::optional<IPAddress> parseIP(std::string_view text);

// "127.0.0.1", "::1", ... (IPv6 in its shortest form).
std::string toString(const IPAddress& address);

class Network {
 public:
  // "10.0.0.0/8", "fd00::/8"; the address is masked to the prefix. The error text is
  // "invalid CIDR address: <text>".
  static Result<Network> parse(std::string_view cidr);

  // True when the address lies inside. An IPv4 address written in its IPv4-mapped IPv6 form
  // counts as that IPv4 address, on both sides.
  bool contains(const IPAddress& address) const;
  bool contains(std::string_view address) const;

  const IPAddress& address() const { return address_; }
  int prefix() const { return prefix_; }
  // "10.0.0.1/32", "fd00::/8".
  std::string toString() const;

  friend bool operator==(const Network&, const Network&) = default;

 private:
  IPAddress address_;
  int prefix_ = 0;
};

}  // namespace korvel::config
