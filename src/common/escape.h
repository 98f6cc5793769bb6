// Text from outside (paths, headers, names) on its way into log lines, error texts and JSON:
// one UTF-8 decoder and one family of escapers, so that every output treats control characters
// alike. A terminal acts on the C0 controls, DEL and the C1 controls (U+0080 to U+009F, among
// them CSI); none of them leaves an escaper unescaped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::text {

// One character decoded from the front of s: its code point (U+FFFD for an invalid or truncated
// sequence, which then counts one byte) and its length in bytes (0 only for empty s).
struct Rune {
  char32_t value;
  std::size_t size;
};
Rune decodeRune(std::string_view s);

// True when the front of s holds a byte that belongs to no well-formed character.
inline bool isInvalidRune(Rune rune) { return rune.value == 0xFFFD && rune.size == 1; }

// Appends the UTF-8 encoding of a code point (at most U+10FFFF, not a surrogate).
void appendUtf8(std::string& out, char32_t c);

// The Unicode White_Space property.
bool isWhiteSpace(char32_t c);

// Protocol text (header names, media types, origins, host names) compares without regard to
// ASCII case; other bytes stay as they are.
// The text without leading and trailing blanks (space and tab), as HTTP fields are trimmed.
constexpr std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The text without leading and trailing ASCII white space (blank, tab, line feed, carriage return,
// vertical tab, form feed), as command output and form values are trimmed.
constexpr std::string_view trimAsciiSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

constexpr char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLower(c);
  return out;
}

// The value of one hexadecimal digit of either case, or -1.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// C0 controls, DEL and C1 controls.
constexpr bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The text with every byte that is not part of a well-formed UTF-8 sequence (stray continuation
// bytes, truncated sequences, overlong forms, surrogates, values above U+10FFFF) replaced by
// U+FFFD. Well-formed text comes back unchanged.
std::string sanitizeUtf8(std::string_view text);
// Whether sanitizeUtf8 would give the text back unchanged, without making the copy.
bool isValidUtf8(std::string_view text);

// The longest prefix of at most n bytes that does not end inside a multi-byte character. Bytes
// that belong to no character are cut like single characters.
std::string_view cutAtCharBoundary(std::string_view text, std::size_t n);

// The text without the white space around it: the ASCII blanks and the Unicode space
// characters (no-break spaces among them, which text pasted from phones and web pages carries).
std::string_view trimUnicodeSpace(std::string_view text);

// A double-quoted string with backslash escapes for error texts: printable UTF-8 stays;
// controls, white space other than the blank, invisible format characters and invalid bytes are
// escaped (\n, \x01, \u0085, \u202e, \xff).
std::string quotedText(std::string_view text);

// Appends a JSON string literal for valid UTF-8 text. Besides the escapes JSON requires, DEL,
// the C1 controls and "<", ">", "&" are written as \u escapes, so the line stays inert on a
// terminal and when shown in an HTML page.
void appendJsonString(std::string& out, std::string_view text);

// Appends a JSON string literal for any bytes, as a JSON library writes one: only the quote, the
// backslash and the C0 controls are escaped, and every byte that is not part of a well-formed
// UTF-8 sequence becomes U+FFFD. Made for large texts (a command's output): runs of plain bytes
// are copied whole.
void appendJsonText(std::string& out, std::string_view text);

// Text for a plain log line: every byte of a control character, of an invalid sequence and the
// backslash itself written as \xNN, so no line can be split, forged or drive a terminal; other
// UTF-8 stays as it is.
std::string logSafe(std::string_view text);

}  // namespace korvel::text
