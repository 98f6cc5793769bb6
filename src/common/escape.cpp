/*
 * Reads text as UTF-8 one character at a time and rewrites it for error texts, JSON or log lines,
 * or checks, trims and cuts it. The escapers share one pattern: decodeRune reads the front, the
 * character is copied, escaped or replaced, and the position moves on by rune.size. That size is
 * at least one for non-empty text, so the loops end, and an invalid byte counts as one, so
 * decoding resumes at the very next byte. No state is kept between calls, and functions that take
 * out only add to its end.
 */
#include "common/escape.h"

#include <cstdint>

namespace korvel::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kHex = "0123456789abcdef";

// Writes exactly the given number of lowercase digits, highest first: 0x1B with two digits shifts
// by 4, then 0, and gives "1b". Bits above that width are dropped, so the caller must choose one
// that holds the value.
void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Invisible format characters (bidirectional overrides, zero-width characters, byte-order mark,
// soft hyphen), private use and noncharacters: shown escaped so an error text cannot hide or
// reorder what it quotes.
bool isHiddenRune(char32_t c) {
  if (c == 0xAD || c == 0x61C || c == 0x180E || (c >= 0x600 && c <= 0x605) || c == 0x6DD || c == 0x70F) return true;
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F)) return true;
  if (c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE007F)) return true;
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return true;
  // The mask ignores the plane and the lowest bit, so it matches the last two code points of every
  // plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  return (c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF);
}

bool isPrintableRune(char32_t c) {
  if (c == ' ') return true;
  return !isControl(c) && !isWhiteSpace(c) && !isHiddenRune(c);
}

// The short escape of a control character in error texts, or nullptr.
const char* shortEscape(char32_t c) {
  switch (c) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return nullptr;
  }
}

// The short escapes the audit lines have always used; other controls get \u escapes.
const char* jsonShortEscape(char32_t c) {
  switch (c) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

bool utf8IsContinuation(unsigned char byte) { return (byte & 0xC0U) == 0x80U; }

// The non-ASCII characters isWhiteSpace accepts, as encoded bytes, so both ends can be compared
// without decoding. Change the two lists together.
constexpr std::string_view kUtf8UnicodeSpaces[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                                   "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
                                                   "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

bool utf8IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Length in bytes of the white-space character that starts (or ends) text; 0 when none does.
std::size_t utf8LeadingSpace(std::string_view text) {
  if (text.empty()) return 0;
  if (utf8IsAsciiSpace(text.front())) return 1;
  for (const std::string_view space : kUtf8UnicodeSpaces) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

std::size_t utf8TrailingSpace(std::string_view text) {
  if (text.empty()) return 0;
  if (utf8IsAsciiSpace(text.back())) return 1;
  for (const std::string_view space : kUtf8UnicodeSpaces) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

// The lead byte gives the length, the first value bits and the smallest value allowed for that
// length; each continuation byte adds six bits. E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
Rune decodeRune(std::string_view s) {
  constexpr Rune kInvalid{0xFFFD, 1};
  if (s.empty()) return {0xFFFD, 0};
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t size = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // C0 and C1 could only start overlong forms of ASCII, and leads above F4 only values past
  // U+10FFFF, so they end up invalid like a stray continuation byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return kInvalid;
  }
  if (s.size() < size) return kInvalid;
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return kInvalid;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // Catches what the lead byte alone cannot: E0 80 80 yields 0, below 0x800 (overlong), ED A0 80
  // yields the surrogate 0xD800, and F4 90 80 80 yields 0x110000.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return kInvalid;
  return {value, size};
}

// Takes the shortest form for the value, the only one decodeRune accepts back: U+00E9 becomes C3
// A9.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool isWhiteSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case 0x0B:
    case 0x0C:
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string sanitizeUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Rune rune = decodeRune(text);
    // A U+FFFD already present in the text decodes with size 3, so it counts as valid and is
    // copied.
    out += isInvalidRune(rune) ? kReplacement : text.substr(0, rune.size);
    text.remove_prefix(rune.size);
  }
  return out;
}

bool isValidUtf8(std::string_view text) {
  while (!text.empty()) {
    if (static_cast<unsigned char>(text.front()) < 0x80) {
      text.remove_prefix(1);
      continue;
    }
    const Rune rune = decodeRune(text);
    if (isInvalidRune(rune)) return false;
    text.remove_prefix(rune.size);
  }
  return true;
}

std::string quotedText(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const Rune rune = decodeRune(text);
    const char32_t c = rune.value;
    // Must come first: the U+FFFD that stands for a bad byte is itself printable, and the raw byte
    // would be copied.
    if (isInvalidRune(rune)) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text.front()), 2);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (isPrintableRune(c)) {
      out.append(text.substr(0, rune.size));
    } else if (const char* escape = shortEscape(c)) {
      out += escape;
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      appendHex(out, c, 2);
    } else if (c < 0x10000) {
      out += "\\u";
      appendHex(out, c, 4);
    } else {
      out += "\\U";
      appendHex(out, c, 8);
    }
    text.remove_prefix(rune.size);
  }
  out += '"';
  return out;
}

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    const Rune rune = decodeRune(text);
    const char32_t c = rune.value;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (const char* escape = jsonShortEscape(c)) {
      out += escape;
    } else if (isControl(c) || c == '<' || c == '>' || c == '&') {
      out += "\\u";
      appendHex(out, c, 4);
    } else {
      // Invalid bytes pass unchanged: the caller hands valid UTF-8 (sanitizeUtf8).
      out.append(text.substr(0, rune.size));
    }
    text.remove_prefix(rune.size);
  }
  out += '"';
}

