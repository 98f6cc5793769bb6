/*
 * Sends requests through a router built over small in-memory file trees and checks the status,
 * headers and body that come back. The fixture's serve builds a new router for each request, so
 * the only thing its tests share is the constant sample tree. Page lookup, byte ranges and the
 * refusal of API paths are checked that way, while StaticSite and the content type functions are
 * also called directly. The last test walks the real embedded interface and picks a page and a
 * script to request from it.
 */
#include "http/static_files.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "http/router.h"
#include "support/requests.h"

namespace korvel::http {
namespace {

using testing::bodyOf;
using testing::makeRequest;

constexpr std::string_view kRoot = "<!doctype html><title>root</title>";
constexpr std::string_view kAccounts = "<!doctype html><title>accounts</title>";
constexpr std::string_view kLogin = "<!doctype html><title>login</title>";
constexpr std::string_view kScript = "console.log('korvel');";

// Built on first use and kept until the process ends, so a response body that is a view of
// embedded bytes can still be read after serve has returned. The folders admin and empty
// deliberately have no index.html of their own.
const EmbeddedTree& sampleTree() {
  static const EmbeddedTree tree = [] {
    EmbeddedTree t("web/out");
    t.add("index.html", kRoot);
    t.add("admin/accounts/index.html", kAccounts);
    t.add("login/index.html", kLogin);
    t.add("assets/app.js", kScript);
    t.add("assets/logo.svg", "<svg/>");
    t.add("empty/nested/file.txt", "x");
    return t;
  }();
  return tree;
}

class StaticTest : public ::testing::Test {
 protected:
  // The router gets a pointer to the tree and is gone when this returns, but the response may
  // still view the tree's bytes. A test that passes its own tree must therefore keep it alive
  // while it reads the response.
  Response serve(Request request, const EmbeddedTree& tree = sampleTree()) {
    RouterOptions options;
    options.tree = &tree;
    // Request log lines are dropped here, which keeps them out of the test output.
    options.requestLog = [](std::string_view) {};
    auto router = Router::create(std::move(options));
    EXPECT_TRUE(router);
    Response response;
    (*router)->serve(request, response);
    return response;
  }
  Response serve(std::string method, std::string path) {
    return serve(makeRequest(std::move(method), std::move(path)));
  }
};

TEST_F(StaticTest, PagePathsResolveToTheirFileOrTheRootPage) {
  struct Case {
    const char* path;
    std::string_view body;
  };
  // A path finds its page with or without one trailing slash, or by the full index.html name.
  // Anything else gets the root page with status 200, not a 404. Dot segments and doubled slashes
  // are not tidied up first: "/admin/../login" gives the root page although "/login" exists, and
  // "/login//" fails where "/login/" would be a plain folder form.
  const Case cases[] = {
      {"/", kRoot},
      {"/index.html", kRoot},
      {"/admin/accounts", kAccounts},
      {"/admin/accounts/", kAccounts},
      {"/admin/accounts/index.html", kAccounts},
      {"/login", kLogin},
      {"/admin/../login", kRoot},
      {"/admin/./accounts", kRoot},
      {"//login", kRoot},
      {"/login//", kRoot},
      {"/admin", kRoot},  // a folder without an index
      {"/empty", kRoot},
      {"/no/such/page", kRoot},
      {"/assets/app.js", kScript},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Response response = serve("GET", c.path);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(bodyOf(response), c.body);
  }
}

// Without a date or an ETag a client has nothing to revalidate against, which is also why an
// If-Range header can't match in the range test below.
TEST_F(StaticTest, HtmlAnswersCarryTypeLengthAndNoCachingValidators) {
  Response response = serve("GET", "/admin/accounts/");
  EXPECT_EQ(response.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(response.headers.get("Content-Length"), std::to_string(kAccounts.size()));
  EXPECT_EQ(response.headers.get("Accept-Ranges"), "bytes");
  for (const char* name : {"Last-Modified", "ETag", "Cache-Control"}) EXPECT_FALSE(response.headers.has(name)) << name;
  // Embedded bytes are handed out without a copy.
  EXPECT_TRUE(std::holds_alternative<std::string_view>(response.body));
}

// HEAD must announce the length that GET would send, so Content-Length is the size of the page
// although the body is empty.
TEST_F(StaticTest, AnyMethodGetsThePageAndHeadGetsNoBody) {
  Response post = serve("POST", "/login");
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(bodyOf(post), kLogin);

  Response head = serve("HEAD", "/login");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(bodyOf(head), "");
  EXPECT_EQ(head.headers.get("Content-Length"), std::to_string(kLogin.size()));
  EXPECT_EQ(head.headers.get("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(StaticTest, RangeRequestsOnAScript) {
  const std::string size = std::to_string(kScript.size());
  struct Case {
    const char* range;
    int status;
    std::string body;
    std::string contentRange;
  };
  const Case cases[] = {
      {"bytes=0-6", 206, "console", "bytes 0-6/" + size},
      {"bytes=8-", 206, std::string(kScript.substr(8)), "bytes 8-" + std::to_string(kScript.size() - 1) + "/" + size},
      {"bytes=-3", 206, "');",
       "bytes " + std::to_string(kScript.size() - 3) + "-" + std::to_string(kScript.size() - 1) + "/" + size},
      {"bytes=0-100000", 206, std::string(kScript), "bytes 0-" + std::to_string(kScript.size() - 1) + "/" + size},
      {"bytes=0-1,4-5", 200, std::string(kScript), ""},
      {"bytes=", 200, std::string(kScript), ""},
      {"bytes=5000-", 416, "invalid range", "bytes */" + size},
      {"bytes=-0", 416, "invalid range", "bytes */" + size},
      {"bytes=5-1", 416, "invalid range", ""},
      {"bytes=x-y", 416, "invalid range", ""},
      {"items=0-1", 416, "invalid range", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Request request = makeRequest("GET", "/assets/app.js");
    request.headers.add("Range", c.range);
    Response response = serve(request);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(bodyOf(response), c.body);
    // A missing header reads as an empty string here, so the rows with an empty contentRange
    // demand that none was sent.
    EXPECT_EQ(response.headers.get("Content-Range").value_or(""), c.contentRange);
    // A 416 body is an error text and not the script, so the script's type and length don't apply
    // to it.
    if (c.status != 416) {
      EXPECT_EQ(response.headers.get("Content-Type"), "application/javascript; charset=utf-8");
      EXPECT_EQ(response.headers.get("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

// A partial answer is right only if the client's copy is still current. As that can't be
// confirmed, the range is ignored and all 22 bytes are sent.
TEST_F(StaticTest, IfRangeCannotMatchSoTheWholeFileIsSent) {
  Request request = makeRequest("GET", "/assets/app.js");
  request.headers.add("Range", "bytes=0-3");
  request.headers.add("If-Range", "\"some-etag\"");
  Response response = serve(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(bodyOf(response), kScript);
}

// Both ends of a range count, so 0-6 is 7 bytes: the length of the part, not of the file.
TEST_F(StaticTest, HeadWithRangeHasPartialHeadersOnly) {
  Request request = makeRequest("HEAD", "/assets/app.js");
  request.headers.add("Range", "bytes=0-6");
  Response response = serve(request);
  EXPECT_EQ(response.status, 206);
  EXPECT_EQ(bodyOf(response), "");
  EXPECT_EQ(response.headers.get("Content-Length"), "7");
}

// The tree really holds api/index.html, so the 404 shows that the lookup is skipped and not merely
// unsuccessful. The root page doesn't step in either. "/apixyz" is refused too, because the match
// is on the leading "/api" and not on a whole path segment.
TEST_F(StaticTest, ApiPathsNeverServeFiles) {
  EmbeddedTree tree("web/out");
  tree.add("index.html", kRoot);
  tree.add("api/index.html", "should never be served");
  for (const char* path : {"/api", "/api/", "/apixyz", "/api/index.html"}) {
    SCOPED_TRACE(path);
    Response response = serve(makeRequest("GET", path), tree);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(nlohmann::json::parse(bodyOf(response)), (nlohmann::json{{"error", "API endpoint not found"}}));
  }
}

// Calling serveFile directly bypasses the page lookup, so a missing name is a 404 and doesn't fall
// back to the root page. The name has no leading slash, like the keys of the tree.
TEST_F(StaticTest, MissingFileForDirectServingIs404) {
  auto site = StaticSite::create(sampleTree());
  ASSERT_TRUE(site);
  Request request = makeRequest("GET", "/x");
  Response response;
  Context ctx(request, response, "192.0.2.1");
  site->serveFile(ctx, "no/such.css");
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(nlohmann::json::parse(bodyOf(response)), (nlohmann::json{{"error", "File not found"}}));
}

// Paths without a page of their own are answered with the root page, so a tree without one is
// refused at creation, and the error names the file that is needed.
TEST(StaticSiteCreate, NeedsFilesAndARootIndex) {
  EmbeddedTree empty("web/out");
  EXPECT_FALSE(StaticSite::create(empty));
  EmbeddedTree noIndex("web/out");
  noIndex.add("login/index.html", "x");
  auto refused = StaticSite::create(noIndex);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("index.html"), std::string::npos);
}

// The extension is matched without regard to case and is looked for in the last path segment only:
// the dot in "dir.v2/README" belongs to the folder and gives no type.
TEST(ContentTypes, ExtensionTableWinsThenDetection) {
  struct Case {
    const char* name;
    const char* type;
  };
  const Case registered[] = {
      {"a.css", "text/css; charset=utf-8"},
      {"a.js", "application/javascript; charset=utf-8"},
      {"a.svg", "image/svg+xml"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.JPEG", "image/jpeg"},
      {"f.woff", "font/woff"},
      {"f.woff2", "font/woff2"},
      {"x/index.html", "text/html; charset=utf-8"},
      {"a.json", "application/json"},
  };
  for (const Case& c : registered) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(contentTypeByExtension(c.name), c.type);
  }
  EXPECT_EQ(contentTypeByExtension("README"), std::nullopt);
  EXPECT_EQ(contentTypeByExtension("dir.v2/README"), std::nullopt);
  EXPECT_EQ(contentTypeByExtension("a.unknownext"), std::nullopt);

  // In these rows the name field holds the start of a file's content, not a file name. Leading
  // blanks before the doctype are skipped.
  const Case sniffed[] = {
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\r\n\x1A\nrest", "image/png"},
      {"GIF89a....", "image/gif"},
      {"wOF2....", "font/woff2"},
      {"plain words\n", "text/plain; charset=utf-8"},
  };
  for (const Case& c : sniffed) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detectContentType(c.name), c.type);
  }
  EXPECT_EQ(detectContentType(std::string_view("\x01\x02\x03", 3)), "application/octet-stream");
}

TEST_F(StaticTest, UnknownExtensionIsDetectedFromContent) {
  EmbeddedTree tree("web/out");
  tree.add("index.html", kRoot);
  tree.add("robots", "User-agent: *\n");
  // The length is given because the first byte is zero: a view made from the bare literal would be
  // empty.
  tree.add("blob.bin2", std::string_view("\x00\x01\x02", 3));
  EXPECT_EQ(serve(makeRequest("GET", "/robots"), tree).headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(serve(makeRequest("GET", "/blob.bin2"), tree).headers.get("Content-Type"), "application/octet-stream");
}

// The built interface is replaced over time; these checks pick their files from it.
TEST_F(StaticTest, EmbeddedInterfaceServesItsPagesAndScripts) {
  const EmbeddedTree& tree = webTree();
  ASSERT_TRUE(tree.file("index.html"));
  EXPECT_EQ(serve(makeRequest("GET", "/"), tree).status, 200);
  EXPECT_EQ(bodyOf(serve(makeRequest("GET", "/"), tree)), *tree.file("index.html"));

  bool sawPage = false;
  bool sawScript = false;
  for (const auto& [path, bytes] : tree.files()) {
    if (!sawPage && path != "index.html" && path.ends_with("/index.html")) {
      // For "login/index.html", 16 characters less the 11 of "/index.html" leave "login", so the
      // forms asked for are "/login" and "/login/".
      const std::string folder = "/" + path.substr(0, path.size() - std::string_view("/index.html").size());
      for (const std::string& form : {folder, folder + "/"}) {
        SCOPED_TRACE(form);
        Response response = serve(makeRequest("GET", form), tree);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(bodyOf(response), bytes);
      }
      sawPage = true;
    }
    // The range below asks for two bytes, so a shorter script could not give the expected part.
    if (!sawScript && path.ends_with(".js") && bytes.size() >= 2) {
      Request request = makeRequest("GET", "/" + path);
      request.headers.add("Range", "bytes=0-1");
      Response response = serve(request, tree);
      EXPECT_EQ(response.status, 206);
      EXPECT_EQ(bodyOf(response), bytes.substr(0, 2));
      EXPECT_EQ(response.headers.get("Content-Type"), "application/javascript; charset=utf-8");
      sawScript = true;
    }
  }
  // Without these flags a tree that had no page or no script would pass with nothing checked.
  EXPECT_TRUE(sawPage);
  EXPECT_TRUE(sawScript);
}

}  // namespace
}  // namespace korvel::http
