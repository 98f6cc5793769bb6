// The one way handlers read JSON bodies: parse once, then take typed members with required-field
// checks. Every failure is a BadInput error with a sentence the client can act on.
//
//   auto in = TRY(bindJson(ctx));
//   std::string name = TRY(in.text("name", Required));
//   std::int64_t limit = TRY(in.integer("maxDomains"));
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "http/context.h"
#include "http/message.h"

namespace korvel::http {

inline constexpr std::uint64_t kJsonBodyLimit = 8ULL << 20;

// Whether a member must be there. A required member that is absent, null or the empty string
// is an error; an optional one in that state reads as the type's zero value.
enum class Need { Optional, Required };
inline constexpr Need Optional = Need::Optional;
inline constexpr Need Required = Need::Required;

// A JSON object from a request body, read member by member.
class JsonInput {
 public:
  // Parses text that must hold one JSON object.
  static Result<JsonInput> parse(std::string_view text);

  // Present and not null.
  bool has(std::string_view key) const;
  const nlohmann::json& raw() const { return value_; }

  Result<std::string> text(std::string_view key, Need need = Optional) const;
  Result<std::int64_t> integer(std::string_view key, Need need = Optional) const;
  Result<bool> boolean(std::string_view key, Need need = Optional) const;
  Result<double> number(std::string_view key, Need need = Optional) const;
  Result<std::vector<std::string>> textList(std::string_view key, Need need = Optional) const;
  // A nested object; optional and absent gives an empty object.
  Result<JsonInput> object(std::string_view key, Need need = Optional) const;

  // Absent or null gives nullopt, so updates can tell "not sent" from a zero value.
  Result<std::optional<std::string>> optionalText(std::string_view key) const;
  Result<std::optional<std::int64_t>> optionalInteger(std::string_view key) const;
  Result<std::optional<bool>> optionalBoolean(std::string_view key) const;

 private:
  explicit JsonInput(nlohmann::json value) : value_(std::move(value)) {}
  // The member, or nullptr when absent or null; an error when required and missing.
  Result<const nlohmann::json*> member(std::string_view key, Need need) const;

  nlohmann::json value_;
};

// Parses the request body (at most `limit` bytes) as a JSON object.
Result<JsonInput> bindJson(const Request& request, std::uint64_t limit = kJsonBodyLimit);
Result<JsonInput> bindJson(const Context& ctx, std::uint64_t limit = kJsonBodyLimit);

// The text members of a body in the order asked, for routes that answer every binding failure
// (not a JSON object, a member of another type, a required one missing or empty) with one
// sentence: that sentence as BadInput.
template <std::size_t N>
Result<std::array<std::string, N>> bindTexts(const Context& ctx,
                                             const std::array<std::pair<std::string_view, Need>, N>& keys,
                                             std::string_view whenBad, std::uint64_t limit = kJsonBodyLimit) {
  auto in = bindJson(ctx, limit);
  if (!in) return badInput(std::string(whenBad));
  std::array<std::string, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    auto value = in->text(keys[i].first, keys[i].second);
    if (!value) return badInput(std::string(whenBad));
    out[i] = std::move(*value);
  }
  return out;
}

}  // namespace korvel::http
