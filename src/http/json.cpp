/*
 * Turns a request body into a parsed JSON object and hands out its members with their types
 * checked. bindJson() reads the body up to the limit and passes the text to parse(), which refuses
 * syntax errors, excess depth and anything but an object. The typed getters go through member(),
 * so absent, null and required are settled in one place, and then check the type themselves
 * without converting strings. The optional getters ask has() first, to keep "not sent" apart from
 * a zero value.
 */
#include "http/json.h"

#include <limits>

namespace korvel::http {

namespace {

// Deeper nesting than any request of ours needs; refusing it keeps a hostile body from
// costing more than its size.
constexpr int kMaxDepth = 128;

// Thrown from the parser callback. It is not a json exception, so parse() can answer it with its
// own sentence.
struct TooDeep {};

std::unexpected<Error> wrongType(std::string_view key, std::string_view what) {
  return badInput(std::string(key) + " must be " + std::string(what));
}

// "[json.exception.parse_error.101] parse error at line 1, column 2: ..." without the tag.
std::string parseErrorText(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  // The tag is cut only when its closing "] " is found; any other text is passed on whole.
  if (text.starts_with('[')) {
    const std::size_t close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

}  // namespace

Result<JsonInput> JsonInput::parse(std::string_view text) {
  // Checked before parsing, so that a blank body gets a plain sentence instead of a parser
  // message.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return badInput("request body is empty");
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      // Returning false would merely drop the value and let the parser go on; throwing ends the
      // work at once.
      if (depth > kMaxDepth) throw TooDeep{};
      return true;
    });
  } catch (const nlohmann::json::exception& e) {
    // A parse error, or a number beyond a double's range (an out_of_range error): bad input both.
    return badInput("request body is not valid JSON: " + parseErrorText(e));
  } catch (const TooDeep&) {
    return badInput("request body is nested too deeply");
  }
  if (!value.is_object()) return badInput("request body must be a JSON object");
  return JsonInput(std::move(value));
}

bool JsonInput::has(std::string_view key) const {
  auto it = value_.find(key);
  return it != value_.end() && !it->is_null();
}

// The pointer leads into value_ and is good only as long as this object lives.
Result<const nlohmann::json*> JsonInput::member(std::string_view key, Need need) const {
  auto it = value_.find(key);
  const nlohmann::json* found = it == value_.end() || it->is_null() ? nullptr : &*it;
  // The empty string counts as missing before any type check: a required integer sent as "" is
  // reported as required, not as the wrong type. An empty list or object passes as present.
  const bool empty = found == nullptr || (found->is_string() && found->get_ref<const std::string&>().empty());
  if (need == Required && empty) return badInput(std::string(key) + " is required");
  return found;
}

Result<std::string> JsonInput::text(std::string_view key, Need need) const {
  const nlohmann::json* found = TRY(member(key, need));
  if (found == nullptr) return std::string();
  if (!found->is_string()) return wrongType(key, "a string");
  return found->get<std::string>();
}

Result<std::int64_t> JsonInput::integer(std::string_view key, Need need) const {
  const nlohmann::json* found = TRY(member(key, need));
  if (found == nullptr) return std::int64_t{0};
  // The parser stores non-negative integers as unsigned, so the upper bound is tested before the
  // cast: 9223372036854775808 would otherwise turn negative. Negative integers take the signed
  // path below; 5.0 is a float and is refused there.
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return badInput(std::string(key) + " is out of range");
    }
    return static_cast<std::int64_t>(value);
  }
  if (!found->is_number_integer()) return wrongType(key, "an integer");
  return found->get<std::int64_t>();
}

Result<bool> JsonInput::boolean(std::string_view key, Need need) const {
  const nlohmann::json* found = TRY(member(key, need));
  if (found == nullptr) return false;
  if (!found->is_boolean()) return wrongType(key, "true or false");
  return found->get<bool>();
}

Result<double> JsonInput::number(std::string_view key, Need need) const {
  const nlohmann::json* found = TRY(member(key, need));
  if (found == nullptr) return 0.0;
  // Integers pass too and are converted: 3 reads as 3.0.
  if (!found->is_number()) return wrongType(key, "a number");
  return found->get<double>();
}

Result<std::vector<std::string>> JsonInput::textList(std::string_view key, Need need) const {
  const nlohmann::json* found = TRY(member(key, need));
  std::vector<std::string> out;
  if (found == nullptr) return out;
  if (!found->is_array()) return wrongType(key, "a list of strings");
  out.reserve(found->size());
  for (const auto& item : *found) {
    // One item of another type fails the whole list; no partial list is returned.
    if (!item.is_string()) return wrongType(key, "a list of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<JsonInput> JsonInput::object(std::string_view key, Need need) const {
  const nlohmann::json* found = TRY(member(key, need));
  if (found == nullptr) return JsonInput(nlohmann::json::object());
  if (!found->is_object()) return wrongType(key, "an object");
  // Copies the member, so the result does not depend on this object's lifetime.
  return JsonInput(*found);
}

Result<std::optional<std::string>> JsonInput::optionalText(std::string_view key) const {
  // A member sent as "" is present and gives an empty string, not nullopt; one of another type is
  // still an error.
  if (!has(key)) return std::optional<std::string>();
  return TRY(text(key));
}

Result<std::optional<std::int64_t>> JsonInput::optionalInteger(std::string_view key) const {
  if (!has(key)) return std::optional<std::int64_t>();
  return TRY(integer(key));
}

Result<std::optional<bool>> JsonInput::optionalBoolean(std::string_view key) const {
  if (!has(key)) return std::optional<bool>();
  return TRY(boolean(key));
}

Result<JsonInput> bindJson(const Request& request, std::uint64_t limit) {
  const std::string text = TRY(request.body.readAll(limit));
  // The parsed value owns its strings, so the local text may go when this returns.
  return JsonInput::parse(text);
}

Result<JsonInput> bindJson(const Context& ctx, std::uint64_t limit) { return bindJson(ctx.request(), limit); }

}  // namespace korvel::http
