// UTF-8 repair for text that comes from outside (paths, query values, headers) on its way into
// the audit trail and other stored text: nothing downstream may choke on a malformed byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::audit {

// The text with every byte that is not part of a well-formed UTF-8 sequence (stray continuation
// bytes, truncated sequences, overlong forms, surrogates, values above U+10FFFF) replaced by
// U+FFFD. Well-formed text comes back unchanged.
std::string sanitizeUtf8(std::string_view text);

// The longest prefix of at most n bytes that does not end inside a multi-byte character. Bytes
// that belong to no character are cut like single characters.
std::string_view cutAtCharBoundary(std::string_view text, std::size_t n);

// The text without the white space around it: the ASCII blanks and the Unicode space
// characters (no-break spaces among them, which text pasted from phones and web pages carries).
std::string_view trimUnicodeSpace(std::string_view text);

}  // namespace korvel::audit
