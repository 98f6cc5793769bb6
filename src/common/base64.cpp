/*
 * Converts between bytes and base64 text, in a standard form with "=" fill and a URL-safe form
 * without it. Encoding turns three bytes into four 6-bit values; decoding collects such values in
 * a group, writes three bytes when four are held and leaves a shorter last group to the tail
 * helper. Input that does not decode gives an error with an offset and none of the bytes read so
 * far.
 */
#include "common/base64.h"

#include <cstdint>

#include <fmt/format.h>

namespace korvel::text {
namespace {

constexpr std::string_view kBase64Standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64UrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int base64Value(char c, Base64Form form) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  const bool url = form == Base64Form::UrlSafe;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

std::unexpected<Error> illegalBase64(std::size_t offset) {
  return internal(fmt::format("illegal base64 data at input byte {}", offset));
}

// The bytes of the last, partial group of 2 or 3 sextets.
void appendBase64Tail(std::string& out, std::uint32_t group, int held) {
  // Two sextets are 12 bits, one byte and 4 spare bits; three are 18 bits, two bytes and 2 spare.
  // "QQ" holds 0x410, and shifting by 4 gives 0x41, the letter A.
  if (held == 2) {
    out += static_cast<char>(group >> 4 & 0xff);
  } else {
    out += static_cast<char>(group >> 10 & 0xff);
    out += static_cast<char>(group >> 2 & 0xff);
  }
}

// Whether the sextets held after the last whole group leave bits that belong to no byte set.
bool base64TailDirty(std::uint32_t group, int held) { return (group & (held == 2 ? 0xFU : 0x3U)) != 0; }

}  // namespace

std::string encodeBase64(std::string_view bytes, Base64Form form) {
  const std::string_view alphabet = form == Base64Form::UrlSafe ? kBase64UrlSafe : kBase64Standard;
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve 8 characters. Without fill this is an upper bound.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const auto group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]) << 16 |
                                                  static_cast<unsigned char>(bytes[i + 1]) << 8 |
                                                  static_cast<unsigned char>(bytes[i + 2]));
    out += alphabet[group >> 18 & 63];
    out += alphabet[group >> 12 & 63];
    out += alphabet[group >> 6 & 63];
    out += alphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
  // The bits of absent bytes stay zero, so one leftover byte gives two characters and two give
  // three.
  if (rest == 2) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
  out += alphabet[group >> 18 & 63];
  out += alphabet[group >> 12 & 63];
  if (rest == 2) out += alphabet[group >> 6 & 63];
  if (form == Base64Form::Standard) out.append(rest == 2 ? 1 : 2, '=');
  return out;
}

Result<std::string> decodeBase64(std::string_view text, Base64Form form) {
  const bool standard = form == Base64Form::Standard;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  int held = 0;  // sextets in group
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    // Skipped line breaks still count in the offsets that errors report. The URL-safe form refuses
    // them like other foreign characters.
    if (standard && (c == '\r' || c == '\n')) continue;
    if (standard && c == '=') break;
    const int value = base64Value(c, form);
    if (value < 0) return illegalBase64(i);
    group = group << 6 | static_cast<std::uint32_t>(value);
    if (++held == 4) {
      out += static_cast<char>(group >> 16 & 0xff);
      out += static_cast<char>(group >> 8 & 0xff);
      out += static_cast<char>(group & 0xff);
      group = 0;
      held = 0;
    }
  }
  if (!standard) {
    if (held == 0) return out;
    // One sextet has only 6 bits, too few for a byte. Something being held means the text is not
    // empty, so the subtraction cannot wrap.
    if (held == 1 || base64TailDirty(group, held)) return illegalBase64(text.size() - 1);
    appendBase64Tail(out, group, held);
    return out;
  }
  if (i == text.size()) {
    // The standard form must fill its last group, so sextets left over without any "=" are an
    // error at the end of the text.
    if (held != 0) return illegalBase64(text.size());
    return out;
  }
  // Fill: "==" after two sextets, "=" after three, then nothing but line breaks.
  if (held < 2) return illegalBase64(i);
  const int fillNeeded = 4 - held;
  int fill = 0;
  for (std::size_t j = i; j < text.size(); ++j) {
    const char c = text[j];
    if (c == '\r' || c == '\n') continue;
    // "QQ===" fails at offset 4, the first "=" beyond the two needed; "QQ=" passes the loop and
    // fails below at offset 3, its length.
    if (c != '=' || fill == fillNeeded) return illegalBase64(j);
    ++fill;
  }
  if (fill != fillNeeded) return illegalBase64(text.size());
  appendBase64Tail(out, group, held);
  return out;
}

}  // namespace korvel::text
