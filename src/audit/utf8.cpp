#include "audit/utf8.h"

#include "common/escape.h"

namespace korvel::audit {
namespace {

bool isContinuation(unsigned char byte) { return (byte & 0xC0U) == 0x80U; }

constexpr std::string_view kUnicodeSpaces[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                               "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
                                               "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Length in bytes of the white-space character that starts (or ends) text; 0 when none does.
std::size_t leadingSpace(std::string_view text) {
  if (text.empty()) return 0;
  if (isAsciiSpace(text.front())) return 1;
  for (const std::string_view space : kUnicodeSpaces) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

std::size_t trailingSpace(std::string_view text) {
  if (text.empty()) return 0;
  if (isAsciiSpace(text.back())) return 1;
  for (const std::string_view space : kUnicodeSpaces) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::string sanitizeUtf8(std::string_view text) { return text::sanitizeUtf8(text); }

std::string_view cutAtCharBoundary(std::string_view text, std::size_t n) {
  if (text.size() <= n) return text;
  std::size_t lead = n;
  // A character is at most four bytes, so at most three continuation bytes precede the cut.
  for (int back = 0; back < 3 && lead > 0 && isContinuation(static_cast<unsigned char>(text[lead])); ++back) {
    --lead;
  }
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

std::string_view trimUnicodeSpace(std::string_view text) {
  while (const std::size_t n = leadingSpace(text)) text.remove_prefix(n);
  while (const std::size_t n = trailingSpace(text)) text.remove_suffix(n);
  return text;
}

}  // namespace korvel::audit
