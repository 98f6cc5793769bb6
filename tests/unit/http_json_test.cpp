#include "http/json.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel::http {
namespace {

Result<JsonInput> bindBody(std::string body, std::uint64_t limit = kJsonBodyLimit) {
  Request request;
  request.method = "POST";
  request.body = RequestBody::fromMemory(std::move(body));
  return bindJson(request, limit);
}

std::string nestedObjects(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(static_cast<std::size_t>(depth), '}');
  return text;
}

TEST(JsonBind, MalformedBodiesAreBadInputWithASentence) {
  struct Case {
    std::string body;
    const char* messageStart;
  };
  const Case cases[] = {
      {"", "request body is empty"},
      {"  \n", "request body is empty"},
      {"{\"name\": ", "request body is not valid JSON: "},
      {"{\"name\": \"a\"} trailing", "request body is not valid JSON: "},
      {"{'name': 'a'}", "request body is not valid JSON: "},
      {"{\"size\": 1e999}", "request body is not valid JSON: number overflow"},
      {"{\"a\": [-88888888888888e888888888]}", "request body is not valid JSON: number overflow"},
      {"[1, 2]", "request body must be a JSON object"},
      {"\"text\"", "request body must be a JSON object"},
      {"null", "request body must be a JSON object"},
      {std::string(100000, '[') + std::string(100000, ']'), "request body is nested too deeply"},
      {nestedObjects(200), "request body is nested too deeply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    auto in = bindBody(c.body);
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error().kind(), ErrorKind::BadInput);
    EXPECT_TRUE(in.error().message().starts_with(c.messageStart)) << in.error().message();
  }
  EXPECT_TRUE(bindBody(nestedObjects(100)));
  auto tooLarge = bindBody("{\"a\": \"" + std::string(2000, 'x') + "\"}", 1024);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().kind(), ErrorKind::BadInput);
}

// nlohmann reports a number beyond a double's range as an out-of-range exception rather than a
// parse error; it is still the client's bad input.
TEST(JsonBind, NumbersOutOfRangeAreBadInput) {
  for (const char* body : {R"({"a":1e309})", R"({"a":-1e309})", R"([1e999])", R"({"a":{"b":[0, 1e400]}})"}) {
    SCOPED_TRACE(body);
    Result<JsonInput> in = internal("not bound");
    EXPECT_NO_THROW(in = bindBody(body));
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error().kind(), ErrorKind::BadInput);
    EXPECT_TRUE(in.error().message().starts_with("request body is not valid JSON: ")) << in.error().message();
  }
  auto largest = bindBody(R"({"a":1.7976931348623157e308})");
  ASSERT_TRUE(largest) << largest.error().message();
}

TEST(JsonBind, RequiredMembersMustBePresentAndNotEmpty) {
  auto in = bindBody(R"({"name": "example.com", "empty": "", "nothing": null, "zero": 0, "off": false, "list": []})");
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->text("name", Required), "example.com");
  EXPECT_EQ(in->integer("zero", Required), 0);
  EXPECT_EQ(in->boolean("off", Required), false);
  EXPECT_TRUE(in->textList("list", Required));

  for (const char* key : {"empty", "nothing", "absent"}) {
    SCOPED_TRACE(key);
    auto value = in->text(key, Required);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message(), std::string(key) + " is required");
    EXPECT_EQ(value.error().kind(), ErrorKind::BadInput);
    EXPECT_EQ(in->text(key), "");  // optional: the zero value
  }
  EXPECT_FALSE(in->integer("nothing", Required));
  EXPECT_FALSE(in->boolean("absent", Required));
  EXPECT_FALSE(in->object("absent", Required));
}

TEST(JsonBind, WrongTypesAreErrors) {
  auto in = bindBody(
      R"({"s": 5, "i": "5", "f": 1.5, "whole": 2.0, "b": "true", "l": ["a", 1], "o": [], "big": 18446744073709551615})");
  ASSERT_TRUE(in) << in.error().message();
  struct Case {
    Result<void> outcome;
    const char* message;
  };
  const auto check = [](auto result) { return result ? Result<void>() : std::unexpected(result.error()); };
  const Case cases[] = {
      {check(in->text("s")), "s must be a string"},
      {check(in->integer("i")), "i must be an integer"},
      {check(in->integer("f")), "f must be an integer"},
      {check(in->integer("whole")), "whole must be an integer"},
      {check(in->integer("big")), "big is out of range"},
      {check(in->boolean("b")), "b must be true or false"},
      {check(in->textList("l")), "l must be a list of strings"},
      {check(in->textList("s")), "s must be a list of strings"},
      {check(in->object("o")), "o must be an object"},
      {check(in->number("b")), "b must be a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_FALSE(c.outcome);
    EXPECT_EQ(c.outcome.error().message(), c.message);
    EXPECT_EQ(c.outcome.error().kind(), ErrorKind::BadInput);
  }
  EXPECT_EQ(in->number("f"), 1.5);
}

TEST(JsonBind, OptionalReadersTellAbsentFromZero) {
  auto in = bindBody(R"({"maxDomains": 0, "label": "", "enabled": false, "gone": null,
                     "nested": {"port": 22}, "names": ["a", "b"], "neg": -5})");
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->optionalInteger("maxDomains").value(), std::optional<std::int64_t>(0));
  EXPECT_EQ(in->optionalInteger("missing").value(), std::optional<std::int64_t>());
  EXPECT_EQ(in->optionalText("label").value(), std::optional<std::string>(""));
  EXPECT_EQ(in->optionalText("gone").value(), std::optional<std::string>());
  EXPECT_EQ(in->optionalBoolean("enabled").value(), std::optional<bool>(false));
  EXPECT_FALSE(in->optionalText("maxDomains"));  // present but of the wrong type
  EXPECT_TRUE(in->has("label"));
  EXPECT_FALSE(in->has("gone"));
  EXPECT_EQ(in->integer("neg"), -5);

  auto nested = in->object("nested");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->integer("port", Required), 22);
  EXPECT_EQ(in->textList("names"), (std::vector<std::string>{"a", "b"}));
}

TEST(JsonBind, ReadsSpooledBodiesAndContexts) {
  Request request;
  request.body = RequestBody::fromMemory(R"({"username": "alice"})");
  Response response;
  Context ctx(request, response, "192.0.2.1");
  auto in = bindJson(ctx);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->text("username", Required), "alice");
}

}  // namespace
}  // namespace korvel::http
