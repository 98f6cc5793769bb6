/*
 * Turns a request's method and path into a chain of handlers and runs it. RouteGroup::handle()
 * joins the group's chain, the route's own middleware and its handler, and Router::add() files the
 * result in a tree of path segments kept per method. serve() searches that tree and runs the
 * route's chain, a slash redirect or the fallback chain, while lookups such as bodyLimit() and
 * answersInline() repeat the search on the request head. Chains are copied at registration, so
 * groups must have their middleware before their routes are added.
 */
#include "http/router.h"

#include <nlohmann/json.hpp>

#include <span>
#include <stdexcept>
#include <utility>

#include "http/cors.h"
#include "http/middleware.h"

namespace korvel::http {

// One level of the route tree: a path segment. Static segments win over a parameter at the same
// place, and a failed branch is backed out of, so registration order never changes a match.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  // One child serves every parameter name at this place: "/a/:id" and "/a/:name/x" share it, and
  // each route keeps its own names.
  std::unique_ptr<Node> param;
  // Not owned: routes_ holds the route. Null where a path only passes through, such as "/a" when
  // just "/a/b" is registered.
  const Route* route = nullptr;
};

namespace {

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}. Paths not starting with "/" match nothing.
bool splitPath(std::string_view path, std::vector<std::string_view>& segments) {
  // The segments are views into path, which must outlive them.
  segments.clear();
  if (!path.starts_with('/')) return false;
  std::size_t start = 1;
  while (true) {
    const std::size_t slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Puts exactly one slash at the join: "/api/" with "/users" and "/api" with "users" both give
// "/api/users". An empty path leaves the prefix as it is, and two empty parts give "/".
std::string joinPattern(std::string_view prefix, std::string_view path) {
  std::string pattern(prefix);
  if (!path.empty()) {
    if (pattern.ends_with('/') && path.starts_with('/')) pattern.pop_back();
    if (!pattern.ends_with('/') && !path.starts_with('/')) pattern += '/';
    pattern += path;
  }
  if (pattern.empty()) pattern = "/";
  return pattern;
}

// Percent-encodes a decoded path for a Location header.
std::string encodePath(std::string_view path) {
  // "%", "?" and "#" are not in the list, so a decoded one is escaped again and cannot start an
  // escape, a query or a fragment. "/" is kept, so the segments stay apart.
  static constexpr std::string_view kKeep = "-._~$&+,/:;=@";
  std::string out;
  for (char c : path) {
    // Unsigned, so bytes from 0x80 up index kHex correctly: 0xC3 becomes "%C3".
    const auto byte = static_cast<unsigned char>(c);
    const bool alnum = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
    if (alnum || kKeep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

}  // namespace

// A null result makes the caller try its next branch. With "/a/b/c" and "/a/:x/d" registered,
// "/a/b/d" first goes down "b", finds no "d" there, and then matches through the parameter.
const Route* Router::find(const Node& node, std::span<const std::string_view> segments) {
  if (segments.empty()) return node.route;
  auto it = node.statics.find(segments.front());
  if (it != node.statics.end()) {
    if (const Route* route = find(*it->second, segments.subspan(1))) return route;
  }
  // An empty segment never fills a parameter, so "/users/" does not match "/users/:id".
  if (node.param && !segments.front().empty()) return find(*node.param, segments.subspan(1));
  return nullptr;
}

// RouteGroup

RouteGroup RouteGroup::group(std::string_view prefix, HandlerChain middleware) const {
  HandlerChain chain = chain_;
  for (Handler& handler : middleware) chain.push_back(std::move(handler));
  std::string joined = joinPattern(prefix_, prefix);
  // joinPattern() turns two empty parts into "/"; the prefix goes back to empty, like the root
  // group's.
  if (joined == "/" && prefix_.empty() && prefix.empty()) joined.clear();
  return RouteGroup(*router_, std::move(joined), std::move(chain));
}

RouteGroup& RouteGroup::use(Handler middleware) {
  // On the root group this extends only that group's copy of the global chain; redirects and the
  // fallback run global_ and do not see it.
  chain_.push_back(std::move(middleware));
  return *this;
}

Route& RouteGroup::handle(std::string_view method, std::string_view path, HandlerChain middleware,
                          RouteHandler handler) {
  // Fails at registration rather than on the first request.
  if (!handler) {
    throw std::invalid_argument("route without a handler: " + std::string(method) + " " + std::string(path));
  }
  HandlerChain chain = chain_;
  for (Handler& m : middleware) chain.push_back(std::move(m));
  // The last link of the chain. In the head pass, reaching it means no middleware refused the
  // request, so it only records that for answerBeforeBody() and leaves the handler for the second
  // run.
  chain.emplace_back([handler = std::move(handler)](Context& ctx) {
    if (ctx.headPass_) {
      ctx.deferredToBody_ = true;
      return;
    }
    ctx.finish(handler(ctx));
  });
  return router_->add(method, joinPattern(prefix_, path), std::move(chain));
}

// Router

Result<std::unique_ptr<Router>> Router::create(RouterOptions options) {
  const EmbeddedTree& tree = options.tree != nullptr ? *options.tree : webTree();
  auto site = StaticSite::create(tree);
  if (!site) return std::unexpected(site.error());

  HandlerChain global;
  // The order of insertion is the order of the chain; optional layers that are not set add no
  // link.
  global.push_back(requestLogger(options.requestLog));
  global.push_back(recovery(options.recoveryLog));
  if (options.ipAllowList) global.push_back(options.ipAllowList);
  if (options.securityHeaders) global.push_back(options.securityHeaders);
  if (!options.frontendUrl.empty()) {
    auto cors = corsMiddleware(options.frontendUrl);
    if (!cors) return std::unexpected(cors.error());
    global.push_back(std::move(*cors));
  }
  // The constructor is private, so std::make_unique cannot call it. The options are moved only
  // now, after the steps above have read them.
  return std::unique_ptr<Router>(new Router(std::move(options), std::move(global), *site));
}

// Members are initialised in declaration order: the proxies are parsed from options_, since the
// parameter has been moved from, and root_ copies global_ once it is filled.
Router::Router(RouterOptions options, HandlerChain global, StaticSite site)
    : options_(std::move(options)),
      trustedProxies_(parseTrustedProxies(options_.trustedProxies)),
      global_(std::move(global)),
      site_(site),
      root_(*this, "", global_) {
  setFallback([this](Context& ctx) { site_.fallback(ctx); });
  // Must follow setFallback(), which clears the flag.
  staticFallback_ = true;
}

// Defined here because destroying trees_ needs the complete Node type.
Router::~Router() = default;

void Router::setFallback(Handler handler) {
  staticFallback_ = false;
  // Starts again from the global chain, so a new fallback replaces the old one instead of running
  // after it.
  fallbackChain_ = global_;
  fallbackChain_.push_back(std::move(handler));
}

Route& Router::add(std::string_view method, std::string pattern, HandlerChain chain) {
  std::vector<std::string_view> segments;
  if (!splitPath(pattern, segments)) throw std::invalid_argument("route path must start with '/': " + pattern);

  auto route = std::make_unique<Route>();
  route->method_ = std::string(method);
  route->bodyLimit_ = options_.routeBodyLimit;
  route->chain_ = std::move(chain);

  auto& tree = trees_[std::string(method)];
  if (!tree) tree = std::make_unique<Node>();
  Node* node = tree.get();
  for (std::string_view segment : segments) {
    // A lone ":" has no name and is taken as a static segment.
    if (segment.size() > 1 && segment.front() == ':') {
      // Each segment adds one entry, empty or not, so indexes line up with the path:
      // "/users/:id/files" gives {"", "id", ""}.
      route->paramNames_.emplace_back(segment.substr(1));
      if (!node->param) node->param = std::make_unique<Node>();
      node = node->param.get();
    } else {
      route->paramNames_.emplace_back();
      auto& child = node->statics[std::string(segment)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
  }
  // Parameter names do not tell routes apart: "/a/:x" and "/a/:y" end at the same node, and the
  // second one throws.
  if (node->route != nullptr) {
    throw std::invalid_argument("route registered twice: " + std::string(method) + " " + pattern);
  }
  // Moved only after the loop, because the segments are views into this string.
  route->pattern_ = std::move(pattern);
  // The Route is a separate heap object, so this pointer and the returned reference stay valid as
  // routes_ grows.
  node->route = route.get();
  routes_.push_back(std::move(route));
  return *routes_.back();
}

const Route* Router::match(std::string_view method, std::string_view path) const {
  auto tree = trees_.find(method);
  if (tree == trees_.end()) return nullptr;
  std::vector<std::string_view> segments;
  if (!splitPath(path, segments)) return nullptr;
  return find(*tree->second, segments);
}

std::optional<std::string> Router::slashRedirect(std::string_view method, std::string_view path) const {
  // "/" has no other form to try.
  if (path.size() <= 1 || !path.starts_with('/')) return std::nullopt;
  std::string other(path);
  if (other.ends_with('/')) {
    other.pop_back();
  } else {
    other += '/';
  }
  if (match(method, other) == nullptr) return std::nullopt;
  return other;
}

std::string Router::clientAddress(const Request& request) const {
  // The qualified name selects the free function; unqualified, it would find this member.
  return http::clientAddress(request, trustedProxies_);
}

std::vector<const Route*> Router::routes() const {
  std::vector<const Route*> out;
  out.reserve(routes_.size());
  for (const auto& route : routes_) out.push_back(route.get());
  return out;
}

void Router::serve(Request& request, Response& response) {
  Context ctx(request, response, clientAddress(request));
  // Declared outside the branches because the context only points at its chain, which must live
  // until next() returns.
  HandlerChain redirectChain;

  if (const Route* route = match(request.method, request.path)) {
    enter(ctx, *route);
  } else if (auto location = slashRedirect(request.method, request.path)) {
    // Through the global chain like everything else: logged, allow-listed, with security headers.
    redirectChain = global_;
    redirectChain.emplace_back([target = encodePath(*location)](Context& c) {
      std::string value = target;
      // The query is appended as received: "/users" with query "page=2" redirects to
      // "/users/?page=2".
      if (!c.request().rawQuery.empty()) value += "?" + c.request().rawQuery;
      // 307 makes the client repeat the same method and body, which a 301 does not ensure for a
      // POST.
      c.response().status = c.request().method == "GET" ? 301 : 307;
      c.response().body = std::string();
      c.response().headers.set("Location", std::move(value));
    });
    ctx.chain_ = &redirectChain;
  } else {
    ctx.chain_ = &fallbackChain_;
  }
  ctx.next();
}

void Router::enter(Context& ctx, const Route& route) {
  ctx.routePattern_ = route.pattern_;
  std::vector<std::string_view> segments;
  splitPath(ctx.request().path, segments);
  // The route came from matching this same path, so both lists have one entry per segment:
  // "/users/42" against {"", "id"} gives id = "42".
  for (std::size_t i = 0; i < segments.size() && i < route.paramNames_.size(); ++i) {
    if (!route.paramNames_[i].empty()) ctx.params_.emplace_back(route.paramNames_[i], segments[i]);
  }
  ctx.chain_ = &route.chain_;
}

bool Router::checksBeforeBody(const Request& head) const {
  const Route* route = match(head.method, head.path);
  return route != nullptr && route->checkBeforeBody_;
}

bool Router::answerBeforeBody(Request& head, Response& response) {
  const Route* route = match(head.method, head.path);
  if (route == nullptr || !route->checkBeforeBody_) return false;
  // The pass writes to a scratch response, so the caller's stays untouched unless a middleware
  // ended the chain with its own answer.
  Response scratch;
  Context ctx(head, scratch, clientAddress(head));
  ctx.headPass_ = true;
  enter(ctx, *route);
  ctx.next();
  if (ctx.deferredToBody_) return false;  // nothing refused it: what the pass set is dropped
  response = std::move(scratch);
  return true;
}

bool Router::handsOverOversizedBody(const Request& head) const {
  const Route* route = match(head.method, head.path);
  return route != nullptr && route->handsOverOversized_;
}

std::optional<std::uint64_t> Router::bodyLimit(const Request& head) const {
  // A route's nullopt is returned as it is and means no limit. The fallback limit covers paths
  // without a route, including those about to be redirected.
  if (const Route* route = match(head.method, head.path)) return route->bodyLimit_;
  return options_.fallbackBodyLimit;
}

bool Router::answersInline(const Request& head) const {
  if (const Route* route = match(head.method, head.path)) return route->inlineSafe_;
  // A path that would be redirected is not inline, nor is anything unmatched once setFallback()
  // has installed another handler.
  return staticFallback_ && !slashRedirect(head.method, head.path);
}

Result<void> healthHandler(Context& ctx) {
  ctx.json(200, nlohmann::json{{"status", "ok"}});
  return {};
}

}  // namespace korvel::http
