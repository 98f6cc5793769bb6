// Request filters that need no session: the client-address allow list, the security response
// headers and the cross-site request check of mutating API calls.
#pragma once

#include <string_view>
#include <vector>

#include "config/network.h"
#include "http/context.h"

namespace korvel::auth {

// The header value every mutating API call must carry in X-Requested-With. A page on another
// site cannot set a custom header on a cross-site request without a CORS preflight we never grant.
inline constexpr std::string_view kCsrfHeaderValue = "korvel";

// With networks configured, refuses (403, no body, no further filter) every request whose
// client address is not inside one of them or does not parse.
http::Handler IPAllowList(std::vector<config::Network> networks);

// Sets X-Content-Type-Options, X-Frame-Options, Referrer-Policy and Cross-Origin-Opener-Policy
// on every answer, Strict-Transport-Security when a certificate is configured (whatever the
// scheme of this request), and Cache-Control "no-store" under "/api/".
http::Handler SecurityHeaders(bool tls);

// Methods other than GET, HEAD and OPTIONS need X-Requested-With "korvel" (403 "Missing CSRF
// header") and, when an Origin other than "null" is sent, an Origin naming the request's own
// host and port (403 "Cross-origin request refused").
http::Handler CSRF();

// Whether the Origin header names the same host and port as the request's Host header. A side
// without a port has its scheme's default one (the Origin's scheme for both): another service on
// the panel's host name, on another port, is another origin, whose pages share its cookies.
bool sameOrigin(std::string_view origin, std::string_view host);

// Whether two host[:port] texts name the same host, ignoring letter case and ports. IPv6
// addresses may be bracketed with or without a port.
bool sameHost(std::string_view a, std::string_view b);

// The host[:port] of an Origin header ("https://panel.example:1999" -> "panel.example:1999");
// nothing when the text is not a URL with a scheme and a non-empty host.
std::optional<std::string_view> originHost(std::string_view origin);

}  // namespace korvel::auth
