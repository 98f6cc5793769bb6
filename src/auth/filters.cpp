/*
 * Builds request handlers that let a request pass by returning and refuse it by aborting the
 * context with 403. What they need is captured when they are built, so they share no changing
 * state. The cross-site check goes from the custom header to the Origin: its authority is cut out
 * and validated, then the host and finally the port are compared with the request's own. The text
 * helpers return views into their arguments and copy nothing.
 */
#include "auth/filters.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "common/escape.h"

namespace korvel::auth {
namespace {

bool isReadingMethod(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool validScheme(std::string_view scheme) {
  if (scheme.empty() || !isAlpha(scheme.front())) return false;
  return std::ranges::all_of(scheme,
                             [](char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; });
}

// Characters a registered name or an address may hold in a URL's host.
bool validHostChar(char c) {
  static constexpr std::string_view kOther = "-._~!$&'()*+,;=%";
  return isAlpha(c) || isDigit(c) || kOther.find(c) != std::string_view::npos;
}

// host, [v6] or [v6]:port / host:port with a decimal (possibly empty) port.
bool validAuthority(std::string_view authority) {
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view inner = authority.substr(1, close - 1);
    if (inner.empty() || !std::ranges::all_of(inner, [](char c) { return validHostChar(c) || c == ':'; })) {
      return false;
    }
    // After the bracket there may be nothing or a colon with a port; "[::1]x" is refused.
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    // Splitting at the first colon refuses IPv6 without brackets: "fe80::1" leaves ":1" as the
    // port, which is not all digits.
    const auto colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (host.empty() || !std::ranges::all_of(host, validHostChar)) return false;
    port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
  }
  // An empty port passes, so "host" and "host:" are both valid. The number's range is checked
  // later, in sameOrigin.
  return std::ranges::all_of(port, isDigit);
}

// The host of host:port, [v6]:port or [v6]; the whole text when it does not split that way.
std::string_view hostPart(std::string_view text) {
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return text;
    const std::string_view rest = text.substr(close + 1);
    if (rest.empty() || (rest.starts_with(':') && rest.find_first_of(":[]", 1) == std::string_view::npos)) {
      return text.substr(1, close - 1);
    }
    return text;
  }
  // The last colon is taken as the port separator, unless another one precedes it: "panel:1999"
  // gives "panel", but a bare "::1" stays whole.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return text;
  const std::string_view host = text.substr(0, colon);
  if (host.find(':') != std::string_view::npos || host.find_first_of("[]") != std::string_view::npos) return text;
  return host;
}

// The port of host:port or [v6]:port; empty when the text names none.
std::string_view portPart(std::string_view text) {
  // An unchanged length means hostPart found nothing to split off. Past this check, a text
  // starting with a bracket is known to have its closing one.
  if (hostPart(text).size() == text.size()) return {};
  if (text.starts_with('[')) {
    const std::string_view rest = text.substr(text.find(']') + 1);
    return rest.empty() ? rest : rest.substr(1);
  }
  return text.substr(text.rfind(':') + 1);
}

}  // namespace

http::Handler IPAllowList(std::vector<config::Network> networks) {
  return [networks = std::move(networks)](http::Context& ctx) {
    // An empty list means no restriction; without this return, no address would match and all
    // requests would be refused.
    if (networks.empty()) return;
    auto address = config::parseIP(ctx.clientIp());
    if (address && std::ranges::any_of(networks, [&](const config::Network& n) { return n.contains(*address); })) {
      return;
    }
    ctx.abortWithStatus(403);
  };
}

http::Handler SecurityHeaders(bool tls) {
  return [tls](http::Context& ctx) {
    http::Headers& headers = ctx.response().headers;
    headers.set("X-Content-Type-Options", "nosniff");
    headers.set("X-Frame-Options", "DENY");
    headers.set("Referrer-Policy", "no-referrer");
    headers.set("Cross-Origin-Opener-Policy", "same-origin");
    // The age is in seconds: 365 days of 86400 seconds.
    if (tls) headers.set("Strict-Transport-Security", "max-age=31536000");
    if (ctx.request().path.starts_with("/api/")) headers.set("Cache-Control", "no-store");
  };
}

http::Handler CSRF() {
  return [](http::Context& ctx) {
    const http::Request& request = ctx.request();
    if (isReadingMethod(request.method)) return;
    // An absent header compares unequal too, so it is refused like a wrong value.
    if (request.header("X-Requested-With") != kCsrfHeaderValue) {
      ctx.abortWithError(403, "Missing CSRF header");
      return;
    }
    const std::string_view origin = request.header("Origin").value_or("");
    // Such requests rest on the custom header alone, as there is no host to compare.
    if (origin.empty() || origin == "null") return;
    if (!sameOrigin(origin, request.host())) ctx.abortWithError(403, "Cross-origin request refused");
  };
}

bool sameOrigin(std::string_view origin, std::string_view host) {
  const auto authority = originHost(origin);
  if (!authority || !sameHost(*authority, host)) return false;
  const std::string_view scheme = origin.substr(0, origin.find("://"));
  const auto port = [&](std::string_view text) -> std::optional<unsigned> {
    std::string_view digits = portPart(text);
    if (digits.empty()) {
      if (text::asciiLower(scheme) == "https") return 443U;
      if (text::asciiLower(scheme) == "http") return 80U;
      return std::nullopt;
    }
    unsigned value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Parsing stops at the first non-digit, so the end has to be checked as well: "80x" would
    // otherwise read as 80.
    if (error != std::errc() || end != digits.data() + digits.size() || value > 65535) return std::nullopt;
    return value;
  };
  const std::optional<unsigned> originPort = port(*authority);
  // Two empty optionals compare equal, so the first test is needed: a scheme without a known
  // default, with no port on either side, must not count as a match.
  return originPort.has_value() && originPort == port(host);
}

// Compares spelling, not addresses: "[::1]:80" equals "::1", but "0:0:0:0:0:0:0:1" does not.
// Letter case is folded for ASCII alone.
bool sameHost(std::string_view a, std::string_view b) {
  const std::string_view hostA = hostPart(a);
  const std::string_view hostB = hostPart(b);
  return hostA.size() == hostB.size() && std::ranges::equal(hostA, hostB, [](char x, char y) {
           const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::optional<std::string_view> originHost(std::string_view origin) {
  const auto separator = origin.find("://");
  if (separator == std::string_view::npos || !validScheme(origin.substr(0, separator))) return std::nullopt;
  std::string_view authority = origin.substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty() || !validAuthority(authority)) return std::nullopt;
  return authority;
}

}  // namespace korvel::auth
