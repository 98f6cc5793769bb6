// IP addresses, networks and the one rule that decides a request's client address. Forwarding
// headers are believed only when the TCP peer is a proxy the operator listed; otherwise anyone
// could pick the address the allow list, the login limiter and the audit trail see.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "http/message.h"

namespace korvel::http {

// An IPv4 or IPv6 address. IPv4-mapped IPv6 addresses ("::ffff:10.0.0.1") are held as IPv4,
// so that they compare equal to the plain form and fall inside IPv4 networks.
class IpAddress {
 public:
  // Dotted IPv4 (no leading zeros) or textual IPv6 without a zone; nullopt otherwise.
  static std::optional<IpAddress> parse(std::string_view text);

  bool isV4() const { return v4_; }
  // 4 bytes for IPv4, 16 for IPv6.
  std::span<const std::uint8_t> bytes() const { return {bytes_.data(), v4_ ? 4U : 16U}; }
  std::string text() const;
  bool operator==(const IpAddress&) const = default;

 private:
  friend class IpNetwork;
  std::array<std::uint8_t, 16> bytes_{};
  bool v4_ = false;
};

// A network in CIDR form ("10.0.0.0/8", "fd00::/8"). Host bits in the text are ignored.
class IpNetwork {
 public:
  // "address/prefix"; fails with "invalid CIDR address: <text>".
  static Result<IpNetwork> parse(std::string_view text);
  // Like parse(), but a bare address stands for itself (/32 or /128).
  static Result<IpNetwork> parseAddressOrNetwork(std::string_view text);

  bool contains(const IpAddress& address) const;
  // False for text that is not an address.
  bool contains(std::string_view address) const;
  // "10.0.0.0/8"
  std::string text() const;
  unsigned prefixLength() const { return prefix_; }

 private:
  IpAddress base_;
  unsigned prefix_ = 0;
};

// The trusted proxies from the configured list: entries are taken in order up to the first one
// that is neither an address nor a network; that one and the rest are dropped without a word.
std::vector<IpNetwork> parseTrustedProxies(std::span<const std::string> entries);

bool isTrustedProxy(std::span<const IpNetwork> trusted, const IpAddress& address);

// The client address of a request: the peer, unless the peer is a trusted proxy; then the
// right-most X-Forwarded-For entry that is not a trusted proxy (the left-most when all are),
// else X-Real-IP read the same way, else the peer. With no trusted proxies, only the peer counts.
std::string clientAddress(const Request& request, std::span<const IpNetwork> trusted);

}  // namespace korvel::http
