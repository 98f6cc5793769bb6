/*
 * Drives a router in process: routes are registered, a request is served straight into a response
 * object, and status, body, headers and captured log lines are compared. The fixture builds a
 * router with default options before each of its tests; a test that needs other options builds a
 * second one, which replaces the first together with its routes. Where matching matters, the
 * handlers echo which route was chosen. The tests at the end leave the fixture aside and look at
 * router creation and the request context alone.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/requests.h"

namespace korvel::http {
namespace {

using testing::bodyOf;
using testing::makeRequest;

// Filled once on the first call and shared by the tests; being static, it outlives the routers
// that receive its address in their options.
EmbeddedTree& pageTree() {
  static EmbeddedTree tree = [] {
    EmbeddedTree t("web/out");
    t.add("index.html", "<!doctype html><title>root</title>");
    t.add("login/index.html", "<!doctype html><title>login</title>");
    t.add("assets/app.js", "console.log(1);");
    return t;
  }();
  return tree;
}

// A router whose logs are kept for inspection, with a handler per route that answers its name.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override { build({}); }

  // Replaces the current router, so routes must be registered after the last call. Log lines
  // captured so far are not cleared. If creation fails, the assertion leaves only this function
  // and the router stays as it was.
  void build(RouterOptions options) {
    if (options.tree == nullptr) options.tree = &pageTree();
    options.requestLog = [this](std::string_view text) { requestLog.emplace_back(text); };
    options.recoveryLog = [this](std::string_view text) { recoveryLog.emplace_back(text); };
    auto created = Router::create(std::move(options));
    ASSERT_TRUE(created) << created.error().message();
    router = std::move(*created);
  }

  // The answer carries the name, the matched pattern and the parameters, so one response shows
  // which route won and what it was given. The closure owns the name, because it runs long after
  // this call returns.
  static RouteHandler answer(std::string name) {
    return [name = std::move(name)](Context& ctx) -> Result<void> {
      nlohmann::json params = nlohmann::json::object();
      for (const auto& [key, value] : ctx.params()) params[key] = value;
      ctx.json(200, {{"handler", name}, {"pattern", ctx.routePattern()}, {"params", params}});
      return {};
    };
  }

  // Takes the request by value, so a test can serve the same one again, on another router too.
  Response serve(Request request) {
    Response response;
    router->serve(request, response);
    return response;
  }
  Response serve(std::string method, std::string target) {
    return serve(makeRequest(std::move(method), std::move(target)));
  }

  std::unique_ptr<Router> router;
  std::vector<std::string> requestLog;
  std::vector<std::string> recoveryLog;
};

TEST_F(RouterTest, HealthAnswersOkThroughTheGlobalChainOnly) {
  router->root().get("/api/health", healthHandler);
  Response response = serve("GET", "/api/health");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(nlohmann::json::parse(bodyOf(response)), (nlohmann::json{{"status", "ok"}}));
  ASSERT_EQ(requestLog.size(), 1U);
}

TEST_F(RouterTest, UnmatchedApiPathsAnswerTheApiNotFoundError) {
  auto api = router->group("/api");
  api.post("/auth/login", answer("login"));
  auto admin = api.group("/admin");
  admin.get("/packages", answer("packages"));

  struct Case {
    const char* method;
    const char* target;
  };
  // The case /apixyz shows that the API error is chosen by the bare prefix /api, without a slash
  // after it. A known path with another method is answered 404 as well, not 405, and a GET route
  // does not serve HEAD.
  const Case cases[] = {
      {"GET", "/api/nothing"},
      {"GET", "/apixyz"},
      {"GET", "/api"},
      {"GET", "/api/auth/login"},
      {"PUT", "/api/auth/login"},
      {"DELETE", "/api/admin/packages"},
      {"HEAD", "/api/admin/packages"},
      {"POST", "/api/admin/packages/x/y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Response response = serve(c.method, c.target);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(nlohmann::json::parse(bodyOf(response)), (nlohmann::json{{"error", "API endpoint not found"}}));
  }
}

TEST_F(RouterTest, TrailingSlashRedirectsToTheRegisteredForm) {
  auto admin = router->group("/api/admin");
  admin.get("/packages", answer("list"));
  admin.post("/packages", answer("create"));
  admin.put("/packages/:id", answer("update"));
  router->root().get("/api/slashed/", answer("slashed"));

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* location;
  };
  // GET is redirected with 301, POST and PUT with 307, which obliges the client to repeat the
  // method and body. The redirect leads to whichever form is registered, with or without the
  // slash, and the query is carried over undecoded: a%20b stays a%20b.
  const Case cases[] = {
      {"GET", "/api/admin/packages/", 301, "/api/admin/packages"},
      {"GET", "/api/admin/packages/?page=2&q=a%20b", 301, "/api/admin/packages?page=2&q=a%20b"},
      {"POST", "/api/admin/packages/", 307, "/api/admin/packages"},
      {"PUT", "/api/admin/packages/p1/", 307, "/api/admin/packages/p1"},
      {"GET", "/api/slashed", 301, "/api/slashed/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Response response = serve(c.method, c.target);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.headers.get("Location").value_or("<none>"), c.location);
    EXPECT_EQ(bodyOf(response), "");
  }
  // Only a route of the same method redirects; otherwise the fallback answers.
  EXPECT_EQ(serve("DELETE", "/api/admin/packages/").status, 404);
  // Redirects pass the global chain too: they are logged.
  EXPECT_EQ(requestLog.size(), std::size(cases) + 1);
}

TEST_F(RouterTest, ParametersAndPatternReachTheHandler) {
  auto domains = router->group("/api/admin").group("/domains");
  domains.put("/:id/dns/:recordId", answer("dns"));
  // The segment d%201 reaches the handler decoded, with a space, while the pattern is the full
  // registered path including both group prefixes.
  Response response = serve("PUT", "/api/admin/domains/d%201/dns/r9");
  ASSERT_EQ(response.status, 200);
  auto body = nlohmann::json::parse(bodyOf(response));
  EXPECT_EQ(body["pattern"], "/api/admin/domains/:id/dns/:recordId");
  EXPECT_EQ(body["params"], (nlohmann::json{{"id", "d 1"}, {"recordId", "r9"}}));
}

TEST_F(RouterTest, MatchingDoesNotDependOnRegistrationOrder) {
  struct RouteSpec {
    const char* method;
    const char* path;
    const char* name;
  };
  // Literal and parameter segments overlap at the same depth here, so the matcher has to prefer
  // the literal one and still be able to go back to the parameter.
  const std::vector<RouteSpec> routes = {
      {"DELETE", "/api/databases/:id", "deleteDatabase"},
      {"DELETE", "/api/databases/users/:id", "deleteUser"},
      {"POST", "/api/databases/users", "createUser"},
      {"POST", "/api/databases/:id/rename", "rename"},
      {"GET", "/api/a/b/c", "static"},
      {"GET", "/api/a/:x/d", "param"},
  };
  struct Case {
    const char* method;
    const char* target;
    const char* handler;
    nlohmann::json params;
  };
  // POST /api/databases/users/rename first fits the literal users, where no rename follows, and so
  // ends at :id/rename with id users. GET /api/a/b/d leaves the literal b in the same way. DELETE
  // /api/databases/users is a database id too, as the literal route wants one more segment.
  const std::vector<Case> cases = {
      {"DELETE", "/api/databases/users/u1", "deleteUser", {{"id", "u1"}}},
      {"DELETE", "/api/databases/d1", "deleteDatabase", {{"id", "d1"}}},
      {"DELETE", "/api/databases/users", "deleteDatabase", {{"id", "users"}}},
      {"POST", "/api/databases/users", "createUser", nlohmann::json::object()},
      {"POST", "/api/databases/users/rename", "rename", {{"id", "users"}}},
      {"GET", "/api/a/b/c", "static", nlohmann::json::object()},
      {"GET", "/api/a/b/d", "param", {{"x", "b"}}},
  };
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "reversed" : "in order");
    build({});
    std::vector<RouteSpec> order = routes;
    if (reversed) std::reverse(order.begin(), order.end());
    for (const RouteSpec& route : order) router->root().handle(route.method, route.path, answer(route.name));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " " + c.target);
      Response response = serve(c.method, c.target);
      ASSERT_EQ(response.status, 200);
      auto body = nlohmann::json::parse(bodyOf(response));
      EXPECT_EQ(body["handler"], c.handler);
      EXPECT_EQ(body["params"], c.params);
    }
  }
}

TEST_F(RouterTest, EmptySegmentsNeverMatchParameters) {
  router->root().get("/api/items/:id", answer("item"));
  // The last segment is empty, so :id does not match, and no /api/items route exists to redirect
  // to.
  EXPECT_EQ(serve("GET", "/api/items/").status, 404);
  EXPECT_EQ(serve("GET", "/api//items/x").status, 404);
  EXPECT_EQ(serve("GET", "/api/items/x").status, 200);
}

TEST_F(RouterTest, ChainRunsGlobalGroupSubgroupRouteMiddlewareThenHandler) {
  std::vector<std::string> trace;
  // Each recorder notes its name before and after next(), so the trace shows nesting as well as
  // order. The closures refer to the local trace, which has to outlive the requests.
  const auto recorder = [&trace](std::string name) {
    return Handler([&trace, name = std::move(name)](Context& ctx) {
      trace.push_back(name + ">");
      ctx.next();
      trace.push_back("<" + name);
    });
  };
  RouterOptions options;
  options.ipAllowList = recorder("allow");
  options.securityHeaders = recorder("headers");
  build(std::move(options));

  // The list given to a group runs before what use() adds afterwards, and a group with an empty
  // path adds middleware without changing the path. The route's own list comes last, right before
  // the handler.
  auto api = router->group("/api", {recorder("csrf")});
  api.use(recorder("audit"));
  auto session = api.group("", {recorder("session")});
  auto admin = session.group("/admin", {recorder("role")});
  const auto handler = [&trace](Context& ctx) -> Result<void> {
    trace.push_back("handler");
    ctx.json(200, nlohmann::json::object());
    return {};
  };
  admin.del("/accounts/:id", {recorder("fresh")}, handler);
  // Aborting without next() ends the way inwards: the handler does not run, but the after parts of
  // the middleware already entered still do, from role out to allow.
  admin.del("/refused/:id", {[&trace](Context& ctx) {
              trace.push_back("fresh refuses");
              ctx.abortWithError(403, "reauth_required");
            }},
            handler);

  ASSERT_EQ(serve("DELETE", "/api/admin/accounts/a1").status, 200);
  EXPECT_EQ(trace,
            (std::vector<std::string>{"allow>", "headers>", "csrf>", "audit>", "session>", "role>", "fresh>", "handler",
                                      "<fresh", "<role", "<session", "<audit", "<csrf", "<headers", "<allow"}));

  trace.clear();
  Response refused = serve("DELETE", "/api/admin/refused/a1");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(nlohmann::json::parse(bodyOf(refused)), (nlohmann::json{{"error", "reauth_required"}}));
  EXPECT_EQ(trace,
            (std::vector<std::string>{"allow>", "headers>", "csrf>", "audit>", "session>", "role>", "fresh refuses",
                                      "<role", "<session", "<audit", "<csrf", "<headers", "<allow"}));
}

TEST_F(RouterTest, MiddlewareAfterPartSeesFinalStatusPatternAndValues) {
  struct Seen {
    int status = 0;
    std::string pattern;
    std::string user;
    std::string details;
  } seen;
  auto api = router->group("/api", {[&seen](Context& ctx) {
                             ctx.next();
                             // Read after next(), when the returned conflict has already become
                             // status 409. The values are copied into strings because they are
                             // examined after the context is gone.
                             seen = {ctx.status(), ctx.routePattern(), std::string(ctx.text(ctxkey::userId)),
                                     std::string(ctx.text(ctxkey::auditDetails))};
                           }});
  // This middleware neither calls next() nor aborts, and the chain still goes on to the handler;
  // next() is needed only where something must happen afterwards.
  auto session = api.group("", {[](Context& ctx) { ctx.set(ctxkey::userId, "u-1"); }});
  session.post("/accounts/:id/suspend", [](Context& ctx) -> Result<void> {
    ctx.set(ctxkey::auditDetails, "reason=abuse");
    return conflict("already suspended");
  });
  serve("POST", "/api/accounts/a1/suspend");
  EXPECT_EQ(seen.status, 409);
  EXPECT_EQ(seen.pattern, "/api/accounts/:id/suspend");
  EXPECT_EQ(seen.user, "u-1");
  EXPECT_EQ(seen.details, "reason=abuse");
}

TEST_F(RouterTest, AbortInGlobalSlotStopsRoutesAndFallback) {
  RouterOptions options;
  options.ipAllowList = [](Context& ctx) { ctx.abortWithStatus(403); };
  bool ran = false;
  build(std::move(options));
  router->root().get("/api/health", [&ran](Context& ctx) {
    ran = true;
    return healthHandler(ctx);
  });
  // A registered route, a page and an unknown API path: the abort comes before both the route
  // handler and the fallback. Each request is still logged, which gives the three lines.
  for (const char* target : {"/api/health", "/", "/api/unknown"}) {
    SCOPED_TRACE(target);
    Response response = serve("GET", target);
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(bodyOf(response), "");
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(requestLog.size(), 3U);
}

TEST_F(RouterTest, RecoveryAnswersEmpty500AndTheProcessGoesOn) {
  auto api = router->group("/api");
  // The answer begun before the throw must vanish: the 200, the JSON body and its Content-Type
  // give way to an empty 500. The exception's message goes to the recovery log, not to the client.
  api.post("/boom/:id", [](Context& ctx) -> Result<void> {
    ctx.json(200, {{"partial", true}});
    throw std::runtime_error("database handle vanished");
  });
  // An int is not a std::exception, so a recovery that caught only that type would let it escape.
  api.get("/odd", [](Context&) -> Result<void> { throw 42; });
  api.get("/fine", answer("fine"));

  Response response = serve("POST", "/api/boom/7");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(bodyOf(response), "");
  EXPECT_FALSE(response.headers.has("Content-Type"));
  ASSERT_EQ(recoveryLog.size(), 1U);
  EXPECT_NE(recoveryLog[0].find("database handle vanished"), std::string::npos);
  EXPECT_NE(recoveryLog[0].find("/api/boom/:id"), std::string::npos);

  EXPECT_EQ(serve("GET", "/api/odd").status, 500);
  EXPECT_EQ(recoveryLog.size(), 2U);
  EXPECT_EQ(serve("GET", "/api/fine").status, 200);
  // The logger stands outside the recovery, so the failed request is logged with its 500.
  ASSERT_EQ(requestLog.size(), 3U);
  EXPECT_NE(requestLog[0].find("| 500 |"), std::string::npos);
}

TEST_F(RouterTest, RequestLogLineNamesStatusClientMethodAndTarget) {
  router->root().get("/api/health", healthHandler);
  Request request = makeRequest("GET", "/api/health?probe=1");
  request.peerAddress = "198.51.100.7";
  serve(request);
  ASSERT_EQ(requestLog.size(), 1U);
  const std::string& line = requestLog[0];
  for (const char* part : {"| 200 |", "198.51.100.7", "GET", "/api/health?probe=1"}) {
    EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
  }

  // Client text cannot add a line of its own to the log.
  serve(makeRequest("GET", "/x\nforged 200 line"));
  ASSERT_EQ(requestLog.size(), 2U);
  EXPECT_EQ(requestLog[1].find('\n'), std::string::npos);
}

TEST_F(RouterTest, ClientAddressFollowsTrustedProxies) {
  std::string seen;
  const auto capture = [&seen](Context& ctx) -> Result<void> {
    seen = ctx.clientIp();
    return {};
  };
  router->root().get("/api/ip", capture);
  Request request = makeRequest("GET", "/api/ip");
  request.peerAddress = "10.0.0.5";
  request.headers.add("X-Forwarded-For", "203.0.113.9");
  serve(request);
  // No trusted proxy is configured, so the forwarded header is ignored; otherwise a client could
  // choose its own address.
  EXPECT_EQ(seen, "10.0.0.5");

  RouterOptions options;
  options.trustedProxies = {"10.0.0.0/8"};
  build(std::move(options));
  router->root().get("/api/ip", capture);
  serve(request);
  EXPECT_EQ(seen, "203.0.113.9");
}

TEST_F(RouterTest, BodyLimitComesFromTheMatchedRoute) {
  auto api = router->group("/api");
  api.post("/json", answer("json"));
  // The value 512ULL << 20 is 536870912 bytes, or 512 MiB. The override belongs to this one route;
  // an empty optional lifts the limit entirely, while a route that sets nothing keeps the default.
  api.post("/upload", answer("upload")).maxBody(512ULL << 20);
  api.post("/unbounded", answer("stream")).maxBody(std::nullopt);
  EXPECT_EQ(router->bodyLimit(makeRequest("POST", "/api/json")), kDefaultRouteBodyLimit);
  EXPECT_EQ(router->bodyLimit(makeRequest("POST", "/api/upload?path=x")), 512ULL << 20);
  EXPECT_EQ(router->bodyLimit(makeRequest("POST", "/api/unbounded")), std::nullopt);
  // The slash keeps this path from matching the upload route, so the fallback limit applies, even
  // though serving the request would give a redirect.
  EXPECT_EQ(router->bodyLimit(makeRequest("POST", "/api/upload/")), kDefaultFallbackBodyLimit);
  EXPECT_EQ(router->bodyLimit(makeRequest("POST", "/login")), kDefaultFallbackBodyLimit);
}

TEST_F(RouterTest, GroupPathItselfIsARoute) {
  auto files = router->group("/api/admin").group("/files");
  // An empty path registers the group's own path, with no slash added; the query is left out when
  // matching.
  files.get("", answer("list"));
  files.del("", answer("delete"));
  files.del("/delete", answer("delete"));
  auto body = nlohmann::json::parse(bodyOf(serve("GET", "/api/admin/files?path=/")));
  EXPECT_EQ(body["pattern"], "/api/admin/files");
  EXPECT_EQ(serve("DELETE", "/api/admin/files").status, 200);
  EXPECT_EQ(serve("DELETE", "/api/admin/files/delete").status, 200);
}

TEST_F(RouterTest, RegistrationMistakesAreRefused) {
  router->root().get("/api/x/:id", answer("x"));
  // Parameter names do not tell routes apart: both patterns match the same paths, so the second
  // registration throws. A handler without a callable is also refused here rather than when a
  // request arrives.
  EXPECT_THROW(router->root().get("/api/x/:other", answer("again")), std::invalid_argument);
  EXPECT_THROW(router->root().get("/api/y", RouteHandler()), std::invalid_argument);
}

// A handler's returned error is answered in one place: its kind chooses the status, its
// sentence is the whole body, and the middleware around the route sees that status.
TEST_F(RouterTest, ReturnedErrorsAnswerTheirKindsStatusAndSentence) {
  struct Case {
    ErrorKind kind;
    int status;
  };
  // The status also serves as the path suffix and the end of the sentence, so a request that
  // reached another case's route would show in the body.
  const Case cases[] = {
      {ErrorKind::BadInput, 400}, {ErrorKind::Unauthorized, 401}, {ErrorKind::Forbidden, 403},
      {ErrorKind::NotFound, 404}, {ErrorKind::Conflict, 409},     {ErrorKind::TooMany, 429},
      {ErrorKind::Internal, 500}, {ErrorKind::Remote, 502},       {ErrorKind::Quota, 507},
  };
  int seenStatus = 0;
  auto api = router->group("/api", {[&seenStatus](Context& ctx) {
                             ctx.next();
                             seenStatus = ctx.status();
                           }});
  for (const Case& c : cases) {
    const std::string path = "/kind/" + std::to_string(c.status);
    api.get(path, [&c](Context& ctx) -> Result<void> {
      ctx.json(200, {{"partial", true}});  // an answer begun before the failure is replaced
      return fail(c.kind, "sentence for " + std::to_string(c.status));
    });
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Response response = serve("GET", "/api/kind/" + std::to_string(c.status));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(nlohmann::json::parse(bodyOf(response)),
              (nlohmann::json{{"error", "sentence for " + std::to_string(c.status)}}));
    EXPECT_EQ(seenStatus, c.status);
  }
}

TEST_F(RouterTest, FallbackCanBeReplacedAndHasNoPattern) {
  // Starts as a non-empty text so that the empty pattern at the end proves the fallback ran and
  // set it.
  std::string pattern = "unset";
  router->setFallback([&pattern](Context& ctx) {
    pattern = ctx.routePattern();
    ctx.error(418, "custom");
  });
  EXPECT_EQ(serve("GET", "/anything").status, 418);
  EXPECT_EQ(pattern, "");
}

TEST(RouterCreate, RefusesBadTreesAndOrigins) {
  EmbeddedTree empty("web/out");
  RouterOptions options;
  options.tree = &empty;
  EXPECT_FALSE(Router::create(options));

  EmbeddedTree noIndex("web/out");
  noIndex.add("login/index.html", "x");
  options.tree = &noIndex;
  EXPECT_FALSE(Router::create(options));

  // A good tree is restored so that only the origin, which lacks its scheme, can cause the
  // refusal.
  options.tree = &pageTree();
  options.frontendUrl = "panel.example.com";
  auto refused = Router::create(options);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("http://"), std::string::npos);

  options.frontendUrl = "https://panel.example.com";
  EXPECT_TRUE(Router::create(options));
}

TEST(RouterCreate, WorksWithTheEmbeddedInterface) {
  auto router = Router::create({});
  ASSERT_TRUE(router) << router.error().message();
}

TEST(ContextValues, TypedValuesDoNotCrossTypes) {
  Request request = makeRequest("GET", "/");
  Response response;
  Context ctx(request, response, "192.0.2.1");
  const auto until = Context::Clock::now();
  ctx.set(ctxkey::userId, "u1");
  ctx.set(ctxkey::totpEnabled, true);
  ctx.set("count", std::int64_t{7});
  ctx.set(ctxkey::elevatedUntil, until);

  EXPECT_EQ(ctx.getText(ctxkey::userId), "u1");
  EXPECT_EQ(ctx.getBool(ctxkey::totpEnabled), true);
  EXPECT_EQ(ctx.getInt("count"), 7);
  EXPECT_EQ(ctx.getTime(ctxkey::elevatedUntil), until);
  // A value is returned only through the getter of the type it was stored as; text is not
  // converted to a number, nor a bool to text, and the mismatch gives nullopt. For a missing key
  // text() answers an empty string instead, so has() is asked as well to see that the key is
  // absent.
  EXPECT_EQ(ctx.getInt(ctxkey::userId), std::nullopt);
  EXPECT_EQ(ctx.getText(ctxkey::totpEnabled), std::nullopt);
  EXPECT_EQ(ctx.text(ctxkey::impersonatorId), "");
  EXPECT_FALSE(ctx.has(ctxkey::impersonatorId));
  ctx.erase(ctxkey::userId);
  EXPECT_FALSE(ctx.has(ctxkey::userId));
}

TEST(ContextAnswers, FailUsesTheStatusOfTheErrorKind) {
  Request request = makeRequest("GET", "/");
  Response response;
  Context ctx(request, response, "192.0.2.1");
  ctx.fail(Error(ErrorKind::Conflict, "Domain already exists"));
  EXPECT_EQ(ctx.status(), 409);
  EXPECT_EQ(nlohmann::json::parse(bodyOf(response)), (nlohmann::json{{"error", "Domain already exists"}}));
  // Writing an error does not stop the chain by itself; the abort calls used in the tests above do
  // that.
  EXPECT_FALSE(ctx.aborted());

  // Invalid UTF-8 in a message is replaced, never thrown.
  ctx.error(400, std::string("bad \xff byte"));
  EXPECT_EQ(ctx.status(), 400);
  EXPECT_NE(bodyOf(response).find("bad "), std::string::npos);
}

}  // namespace
}  // namespace korvel::http
