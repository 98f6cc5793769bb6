/*
 * Turns the text of a suffix list into sets of lower-case ASCII names and looks names up in them.
 * Parse sends each rule through suffixAsciiName, which splits it at the dots and has PunycodeLabel
 * encode each label once suffixCodePoints has checked its UTF-8. LoadPublicSuffixes yields an
 * immutable shared list, and RefusePublicSuffix turns the answer of IsPublicSuffix into an error.
 * Names asked about are not encoded here, so a Unicode name matches a rule only when passed in its
 * xn-- form.
 */
#include "config/public_suffix.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/escape.h"
#include "common/log.h"

namespace korvel::config {
namespace {

// One UTF-8 text as code points; nothing when it is not well-formed.
std::optional<std::vector<char32_t>> suffixCodePoints(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    int extra = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, cp = lead & 0x07;
    } else {
      return std::nullopt;
    }
    // The sequence's last byte, at i + extra, must lie inside the text, or the loop below would
    // read past its end.
    if (i + static_cast<std::size_t>(extra) >= text.size()) return std::nullopt;
    for (int k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (next & 0x3F);
    }
    static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, surrogates and values beyond Unicode. The bytes C0 AF decode to
    // 0x2F, below the 0x80 a two-byte form must reach.
    if (cp < kSmallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

constexpr std::uint32_t kPunyBase = 36, kPunyTMin = 1, kPunyTMax = 26, kPunySkew = 38, kPunyDamp = 700;

// Derives the next bias from the delta just written. A first delta of 745 over 6 points shrinks to
// 1, and 36 * 1 / 39 gives bias 0.
std::uint32_t punyAdapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kPunyDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kPunyBase - kPunyTMin) * kPunyTMax) / 2) {
    delta /= kPunyBase - kPunyTMin;
    k += kPunyBase;
  }
  return k + (kPunyBase - kPunyTMin + 1) * delta / (delta + kPunySkew);
}

char punyDigit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// The whole name's ASCII form, label by label.
std::optional<std::string> suffixAsciiName(std::string_view name) {
  std::string out;
  while (true) {
    const std::size_t dot = name.find('.');
    auto label = PunycodeLabel(name.substr(0, dot));
    if (!label) return std::nullopt;
    out += *label;
    if (dot == std::string_view::npos) return out;
    out += '.';
    name.remove_prefix(dot + 1);
  }
}

std::string_view suffixNormalName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

}  // namespace

std::optional<std::string> PunycodeLabel(std::string_view label) {
  const auto points = suffixCodePoints(label);
  if (!points) return std::nullopt;
  std::string out;
  for (char32_t c : *points) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  const auto basic = static_cast<std::uint32_t>(out.size());
  if (basic == points->size()) return out;
  if (basic > 0) out += '-';
  std::uint32_t n = 0x80, delta = 0, bias = 72, handled = basic;
  while (handled < points->size()) {
    char32_t next = 0x10FFFF;
    for (char32_t c : *points) {
      if (c >= n && c < next) next = c;
    }
    // Each skipped code point costs one step per insert position. In "bücher" five characters are
    // handled, so going from 0x80 to 0xFC adds 124 * 6 = 744, and the "b" before the "ü" makes it
    // 745.
    delta += (next - n) * (handled + 1);
    n = next;
    for (char32_t c : *points) {
      if (c < n) ++delta;
      if (c != n) continue;
      std::uint32_t q = delta;
      // Writes delta lowest digit first, ending with a digit below its threshold. With bias 72,
      // 745 gives 10, 21 and 0: "kva", hence "xn--bcher-kva".
      for (std::uint32_t k = kPunyBase;; k += kPunyBase) {
        const std::uint32_t t = k <= bias ? kPunyTMin : k >= bias + kPunyTMax ? kPunyTMax : k - bias;
        if (q < t) break;
        out += punyDigit(t + (q - t) % (kPunyBase - t));
        q = (q - t) / (kPunyBase - t);
      }
      out += punyDigit(q);
      bias = punyAdapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return "xn--" + out;
}

PublicSuffixList PublicSuffixList::Parse(std::string_view text) {
  PublicSuffixList list;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string rule;
    if (!(words >> rule) || rule.starts_with("//")) continue;
    auto ascii = suffixAsciiName(text::asciiLower(rule));
    // A rule that is not valid UTF-8 is dropped alone; the others still count.
    if (!ascii) continue;
    std::string_view r = *ascii;
    if (r.starts_with('!')) {
      list.exceptions_.emplace(r.substr(1));
    } else if (r.starts_with("*.")) {
      list.wildcards_.emplace(r.substr(2));
    } else if (!r.empty() && r.find('*') == std::string_view::npos) {
      list.rules_.emplace(r);
    }
  }
  return list;
}

bool PublicSuffixList::IsPublicSuffix(std::string_view raw) const {
  // Without this check the rule for names without a dot would refuse them even when no list was
  // loaded.
  if (empty()) return false;
  const std::string name = text::asciiLower(suffixNormalName(raw));
  if (name.empty() || exceptions_.contains(name)) return false;
  const std::size_t dot = name.find('.');
  if (dot == std::string::npos) return true;
  // Only one label is taken off: "foo.ck" finds the wildcard "ck", while "a.foo.ck" looks for
  // "foo.ck".
  return rules_.contains(name) || wildcards_.contains(name.substr(dot + 1));
}

std::shared_ptr<const PublicSuffixList> LoadPublicSuffixes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  // Reading through the buffer leaves the state of `in` unchanged, so a read that yields nothing
  // shows only as empty text.
  if (!in || text.str().empty()) {
    log::printf("Warning: public suffix list {} cannot be read; no domain name is refused as a public suffix", path);
    return std::make_shared<const PublicSuffixList>();
  }
  return std::make_shared<const PublicSuffixList>(PublicSuffixList::Parse(text.str()));
}

Result<void> RefusePublicSuffix(const PublicSuffixList* list, std::string_view name) {
  if (list != nullptr && list->IsPublicSuffix(name)) {
    return badInput(std::string(name) + " is a public suffix and cannot be added as a domain");
  }
  return {};
}

}  // namespace korvel::config
