/*
 * Turns address and network text into fixed bytes, compares them by prefix, and uses that to
 * choose a request's client address. Both parsers bring IPv4-mapped input to plain IPv4, and the
 * comparisons rely on that single form. clientAddress() first tests the peer against the trusted
 * networks; only when it matches are the forwarding headers joined, split at commas and walked
 * from the right.
 */
#include "http/client_ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace korvel::http {

namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string_view trimSpaceAndBreaks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Decimal prefix length; leading zeros are accepted, signs and blanks are not.
std::optional<unsigned> parsePrefix(std::string_view text) {
  // Three digits at most keep the value under 1000, so it cannot overflow; IpNetwork::parse checks
  // the real upper bound.
  if (text.empty() || text.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

Error invalidCidr(std::string_view text) {
  return Error(ErrorKind::BadInput, "invalid CIDR address: " + std::string(text));
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton wants a terminated string; an address never needs more than 45 characters.
  if (text.empty() || text.size() > 45) return std::nullopt;
  char buffer[46];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';

  IpAddress address;
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buffer, address.bytes_.data()) != 1) return std::nullopt;
    address.v4_ = true;
    return address;
  }
  if (inet_pton(AF_INET6, buffer, address.bytes_.data()) != 1) return std::nullopt;
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), address.bytes_.begin())) {
    std::memmove(address.bytes_.data(), address.bytes_.data() + 12, 4);
    std::fill(address.bytes_.begin() + 4, address.bytes_.end(), 0);
    address.v4_ = true;
  }
  return address;
}

std::string IpAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(v4_ ? AF_INET : AF_INET6, bytes_.data(), buffer, sizeof buffer);
  return buffer;
}

Result<IpNetwork> IpNetwork::parse(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::unexpected(invalidCidr(text));
  const std::string_view addressText = text.substr(0, slash);
  auto address = IpAddress::parse(addressText);
  auto prefix = parsePrefix(text.substr(slash + 1));
  if (!address || !prefix) return std::unexpected(invalidCidr(text));

  // An IPv4-mapped network written in IPv6 form is the IPv4 network it maps.
  unsigned length = *prefix;
  if (address->isV4() && addressText.find(':') != std::string_view::npos) {
    if (length < 96) return std::unexpected(invalidCidr(text));
    length -= 96;
  }
  if (length > (address->isV4() ? 32U : 128U)) return std::unexpected(invalidCidr(text));

  IpNetwork network;
  network.base_ = *address;
  network.prefix_ = length;
  // Clear the host bits so that text() shows the network itself.
  auto& bytes = network.base_.bytes_;
  const std::size_t total = address->isV4() ? 4 : 16;
  for (std::size_t i = 0; i < total; ++i) {
    const unsigned bitsBefore = static_cast<unsigned>(i) * 8;
    if (bitsBefore >= length) {
      bytes[i] = 0;
    } else if (length - bitsBefore < 8) {
      bytes[i] &= static_cast<std::uint8_t>(0xff << (8 - (length - bitsBefore)));
    }
  }
  return network;
}

Result<IpNetwork> IpNetwork::parseAddressOrNetwork(std::string_view text) {
  if (text.find('/') != std::string_view::npos) return parse(text);
  auto address = IpAddress::parse(text);
  if (!address) return std::unexpected(invalidCidr(text));
  IpNetwork network;
  network.base_ = *address;
  network.prefix_ = address->isV4() ? 32 : 128;
  return network;
}

bool IpNetwork::contains(const IpAddress& address) const {
  // Different families never match. Past this test both spans have the same length, which the
  // shared index below relies on.
  if (address.isV4() != base_.isV4()) return false;
  const auto a = address.bytes();
  const auto b = base_.bytes();
  unsigned remaining = prefix_;
  // Compares up to 8 bits a round: a /20 takes 8, 8 and then 4 with the mask 0xf0. A /0 skips the
  // loop and so holds every address of its family.
  for (std::size_t i = 0; i < a.size() && remaining > 0; ++i) {
    const unsigned bits = std::min(remaining, 8U);
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
    remaining -= bits;
  }
  return true;
}

bool IpNetwork::contains(std::string_view address) const {
  auto parsed = IpAddress::parse(address);
  return parsed && contains(*parsed);
}

std::string IpNetwork::text() const { return base_.text() + "/" + std::to_string(prefix_); }

std::vector<IpNetwork> parseTrustedProxies(std::span<const std::string> entries) {
  std::vector<IpNetwork> networks;
  for (const std::string& entry : entries) {
    auto network = IpNetwork::parseAddressOrNetwork(trimSpaceAndBreaks(entry));
    if (!network) break;
    networks.push_back(*network);
  }
  return networks;
}

bool isTrustedProxy(std::span<const IpNetwork> trusted, const IpAddress& address) {
  return std::any_of(trusted.begin(), trusted.end(),
                     [&](const IpNetwork& network) { return network.contains(address); });
}

namespace {

// Reads a forwarding header from the right: the nearest hop that is not one of our proxies is
// the client. A malformed entry means the chain cannot be trusted, so the header gives nothing.
std::optional<std::string> addressFromHeader(std::string_view value, std::span<const IpNetwork> trusted) {
  // There is at least one item even for an empty header; that blank item fails to parse, so the
  // header gives nothing.
  std::vector<std::string_view> items;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = value.find(',', start);
    items.push_back(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  for (std::size_t i = items.size(); i-- > 0;) {
    const std::string_view item = trimSpaceAndBreaks(items[i]);
    auto address = IpAddress::parse(item);
    if (!address) return std::nullopt;
    if (i == 0 || !isTrustedProxy(trusted, *address)) return std::string(item);
  }
  return std::nullopt;
}

// A header sent several times counts as one list in order of arrival, so the right-most entry is
// the last one of the last occurrence.
std::string joinedHeader(const Request& request, std::string_view name) {
  std::string joined;
  bool first = true;
  for (std::string_view value : request.headers.getAll(name)) {
    if (!first) joined += ',';
    joined += value;
    first = false;
  }
  return joined;
}

}  // namespace

std::string clientAddress(const Request& request, std::span<const IpNetwork> trusted) {
  auto peer = IpAddress::parse(request.peerAddress);
  // A peer text that does not parse is returned as it stands, and no header is consulted.
  if (!peer) return request.peerAddress;
  if (trusted.empty() || !isTrustedProxy(trusted, *peer)) return peer->text();

  for (std::string_view name : {std::string_view("X-Forwarded-For"), std::string_view("X-Real-IP")}) {
    if (!request.headers.has(name)) continue;
    // A header that yields nothing does not end the search: a malformed X-Forwarded-For still lets
    // X-Real-IP be tried before the peer is used.
    if (auto address = addressFromHeader(joinedHeader(request, name), trusted)) return *address;
  }
  return peer->text();
}

}  // namespace korvel::http
