#include "http/cors.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "http/router.h"

namespace korvel::http {
namespace {

struct Outcome {
  int status = 0;
  bool reachedHandler = false;
  Headers headers;
  std::string body;
};

class CorsTest : public ::testing::Test {
 protected:
  Outcome run(std::string_view allowed, std::string method, std::string path, std::optional<std::string> origin) {
    EmbeddedTree tree("web/out");
    tree.add("index.html", "<html></html>");
    RouterOptions options;
    options.tree = &tree;
    options.frontendUrl = std::string(allowed);
    options.requestLog = [](std::string_view) {};
    auto router = Router::create(std::move(options));
    EXPECT_TRUE(router);
    Outcome outcome;
    for (const char* m : {"GET", "POST", "OPTIONS"}) {
      (*router)->root().handle(m, "/api/things", [&outcome](Context& ctx) -> Result<void> {
        outcome.reachedHandler = true;
        ctx.json(200, nlohmann::json::object());
        return {};
      });
    }
    Request request;
    request.method = std::move(method);
    request.path = request.rawPath = request.target = std::move(path);
    request.peerAddress = "192.0.2.1";
    request.headers.add("Host", "panel.example.com:1999");
    if (origin) request.headers.add("Origin", *origin);
    Response response;
    (*router)->serve(request, response);
    outcome.status = response.status;
    outcome.headers = response.headers;
    if (const auto* text = std::get_if<std::string>(&response.body)) outcome.body = *text;
    return outcome;
  }
};

constexpr std::string_view kFront = "https://App.Example.com";

TEST_F(CorsTest, AllowedOriginGetsCredentialedHeaders) {
  Outcome outcome = run(kFront, "POST", "/api/things", "https://app.example.com");
  EXPECT_EQ(outcome.status, 200);
  EXPECT_TRUE(outcome.reachedHandler);
  EXPECT_EQ(outcome.headers.get("Access-Control-Allow-Origin"), "https://app.example.com");
  EXPECT_EQ(outcome.headers.get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(outcome.headers.get("Vary"), "Origin");
  EXPECT_FALSE(outcome.headers.has("Access-Control-Allow-Methods"));
  EXPECT_FALSE(outcome.headers.has("Access-Control-Expose-Headers"));
}

TEST_F(CorsTest, PreflightFromAllowedOriginIsAnswered204AtOnce) {
  Outcome outcome = run(kFront, "OPTIONS", "/api/things", "https://app.example.com");
  EXPECT_EQ(outcome.status, 204);
  EXPECT_FALSE(outcome.reachedHandler);
  EXPECT_EQ(outcome.body, "");
  EXPECT_EQ(outcome.headers.get("Access-Control-Allow-Origin"), "https://app.example.com");
  EXPECT_EQ(outcome.headers.get("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS");
  EXPECT_EQ(outcome.headers.get("Access-Control-Allow-Headers"), "Origin,Content-Type,X-Requested-With");
  EXPECT_EQ(outcome.headers.get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(outcome.headers.get("Access-Control-Max-Age"), "3600");
  EXPECT_EQ(outcome.headers.get("Vary"), "Origin");
}

TEST_F(CorsTest, ThirdOriginsAreRefusedWithAnEmptyBodyEvenForPages) {
  struct Case {
    const char* method;
    const char* path;
    const char* origin;
  };
  const Case cases[] = {
      {"GET", "/api/things", "https://evil.example"},
      {"GET", "/login", "https://evil.example"},
      {"OPTIONS", "/api/things", "https://evil.example"},
      // The configured value is lower-cased; the request's origin is compared as sent.
      {"GET", "/api/things", "https://App.Example.com"},
      {"GET", "/api/things", "http://app.example.com"},
      {"GET", "/api/things", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.origin);
    Outcome outcome = run(kFront, c.method, c.path, std::string(c.origin));
    EXPECT_EQ(outcome.status, 403);
    EXPECT_EQ(outcome.body, "");
    EXPECT_FALSE(outcome.reachedHandler);
    EXPECT_FALSE(outcome.headers.has("Access-Control-Allow-Origin"));
  }
}

TEST_F(CorsTest, NoOriginOrThePanelsOwnOriginPassesUntouched) {
  for (std::optional<std::string> origin : {std::optional<std::string>(), std::optional<std::string>(""),
                                            std::optional<std::string>("https://panel.example.com:1999"),
                                            std::optional<std::string>("http://panel.example.com:1999")}) {
    SCOPED_TRACE(origin.value_or("<none>"));
    Outcome outcome = run(kFront, "POST", "/api/things", origin);
    EXPECT_EQ(outcome.status, 200);
    EXPECT_TRUE(outcome.reachedHandler);
    EXPECT_FALSE(outcome.headers.has("Access-Control-Allow-Origin"));
    EXPECT_FALSE(outcome.headers.has("Vary"));
  }
}

TEST_F(CorsTest, WithoutAFrontEndOriginNothingIsAddedOrRefused) {
  Outcome outcome = run("", "POST", "/api/things", "https://evil.example");
  EXPECT_EQ(outcome.status, 200);
  EXPECT_TRUE(outcome.reachedHandler);
  for (const auto& [name, value] : outcome.headers) EXPECT_FALSE(name.starts_with("Access-Control")) << name;
}

TEST(CorsBuild, OriginNeedsAnHttpSchemeOrWildcard) {
  for (const char* bad : {"app.example.com", "ftp://app.example.com", "HTTPS://app.example.com", "//app.example.com"}) {
    SCOPED_TRACE(bad);
    auto cors = corsMiddleware(bad);
    ASSERT_FALSE(cors);
    EXPECT_EQ(cors.error().kind(), ErrorKind::BadInput);
  }
  for (const char* good : {"http://localhost:3000", "https://app.example.com", "*"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(corsMiddleware(good));
  }
}

TEST_F(CorsTest, WildcardAdmitsEveryOriginWithoutNamingIt) {
  Outcome outcome = run("*", "GET", "/api/things", "https://anything.example");
  EXPECT_EQ(outcome.status, 200);
  EXPECT_EQ(outcome.headers.get("Access-Control-Allow-Origin"), "*");
}

}  // namespace
}  // namespace korvel::http
