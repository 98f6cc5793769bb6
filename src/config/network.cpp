/*
 * Parses addresses and CIDR blocks into byte arrays and tests whether an address lies in a block.
 * Network::parse clears the bits behind the prefix, and contains turns IPv4-mapped addresses into
 * plain IPv4 on both sides before it compares the masked bytes.
 */
#include "config/network.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace korvel::config {
namespace {

// The mapped form is ten zero bytes, two bytes of 0xff, then the four bytes of the IPv4 address.
bool isV4Mapped(const IPAddress& a) {
  if (!a.v6) return false;
  for (int i = 0; i < 10; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[10] == 0xff && a.bytes[11] == 0xff;
}

IPAddress unmapV4(const IPAddress& a) {
  if (!isV4Mapped(a)) return a;
  IPAddress v4;
  std::copy_n(a.bytes.begin() + 12, 4, v4.bytes.begin());
  return v4;
}

void maskTo(IPAddress& a, int prefix) {
  const int total = a.v6 ? 16 : 4;
  for (int i = 0; i < total; ++i) {
    // The number of bits the prefix covers in byte i: /20 gives 8, 8, 4 and 0, so the masks are
    // ff, ff, f0 and 00.
    const int bitsHere = std::clamp(prefix - (i * 8), 0, 8);
    const auto mask = static_cast<std::uint8_t>(bitsHere == 0 ? 0 : (0xff << (8 - bitsHere)) & 0xff);
    a.bytes[i] &= mask;
  }
}

bool samePrefix(const IPAddress& a, const IPAddress& b, int prefix) {
  IPAddress ma = a;
  IPAddress mb = b;
  maskTo(ma, prefix);
  maskTo(mb, prefix);
  // All 16 bytes are compared, so an IPv4 address must keep its twelve unused bytes at zero, as
  // parseIP and unmapV4 leave them.
  return ma.bytes == mb.bytes;
}

}  // namespace

std::optional<IPAddress> parseIP(std::string_view text) {
  // inet_pton reads a C string: an embedded NUL would cut the text short and let junk through.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string copy(text);
  IPAddress out;
  if (copy.find(':') == std::string::npos) {
    if (::inet_pton(AF_INET, copy.c_str(), out.bytes.data()) != 1) return std::nullopt;
    return out;
  }
  out.v6 = true;
  if (::inet_pton(AF_INET6, copy.c_str(), out.bytes.data()) != 1) return std::nullopt;
  return out;
}

std::string toString(const IPAddress& address) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), buf, sizeof buf) == nullptr) return "";
  return buf;
}

Result<Network> Network::parse(std::string_view cidr) {
  auto invalid = [&] { return badInput("invalid CIDR address: " + std::string(cidr)); };
  const auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return invalid();
  const auto address = parseIP(cidr.substr(0, slash));
  const std::string_view bits = cidr.substr(slash + 1);
  if (!address || bits.empty() || bits.size() > 3) return invalid();
  int prefix = 0;
  const auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
  // from_chars accepts a minus for an int, so without the sign test "-0" would pass the range
  // check as 0.
  if (ec != std::errc() || end != bits.data() + bits.size() || bits.front() == '-' || bits.front() == '+') {
    return invalid();
  }
  if (prefix < 0 || prefix > (address->v6 ? 128 : 32)) return invalid();
  Network network;
  network.address_ = *address;
  network.prefix_ = prefix;
  maskTo(network.address_, prefix);
  return network;
}

bool Network::contains(const IPAddress& address) const {
  const IPAddress candidate = unmapV4(address);
  IPAddress net = address_;
  int prefix = prefix_;
  if (isV4Mapped(net) && prefix >= 96) {
    net = unmapV4(net);
    prefix -= 96;
  }
  if (candidate.v6 != net.v6) return false;
  return samePrefix(candidate, net, prefix);
}

bool Network::contains(std::string_view address) const {
  const auto parsed = parseIP(address);
  // Text that is not an address counts as outside every network.
  return parsed && contains(*parsed);
}

std::string Network::toString() const { return config::toString(address_) + "/" + std::to_string(prefix_); }

}  // namespace korvel::config
