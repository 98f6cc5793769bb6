/*
 * Plays a browser's part against the panel's API: request() sends the cookies kept so far and
 * takes over those of the reply, so a log-in carries on to later calls without the caller's doing.
 * The other calls are thin layers over it. The free functions read JSON, errors and cookies out of
 * a reply, and loginAdmin() gives tests a client that is already signed in.
 */
#include "support/api_client.h"

#include <strings.h>

#include <stdexcept>

#include "support/panel_db.h"

namespace korvel::testing {
namespace {

// The result is a view into the argument, so it must not outlive that text.
std::string_view trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

// With exceptions turned off, a body that isn't JSON gives a discarded value, for which
// is_object() is false.
nlohmann::json jsonOf(const HttpReply& reply) { return nlohmann::json::parse(reply.body, nullptr, false); }

std::string errorOf(const HttpReply& reply) {
  const nlohmann::json body = jsonOf(reply);
  if (!body.is_object() || !body.contains("error") || !body["error"].is_string()) return "<no error>";
  return body["error"].get<std::string>();
}

// "sid=abc; Path=/; HttpOnly" gives the name sid, the value abc and the attributes Path with "/"
// and HttpOnly with "".
std::optional<SetCookie> parseSetCookie(std::string_view header) {
  SetCookie cookie;
  bool first = true;
  while (!header.empty()) {
    const std::size_t semicolon = header.find(';');
    const std::string_view item = trim(header.substr(0, semicolon));
    header = semicolon == std::string_view::npos ? std::string_view() : header.substr(semicolon + 1);
    const std::size_t equals = item.find('=');
    const std::string name(trim(item.substr(0, equals)));
    // Only the first equals sign separates, so "a=b=c" keeps the value "b=c".
    const std::string value(equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1));
    if (first) {
      // The first item must be the cookie itself; a bare word or "=x" makes the header invalid.
      if (equals == std::string_view::npos || name.empty()) return std::nullopt;
      cookie.name = name;
      cookie.value = value;
      first = false;
    } else if (!item.empty()) {
      cookie.attributes[name] = value;
    }
  }
  if (first) return std::nullopt;
  return cookie;
}

std::optional<SetCookie> cookieSet(const HttpReply& reply, std::string_view name) {
  for (const std::string& header : reply.headersNamed("Set-Cookie")) {
    auto cookie = parseSetCookie(header);
    if (cookie && cookie->name == name) return cookie;
  }
  return std::nullopt;
}

HttpReply ApiClient::request(std::string_view method, std::string_view path, std::string_view body,
                             const HeaderList& extra) {
  HeaderList headers = {{"X-Requested-With", "korvel"}, {"Content-Type", "application/json"}};
  std::string cookieHeader;
  for (const auto& [name, value] : cookies_) {
    if (!cookieHeader.empty()) cookieHeader += "; ";
    cookieHeader += name + "=" + value;
  }
  if (!cookieHeader.empty()) headers.emplace_back("Cookie", cookieHeader);
  // An extra header of a default's name (a multipart Content-Type) replaces the default.
  for (const auto& field : extra) {
    // Names are compared without case, so "content-type" replaces "Content-Type". This runs after
    // the Cookie header is added, so an extra Cookie header replaces the kept cookies for this
    // request.
    std::erase_if(headers, [&](const auto& held) { return strcasecmp(held.first.c_str(), field.first.c_str()) == 0; });
  }
  headers.insert(headers.end(), extra.begin(), extra.end());
  HttpReply reply = httpRequest(port_, method, path, headers, body);
  for (const std::string& header : reply.headersNamed("Set-Cookie")) {
    auto cookie = parseSetCookie(header);
    if (!cookie) continue;
    // Max-Age=0 is how a server deletes a cookie. Keeping it with an empty value would go on
    // sending it after a log-out.
    if (cookie->attributes.contains("Max-Age") && cookie->attributes["Max-Age"] == "0") {
      cookies_.erase(cookie->name);
    } else {
      cookies_[cookie->name] = cookie->value;
    }
  }
  return reply;
}

HttpReply ApiClient::get(std::string_view path, const HeaderList& extra) { return request("GET", path, {}, extra); }

HttpReply ApiClient::post(std::string_view path, std::string_view body, const HeaderList& extra) {
  return request("POST", path, body, extra);
}

HttpReply ApiClient::put(std::string_view path, std::string_view body, const HeaderList& extra) {
  return request("PUT", path, body, extra);
}

HttpReply ApiClient::login(std::string_view username, std::string_view password, std::string_view otp) {
  nlohmann::json body = {{"username", std::string(username)}, {"password", std::string(password)}};
  // The field is left out when there is no code, rather than sent empty.
  if (!otp.empty()) body["otp"] = std::string(otp);
  return post("/api/auth/login", body.dump());
}

// Works on the session whose cookie login() left in this client, so it must come after it.
HttpReply ApiClient::reauth(std::string_view password, std::string_view otp) {
  nlohmann::json body = {{"password", std::string(password)}};
  if (!otp.empty()) body["otp"] = std::string(otp);
  return post("/api/auth/reauth", body.dump());
}

// Throws instead of returning a half-signed-in client, so a test fails here with the panel's
// answer and not at some later request.
ApiClient loginAdmin(const PanelProcess& panel, Reauth reauth) {
  ApiClient admin(panel.port());
  const std::string password = initialAdminPassword(panel);
  const auto refused = [](std::string_view step, const HttpReply& reply) {
    return std::runtime_error("the administrator's " + std::string(step) +
                              " was refused: " + std::to_string(reply.status) + " " + reply.body);
  };
  if (HttpReply in = admin.login("admin", password); in.status != 200) throw refused("log-in", in);
  if (reauth == Reauth::yes) {
    if (HttpReply fresh = admin.reauth(password); fresh.status != 200) throw refused("re-authentication", fresh);
  }
  return admin;
}

}  // namespace korvel::testing
