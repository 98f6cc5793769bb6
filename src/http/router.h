// The router: global middleware, route groups with their chains, path parameters, trailing-slash
// redirects and the fallback that serves the browser interface. Built once at start-up and
// read-only while serving, so requests share it without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "http/client_ip.h"
#include "http/context.h"
#include "http/embedded.h"
#include "http/middleware.h"
#include "http/server.h"
#include "http/static_files.h"

namespace korvel::http {

inline constexpr std::uint64_t kDefaultRouteBodyLimit = 8ULL << 20;
inline constexpr std::uint64_t kDefaultFallbackBodyLimit = 1ULL << 20;

struct RouterOptions {
  // Configured trusted proxies, as text (addresses or networks); see parseTrustedProxies().
  std::vector<std::string> trustedProxies;
  // Global middleware slots after the logger and the recovery, in this order; empty: none.
  Handler ipAllowList;
  Handler securityHeaders;
  // The front end's origin; non-empty turns the cross-origin layer on.
  std::string frontendUrl;
  // The interface to serve; null: webTree().
  const EmbeddedTree* tree = nullptr;
  // Where the request log goes; empty: standard output. Tests capture it.
  LineSink requestLog;
  // Where recovered failures are reported; empty: the process log.
  LineSink recoveryLog;
  std::uint64_t routeBodyLimit = kDefaultRouteBodyLimit;
  std::uint64_t fallbackBodyLimit = kDefaultFallbackBodyLimit;
};

class Router;

// One registered route. Returned by the registration calls to adjust the route in place.
class Route {
 public:
  // Most bytes of body the route accepts; nullopt: no limit (the route checks for itself).
  Route& maxBody(std::optional<std::uint64_t> bytes) {
    bodyLimit_ = bytes;
    return *this;
  }
  // The route's chain runs once on the request head before the body is read, so a middleware
  // can refuse the request (a quota, a role) without the client sending the body; the handler
  // does not run in that pass. The chain runs again in full once the body is in.
  Route& checkBeforeBody() {
    checkBeforeBody_ = true;
    return *this;
  }
  // Like maxBody, but a body over the cap is not answered 413: the route runs with a body whose
  // reading fails with kBodyTooLarge, so its handler answers in its own words. Nothing past the
  // cap is stored and the connection closes after the answer.
  Route& capBody(std::uint64_t bytes) {
    bodyLimit_ = bytes;
    handsOverOversized_ = true;
    return *this;
  }
  // The route's whole chain is quick and never waits on anything slow: it reads memory and at
  // most a few indexed rows of the panel database (the session check, whose rare writes are
  // short), so it is served on the I/O thread, where a hand-off to a worker would cost more than
  // the answer. Nothing that runs a program, reads account files or waits on the network.
  Route& inlineSafe() {
    inlineSafe_ = true;
    return *this;
  }
  bool isInlineSafe() const { return inlineSafe_; }
  const std::string& method() const { return method_; }
  const std::string& pattern() const { return pattern_; }
  std::optional<std::uint64_t> bodyLimit() const { return bodyLimit_; }

 private:
  friend class Router;
  std::string method_;
  std::string pattern_;
  std::vector<std::string> paramNames_;  // by segment index; empty for static segments
  HandlerChain chain_;                   // group chain, then the route's own handlers
  std::optional<std::uint64_t> bodyLimit_;
  bool inlineSafe_ = false;
  bool checkBeforeBody_ = false;
  bool handsOverOversized_ = false;
};

// A path prefix with a middleware chain. A group starts with its parent's chain; use() adds
// middleware for the routes and subgroups registered after it.
class RouteGroup {
 public:
  RouteGroup group(std::string_view prefix, HandlerChain middleware = {}) const;
  RouteGroup& use(Handler middleware);
  const std::string& prefix() const { return prefix_; }

