#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "http/message.h"
#include "support/temp_dir.h"

namespace korvel::http {
namespace {

TEST(HeadersTest, NamesIgnoreCaseAndKeepOrder) {
  Headers headers;
  headers.add("Set-Cookie", "a=1");
  headers.add("content-type", "text/plain");
  headers.add("SET-COOKIE", "b=2");
  EXPECT_EQ(headers.get("Content-Type"), "text/plain");
  EXPECT_EQ(headers.getAll("set-cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  EXPECT_FALSE(headers.get("X-Absent"));

  headers.set("Set-Cookie", "c=3");
  EXPECT_EQ(headers.getAll("Set-Cookie"), (std::vector<std::string_view>{"c=3"}));
  EXPECT_EQ(headers.begin()->first, "Set-Cookie") << "set keeps the place of the first field";

  headers.remove("CONTENT-TYPE");
  EXPECT_FALSE(headers.has("Content-Type"));
  EXPECT_EQ(headers.size(), 1u);
}

TEST(RequestTest, QueryParameters) {
  Request request;
  request.rawQuery = "a=1&b=x+y%20z&a=2&empty=&flag&enc%3Dkey=v&pct=100%&bad=%zz";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"a", "1"},       {"b", "x y z"},  {"empty", ""},  {"flag", ""},
      {"enc=key", "v"}, {"pct", "100%"}, {"bad", "%zz"}, {"missing", std::nullopt},
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(request.query(key), expected) << key;
}

TEST(RequestTest, CookiesAndHost) {
  Request request;
  request.headers.add("Cookie", "theme=dark; korvel_session=abc123");
  request.headers.add("Cookie", "quoted=\"v w\";broken; other = x ");
  EXPECT_EQ(request.cookie("korvel_session"), "abc123");
  EXPECT_EQ(request.cookie("theme"), "dark");
  EXPECT_EQ(request.cookie("quoted"), "v w");
  EXPECT_EQ(request.cookie("other"), "x");
  EXPECT_FALSE(request.cookie("broken"));
  EXPECT_FALSE(request.cookie("korvel"));

  EXPECT_EQ(request.host(), "");
  request.headers.add("Host", " \tpanel.example:1999 ");
  EXPECT_EQ(request.host(), "panel.example:1999");
}

TEST(PercentDecodeTest, PathsAreDecodedStrictly) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"/a%20b", "/a b"},     {"/a+b", "/a+b"},        {"/%2F%2e", "//."}, {"/x%", std::nullopt},
      {"/x%4", std::nullopt}, {"/x%g0", std::nullopt}, {"", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(percentDecode(input), expected) << input;
}

class RequestBodyTest : public ::testing::Test {
 protected:
  std::filesystem::path writeFile(const std::string& content) {
    auto path = dir_.path() / "spool";
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  static std::string readThrough(const RequestBody& body, std::size_t step) {
    auto reader = body.reader();
    EXPECT_TRUE(reader);
    std::string out;
    std::vector<char> buffer(step);
    for (;;) {
      auto got = reader->read(buffer);
      EXPECT_TRUE(got);
      if (!got || *got == 0) return out;
      out.append(buffer.data(), *got);
    }
  }

  testing::TempDir dir_{"korvel-body-test-"};
};

TEST_F(RequestBodyTest, MemoryAndFileBodiesReadTheSame) {
  const std::string content = "0123456789abcdefghij";
  RequestBody memory = RequestBody::fromMemory(content);
  RequestBody file = RequestBody::fromFile(writeFile(content), content.size());
  for (const RequestBody* body : {&memory, &file}) {
    EXPECT_EQ(body->size(), content.size());
    EXPECT_EQ(readThrough(*body, 3), content);
    EXPECT_EQ(readThrough(*body, 1000), content);
    EXPECT_EQ(body->readAll(content.size()).value_or("<error>"), content);
    auto tooSmall = body->readAll(content.size() - 1);
    ASSERT_FALSE(tooSmall);
    EXPECT_EQ(tooSmall.error().kind(), ErrorKind::BadInput);
    EXPECT_EQ(tooSmall.error().message(), "request body too large");
  }
  EXPECT_TRUE(memory.inMemory());
  EXPECT_FALSE(file.inMemory());
  EXPECT_TRUE(RequestBody().empty());
}

TEST_F(RequestBodyTest, SpoolFileGoesWithTheLastCopy) {
  auto path = writeFile("spooled");
  std::optional<RequestBody> first = RequestBody::fromFile(path, 7);
  std::optional<RequestBody> copy = *first;
  first.reset();
  EXPECT_TRUE(std::filesystem::exists(path));
  {
    // An open reader keeps reading even after the file's name is gone.
    auto reader = copy->reader();
    ASSERT_TRUE(reader);
    copy.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
    char buffer[16];
    auto got = reader->read(buffer);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(buffer, *got), "spooled");
  }
}

TEST(ResponseTest, SettersAndErrors) {
  Response response;
  response.setJsonText(201, R"({"id":"x"})");
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.headers.get("Content-Type"), "application/json; charset=utf-8");

  response.setError(Error(ErrorKind::Conflict, "name \"taken\"\xff"));
  EXPECT_EQ(response.status, 409);
  auto json = nlohmann::json::parse(std::get<std::string>(response.body));
  EXPECT_EQ(json["error"], "name \"taken\"\xEF\xBF\xBD") << "invalid UTF-8 is replaced, not thrown";

  response.setEmpty(204);
  EXPECT_EQ(response.status, 204);
  EXPECT_TRUE(std::get<std::string>(response.body).empty());
  EXPECT_FALSE(response.headers.has("Content-Type"));
}

TEST(StatusForTest, EveryKindHasItsStatus) {
  const std::pair<ErrorKind, int> cases[] = {
      {ErrorKind::BadInput, 400}, {ErrorKind::Unauthorized, 401}, {ErrorKind::Forbidden, 403},
      {ErrorKind::NotFound, 404}, {ErrorKind::Conflict, 409},     {ErrorKind::TooMany, 429},
      {ErrorKind::Internal, 500}, {ErrorKind::Remote, 502},       {ErrorKind::Quota, 507},
  };
  for (const auto& [kind, status] : cases) EXPECT_EQ(statusFor(kind), status);
}

}  // namespace
}  // namespace korvel::http