// Bytes from plain up to i are waiting to be copied and need no change. They are flushed only
// before a replacement: for "ab", line feed, "cd", the run "ab" is copied at i = 2, \n is written,
// plain becomes 3, and the last append adds "cd".
void appendJsonText(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t plain = 0;  // start of the run of bytes not yet copied
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\') {
      ++i;
      continue;
    }
    if (byte >= 0x80) {
      const Rune rune = decodeRune(text.substr(i));
      if (!isInvalidRune(rune)) {
        i += rune.size;
        continue;
      }
      out.append(text.substr(plain, i - plain));
      out += kReplacement;
      i += rune.size;
      plain = i;
      continue;
    }
    out.append(text.substr(plain, i - plain));
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (const char* escape = jsonShortEscape(byte)) {
      out += escape;
    } else {
      // Only bytes below 0x20 get here, so the upper two digits are always 00.
      out += "\\u00";
      appendHex(out, byte, 2);
    }
    ++i;
    plain = i;
  }
  out.append(text.substr(plain));
  out += '"';
}

std::string logSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Rune rune = decodeRune(text);
    const std::string_view bytes = text.substr(0, rune.size);
    // Escaping the backslash keeps a literal \x0a in the text distinct from an escaped line feed.
    // Escapes are per byte, not per code point: U+0085 gives \xc2\x85.
    if (isInvalidRune(rune) || isControl(rune.value) || rune.value == '\\') {
      for (const char byte : bytes) {
        out += "\\x";
        appendHex(out, static_cast<unsigned char>(byte), 2);
      }
    } else {
      out += bytes;
    }
    text.remove_prefix(rune.size);
  }
  return out;
}

std::string_view cutAtCharBoundary(std::string_view text, std::size_t n) {
  // Past this line text[n], the first byte beyond the cut, exists and may be read.
  if (text.size() <= n) return text;
  std::size_t lead = n;
  // A character is at most four bytes, so at most three continuation bytes precede the cut.
  for (int back = 0; back < 3 && lead > 0 && utf8IsContinuation(static_cast<unsigned char>(text[lead])); ++back) {
    --lead;
  }
  // For the bytes 61 E2 82 AC and n = 3, lead steps back from 3 to 1, where E2 spans 3; 1 + 3
  // passes the cut, so only the first byte is kept.
  const auto first = static_cast<unsigned char>(text[lead]);
  std::size_t span = 1;
  if (first >= 0xC0 && first <= 0xDF) span = 2;
  if (first >= 0xE0 && first <= 0xEF) span = 3;
  if (first >= 0xF0 && first <= 0xF7) span = 4;
  // Only a character that starts before the cut and reaches past it is dropped; stray bytes
  // in between are single units.
  if (lead < n && lead + span > n) return text.substr(0, lead);
  return text.substr(0, n);
}

// Text of white space only is emptied by the first loop, and the second then stops at once. The
// result points into the caller's buffer.
std::string_view trimUnicodeSpace(std::string_view text) {
  while (const std::size_t n = utf8LeadingSpace(text)) text.remove_prefix(n);
  while (const std::size_t n = utf8TrailingSpace(text)) text.remove_suffix(n);
  return text;
}

}  // namespace korvel::text