  // The route's handler runs after the group chain and then the route's own middleware (e.g.
  // the fresh-authentication check), in order.
  Route& handle(std::string_view method, std::string_view path, HandlerChain middleware, RouteHandler handler);
  Route& handle(std::string_view method, std::string_view path, RouteHandler handler) {
    return handle(method, path, {}, std::move(handler));
  }
  Route& get(std::string_view path, RouteHandler h) { return handle("GET", path, std::move(h)); }
  Route& get(std::string_view path, HandlerChain m, RouteHandler h) {
    return handle("GET", path, std::move(m), std::move(h));
  }
  Route& post(std::string_view path, RouteHandler h) { return handle("POST", path, std::move(h)); }
  Route& post(std::string_view path, HandlerChain m, RouteHandler h) {
    return handle("POST", path, std::move(m), std::move(h));
  }
  Route& put(std::string_view path, RouteHandler h) { return handle("PUT", path, std::move(h)); }
  Route& put(std::string_view path, HandlerChain m, RouteHandler h) {
    return handle("PUT", path, std::move(m), std::move(h));
  }
  Route& del(std::string_view path, RouteHandler h) { return handle("DELETE", path, std::move(h)); }
  Route& del(std::string_view path, HandlerChain m, RouteHandler h) {
    return handle("DELETE", path, std::move(m), std::move(h));
  }

 private:
  friend class Router;
  RouteGroup(Router& router, std::string prefix, HandlerChain chain)
      : router_(&router), prefix_(std::move(prefix)), chain_(std::move(chain)) {}
  Router* router_;
  std::string prefix_;
  HandlerChain chain_;
};

class Router final : public Application {
 public:
  // Builds the global chain: request logger, recovery, the IP allow list and security headers
  // when given, the cross-origin layer when a front-end origin is set. Fails for an origin
  // without http:// or https://, and for an interface tree that is empty or lacks index.html.
  static Result<std::unique_ptr<Router>> create(RouterOptions options);

  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;
  ~Router() override;

  // The root group: no prefix, the global chain only (the health route lives here).
  RouteGroup& root() { return root_; }
  RouteGroup group(std::string_view prefix, HandlerChain middleware = {}) const {
    return root_.group(prefix, std::move(middleware));
  }

  // Replaces the static interface as what answers unmatched requests (after the global chain).
  void setFallback(Handler handler);

  // Application
  void serve(Request& request, Response& response) override;
  std::optional<std::uint64_t> bodyLimit(const Request& head) const override;
  // Inline-safe routes, and the embedded interface when it is the fallback.
  bool answersInline(const Request& head) const override;
  bool checksBeforeBody(const Request& head) const override;
  bool answerBeforeBody(Request& head, Response& response) override;
  bool handsOverOversizedBody(const Request& head) const override;

  std::string clientAddress(const Request& request) const;
  const std::vector<IpNetwork>& trustedProxies() const { return trustedProxies_; }
  // Every registered route, for start-up checks and tests.
  std::vector<const Route*> routes() const;

 private:
  friend class RouteGroup;
  struct Node;
  explicit Router(RouterOptions options, HandlerChain global, StaticSite site);

  static const Route* find(const Node& node, std::span<const std::string_view> segments);
  Route& add(std::string_view method, std::string pattern, HandlerChain chain);
  const Route* match(std::string_view method, std::string_view path) const;
  // Points the context at the route: its pattern, path parameters and chain.
  static void enter(Context& ctx, const Route& route);
  // Path of the same route with the trailing slash added or removed, when that form matches.
  std::optional<std::string> slashRedirect(std::string_view method, std::string_view path) const;

  RouterOptions options_;
  std::vector<IpNetwork> trustedProxies_;
  HandlerChain global_;
  StaticSite site_;
  RouteGroup root_;
  HandlerChain fallbackChain_;
  bool staticFallback_ = false;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;  // by method
  std::vector<std::unique_ptr<Route>> routes_;
};

// GET /api/health: 200 {"status": "ok"}.
Result<void> healthHandler(Context& ctx);

}  // namespace korvel::http
