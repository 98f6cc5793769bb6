// Base64 in its two spellings: the standard one with "=" fill (keys, data URLs, HTTP Basic
// credentials, sealed secrets) and the URL-safe one without fill (the recovery key, which is
// typed and pasted, so it carries neither "+", "/" nor "=").
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace korvel::text {

enum class Base64Form {
  Standard,  // "+" and "/", "=" fill to a multiple of four
  UrlSafe,   // "-" and "_", no fill
};

std::string encodeBase64(std::string_view bytes, Base64Form form = Base64Form::Standard);

// The inverse. The standard form skips line breaks and fails on anything else outside the
// alphabet or on a wrong fill. The URL-safe form takes no line break and no fill, and fails on
// a length no encoding has or on set bits after the last whole byte, so each byte string has
// exactly one accepted text.
Result<std::string> decodeBase64(std::string_view text, Base64Form form = Base64Form::Standard);

}  // namespace korvel::text
