// The JSON binder handlers read request bodies with: parse, then typed members, nested objects
// and lists, required and optional.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/json.h"

namespace {

void readMembers(const korvel::http::JsonInput& in, int depth) {
  using korvel::http::Optional;
  using korvel::http::Required;
  for (std::string_view key : {"name", "a", "b", "list", "n", ""}) {
    (void)in.has(key);
    (void)in.text(key, Required);
    (void)in.text(key, Optional);
    (void)in.integer(key);
    (void)in.boolean(key);
    (void)in.number(key);
    (void)in.textList(key);
    (void)in.optionalText(key);
    (void)in.optionalInteger(key);
    (void)in.optionalBoolean(key);
    if (depth < 3) {
      if (auto nested = in.object(key)) readMembers(*nested, depth + 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = korvel::http::JsonInput::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (in) readMembers(*in, 0);
  return 0;
}
