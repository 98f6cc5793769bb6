/*
 * Builds a middleware that answers cross-origin requests for one configured origin or for "*". The
 * setting is checked once, at construction; each request then passes untouched, is refused with
 * 403, or gets its CORS headers. The middleware never calls next(), so the chain's loop carries on
 * after it unless it aborted.
 */
#include "http/cors.h"

#include "common/escape.h"

#include <algorithm>
#include <string>

namespace korvel::http {

namespace {

void preflightHeaders(Headers& headers, bool anyOrigin) {
  headers.set("Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,OPTIONS");
  headers.set("Access-Control-Allow-Headers", "Origin,Content-Type,X-Requested-With");
  headers.set("Access-Control-Allow-Credentials", "true");
  headers.set("Access-Control-Max-Age", "3600");
  // The answer depends on the request's origin here, so caches must keep answers for different
  // origins apart.
  if (!anyOrigin) headers.set("Vary", "Origin");
}

void normalHeaders(Headers& headers, bool anyOrigin) {
  headers.set("Access-Control-Allow-Credentials", "true");
  if (!anyOrigin) headers.set("Vary", "Origin");
}

}  // namespace

Result<Handler> corsMiddleware(std::string_view allowedOrigin) {
  const bool anyOrigin = allowedOrigin == "*";
  const bool hasScheme = allowedOrigin.starts_with("http://") || allowedOrigin.starts_with("https://");
  if (!anyOrigin && !hasScheme && allowedOrigin.find('*') == std::string_view::npos) {
    return badInput("bad origin: origins must contain '*' or include http://,https://");
  }
  return Handler([allowed = text::asciiLower(allowedOrigin), anyOrigin](Context& ctx) {
    const std::string_view origin = ctx.request().header("Origin").value_or(std::string_view());
    if (origin.empty()) return;
    // A page of the panel itself is no cross-origin request.
    const std::string host = ctx.request().host();
    if (origin == "http://" + host || origin == "https://" + host) return;

    if (!anyOrigin && origin != allowed) {
      ctx.abortWithStatus(403);
      return;
    }
    Headers& headers = ctx.response().headers;
    const bool preflight = ctx.request().method == "OPTIONS";
    if (preflight) {
      preflightHeaders(headers, anyOrigin);
    } else {
      normalHeaders(headers, anyOrigin);
    }
    headers.set("Access-Control-Allow-Origin", anyOrigin ? std::string("*") : std::string(origin));
    // A preflight ends here, before later handlers see the OPTIONS request.
    if (preflight) ctx.abortWithStatus(204);
  });
}

}  // namespace korvel::http
