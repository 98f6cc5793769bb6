#include "http/middleware.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/embedded.h"
#include "http/router.h"

namespace korvel::http {
namespace {

// The request log line as the router writes it for one request.
std::string logLineFor(std::string method, std::string rawPath, std::string rawQuery) {
  static const EmbeddedTree tree = [] {
    EmbeddedTree t("web/out");
    t.add("index.html", "<!doctype html><title>root</title>");
    return t;
  }();
  std::vector<std::string> lines;
  RouterOptions options;
  options.tree = &tree;
  options.requestLog = [&](std::string_view line) { lines.emplace_back(line); };
  auto router = Router::create(std::move(options));
  EXPECT_TRUE(router);
  Request request;
  request.method = std::move(method);
  request.rawPath = std::move(rawPath);
  request.path = request.rawPath;
  request.rawQuery = std::move(rawQuery);
  request.target = request.rawPath;
  request.peerAddress = "192.0.2.10";
  Response response;
  (*router)->serve(request, response);
  return lines.size() == 1 ? lines.front() : "<" + std::to_string(lines.size()) + " lines>";
}

// Whatever the client puts in its request line, the log line carries no byte a terminal acts on.
TEST(RequestLog, ControlCharactersOfTheRequestAreEscaped) {
  struct Case {
    std::string method;
    std::string path;
    std::string query;
    std::string logged;  // the end of the line: method and target
  };
  const std::vector<Case> cases = {
      {"GET", "/caf\xC3\xA9", "", "GET     /caf\xC3\xA9"},
      {"GET", "/a\nforged line", "", "GET     /a\\x0aforged line"},
      {"GET", "/\x1b]0;title\x07", "", "GET     /\\x1b]0;title\\x07"},
      {"GET",
       "/\xC2\x9B"
       "2J",
       "", "GET     /\\xc2\\x9b2J"},
      {"GET", "/x",
       "q=\xC2\x9D"
       "8;;evil\xC2\x9C",
       "GET     /x?q=\\xc2\\x9d8;;evil\\xc2\\x9c"},
      {"G\xC2\x85T", "/", "", "G\\xc2\\x85T /"},
      {"GET", "/\x9B\xFF", "", "GET     /\\x9b\\xff"},
  };
  for (const Case& c : cases) {
    const std::string line = logLineFor(c.method, c.path, c.query);
    EXPECT_TRUE(line.ends_with(c.logged)) << line;
  }
}

}  // namespace
}  // namespace korvel::http
