// A browser-like client for the API tests: keeps the cookies the panel sets, sends the CSRF
// header on every call, and reads JSON answers.
//
//   korvel::testing::ApiClient admin = korvel::testing::loginAdmin(panel, korvel::testing::Reauth::yes);
//   EXPECT_EQ(admin.get("/api/auth/me").status, 200);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/panel.h"

namespace korvel::testing {

// The body as JSON; a discarded value when it is not JSON.
nlohmann::json jsonOf(const HttpReply& reply);
// The body's "error" member, or "<no error>".
std::string errorOf(const HttpReply& reply);

// One Set-Cookie header taken apart: "name=value; Path=/; HttpOnly" gives name, value and the
// attributes (names as sent, values empty when the attribute has none).
struct SetCookie {
  std::string name;
  std::string value;
  std::map<std::string, std::string> attributes;
};
std::optional<SetCookie> parseSetCookie(std::string_view header);
// The Set-Cookie header of the reply for that cookie name.
std::optional<SetCookie> cookieSet(const HttpReply& reply, std::string_view name);

class ApiClient {
 public:
  explicit ApiClient(std::uint16_t port) : port_(port) {}

  HttpReply get(std::string_view path, const HeaderList& extra = {});
  HttpReply post(std::string_view path, std::string_view body = "{}", const HeaderList& extra = {});
  HttpReply put(std::string_view path, std::string_view body, const HeaderList& extra = {});
  HttpReply request(std::string_view method, std::string_view path, std::string_view body,
                    const HeaderList& extra = {});

  // POST /api/auth/login with these values (otp left out when empty).
  HttpReply login(std::string_view username, std::string_view password, std::string_view otp = {});
  // POST /api/auth/reauth (fresh authentication) with these values (otp left out when empty).
  HttpReply reauth(std::string_view password, std::string_view otp = {});

  // Cookies held now (a cookie set with Max-Age=0 is dropped).
  const std::map<std::string, std::string>& cookies() const { return cookies_; }
  void setCookie(const std::string& name, const std::string& value) { cookies_[name] = value; }
  void dropCookie(const std::string& name) { cookies_.erase(name); }

 private:
  std::uint16_t port_;
  std::map<std::string, std::string> cookies_;
};

// Whether loginAdmin also authenticates afresh, as the routes that change accounts, sites,
// certificates or secrets ask.
enum class Reauth { no, yes };

// The administrator the panel seeds on its first start ("admin", with the password it left in
// <data dir>/initial_admin_password), logged in on a client of its own; the panel must not ask
// administrators for two-factor codes. Throws std::runtime_error with the panel's answer when a
// step is refused, so a fixture's set-up stops there.
ApiClient loginAdmin(const PanelProcess& panel, Reauth reauth = Reauth::no);

}  // namespace korvel::testing
