// What every middleware and route handler receives: the request, the answer being built, the
// matched route, the client address and the values earlier middleware left for later ones.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"
#include "http/message.h"

namespace korvel::http {

class Context;

// Serialises JSON keeping the members in insertion order. Invalid UTF-8 is replaced.
std::string dumpOrderedJson(const nlohmann::ordered_json& value);

// A middleware or a route handler. A middleware calls ctx.next() to run the rest of the chain
// (and may act afterwards), or ctx.abort...() to stop it; one that does neither lets the chain
// go on after it returns.
using Handler = std::function<void(Context&)>;
using HandlerChain = std::vector<Handler>;
// A route's own handler: a straight line of TRY. An Error it returns is answered in one place as
// {"error": sentence} with the status of the error's kind; answers with more members are written
// with ctx.json() and return success.
using RouteHandler = std::function<Result<void>(Context&)>;

// Names of the request-context values set by the session middleware and read by handlers.
namespace ctxkey {
inline constexpr std::string_view userId = "userId";
inline constexpr std::string_view username = "username";
inline constexpr std::string_view role = "role";
inline constexpr std::string_view accountId = "accountId";
inline constexpr std::string_view sessionId = "sessionId";
inline constexpr std::string_view realSessionId = "realSessionId";
inline constexpr std::string_view elevatedUntil = "elevatedUntil";
inline constexpr std::string_view totpEnabled = "totpEnabled";
inline constexpr std::string_view impersonatorId = "impersonatorId";
inline constexpr std::string_view auditDetails = "auditDetails";
}  // namespace ctxkey

class Context {
 public:
  using Clock = std::chrono::system_clock;
  using Param = std::pair<std::string, std::string>;

  Context(Request& request, Response& response, std::string clientIp);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Request& request() { return request_; }
  const Request& request() const { return request_; }
  Response& response() { return response_; }
  const Response& response() const { return response_; }

  // The client address by the router's trusted-proxy rule.
  const std::string& clientIp() const { return clientIp_; }
  // The matched route with its group prefix ("/api/admin/packages/:id"); empty for the fallback.
  const std::string& routePattern() const { return routePattern_; }
  // Value of a path parameter (":id" is param("id")), decoded; empty when the route has none.
  std::string_view param(std::string_view name) const;
  // All path parameters in the order of the route pattern.
  const std::vector<Param>& params() const { return params_; }

  // Request-context values. A getter answers nullopt when the key is absent or holds another type.
  void set(std::string_view key, std::string value);
  void set(std::string_view key, std::string_view value) { set(key, std::string(value)); }
  void set(std::string_view key, const char* value) { set(key, std::string(value)); }
  void set(std::string_view key, std::int64_t value);
  void set(std::string_view key, int value) { set(key, static_cast<std::int64_t>(value)); }
  void set(std::string_view key, bool value);
  void set(std::string_view key, Clock::time_point value);
  std::optional<std::string_view> getText(std::string_view key) const;
  std::optional<std::int64_t> getInt(std::string_view key) const;
  std::optional<bool> getBool(std::string_view key) const;
  std::optional<Clock::time_point> getTime(std::string_view key) const;
  // Text value or "" (the common case for ids and names).
  std::string_view text(std::string_view key) const { return getText(key).value_or(std::string_view()); }
  bool has(std::string_view key) const;
  void erase(std::string_view key);

  // Runs the rest of the chain; returns when it has finished or was aborted.
  void next();
  // Stops the chain: no later middleware or handler runs; code after next() in the
  // middleware already running still does.
  void abort() { aborted_ = true; }
  bool aborted() const { return aborted_; }
  // abort() with {"error": message}.
  void abortWithError(int status, std::string_view message);
  // abort() with a bare status and no body.
  void abortWithStatus(int status);

  // Answers. They set the response; they do not stop the chain.
  void json(int status, const nlohmann::json& value);
  // The same with the members in the order they were added (records whose member order is part
  // of the answer, like the account list).
  // (A template so that a braced list still means the plain form.)
  template <typename Ordered>
    requires std::same_as<Ordered, nlohmann::ordered_json>
  void json(int status, const Ordered& value) {
    jsonText(status, dumpOrderedJson(value));
  }
  // A JSON document the handler wrote itself (large answers written faster than a JSON value
  // would be); the text must be valid JSON.
  void jsonText(int status, std::string text);
  // {"error": message}
  void error(int status, std::string_view message);
  // {"error": the error's sentence} with the status of its kind.
  void fail(const Error& err);
  // A route handler's outcome: nothing to do on success, fail() on an error.
  void finish(const Result<void>& outcome) {
    if (!outcome) fail(outcome.error());
  }
  // {"message": message} with 200.
  void message(std::string_view text);
  // True once the client has closed its connection while this request runs: long work may stop,
  // since nobody will read the answer.
  bool clientGone() const { return request_.hangUp && request_.hangUp->load(std::memory_order_relaxed); }

  // Status of the answer so far (200 until something sets it).
  int status() const { return response_.status; }

  // True while the chain runs on the request head alone, before the body is read (routes with
  // Route::checkBeforeBody): a middleware may refuse the request then; route handlers do not run.
  bool headPass() const { return headPass_; }
  // True when a head pass got through to the route handler: the request runs again with its
  // body, so what happens once per request (the log line, the audit entry) waits for that run.
  bool deferredToBody() const { return deferredToBody_; }

 private:
  friend class Router;
  friend class RouteGroup;
  using Value = std::variant<std::string, std::int64_t, bool, Clock::time_point>;

  Request& request_;
  Response& response_;
  std::string clientIp_;
  std::string routePattern_;
  std::vector<Param> params_;
  std::map<std::string, Value, std::less<>> values_;
  const HandlerChain* chain_ = nullptr;
  std::size_t index_ = 0;
  bool aborted_ = false;
  bool headPass_ = false;
  bool deferredToBody_ = false;
};

// Serialises JSON for an answer. Invalid UTF-8 is replaced instead of throwing.
std::string dumpJson(const nlohmann::json& value);

}  // namespace korvel::http
