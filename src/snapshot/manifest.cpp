#include "snapshot/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "common/escape.h"
#include "database/values.h"
#include "snapshot/repo.h"
#include "snapshot/seal.h"
#include "system/safety.h"

namespace korvel::snapshot {
namespace {

using ManifestJson = nlohmann::ordered_json;

bool manifestDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int manifestNumber(std::string_view digits) {
  int value = 0;
  for (const char c : digits) value = value * 10 + (c - '0');
  return value;
}

// A time read from text before it meets the clock: whole seconds since the epoch and nanoseconds.
struct ManifestInstant {
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;
};

// The instant on the clock. A well-formed time the clock cannot hold (a nanosecond count ends in
// 2262) is refused, or with `clamp` set to the clock's first or last whole second.
std::optional<SnapshotClock::time_point> manifestOnClock(const ManifestInstant& at, bool clamp) {
  static_assert(std::is_same_v<SnapshotClock::time_point, database::TimePoint>);
  if (auto time = database::timeFromSeconds(at.seconds, at.nanos)) return *time;
  if (!clamp) return std::nullopt;
  constexpr std::int64_t kManifestLastSecond = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  return database::timeFromSeconds(at.seconds < 0 ? -kManifestLastSecond : kManifestLastSecond);
}

void manifestSplitTime(SnapshotClock::time_point time, std::tm& civil, std::int64_t& nanos) {
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  nanos = (sinceEpoch - seconds).count();
  const std::time_t whole = seconds.count();
  gmtime_r(&whole, &civil);
}

// A number a 64-bit integer cannot hold (a huge one, read by the library as a float, or one with
// a fraction); converting it would be undefined.
struct ManifestNumberError : std::runtime_error {
  ManifestNumberError() : std::runtime_error("manifest number out of range") {}
};

std::int64_t manifestInt(const nlohmann::json& json, const char* name) {
  const auto found = json.find(name);
  if (found == json.end() || found->is_null()) return 0;
  if (found->is_number_unsigned()) {
    if (found->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw ManifestNumberError();
    }
  } else if (found->is_number_float()) {
    // 2^63 is the first double past the range; every double below it down to -2^63 converts.
    constexpr double kManifestIntLimit = 9223372036854775808.0;
    const double value = found->get<double>();
    if (!(value >= -kManifestIntLimit && value < kManifestIntLimit) || std::trunc(value) != value) {
      throw ManifestNumberError();
    }
  }
  return found->get<std::int64_t>();
}

std::string manifestText(const nlohmann::json& json, const char* name) {
  const auto found = json.find(name);
  return found == json.end() || found->is_null() ? std::string() : found->get<std::string>();
}

std::string_view manifestTrimSlashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

bool manifestAccountKind(std::string_view kind) { return kind == "account"; }

}  // namespace

std::string NewSnapshotID(SnapshotClock::time_point time) {
  std::tm civil{};
  std::int64_t nanos = 0;
  manifestSplitTime(time, civil, nanos);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", civil.tm_year + 1900, civil.tm_mon + 1, civil.tm_mday,
                     civil.tm_hour, civil.tm_min, civil.tm_sec);
}

std::optional<SnapshotClock::time_point> SnapshotTime(std::string_view id) {
  const std::string_view stamp = id.substr(0, id.find('-'));
  if (stamp.size() != 16 || stamp[8] != 'T' || stamp[15] != 'Z' || !manifestDigits(stamp.substr(0, 8)) ||
      !manifestDigits(stamp.substr(9, 6))) {
    return std::nullopt;
  }
  const auto seconds = database::civilSeconds(manifestNumber(stamp.substr(0, 4)), manifestNumber(stamp.substr(4, 2)),
                                              manifestNumber(stamp.substr(6, 2)), manifestNumber(stamp.substr(9, 2)),
                                              manifestNumber(stamp.substr(11, 2)), manifestNumber(stamp.substr(13, 2)));
  if (!seconds) return std::nullopt;
  return manifestOnClock({*seconds, 0}, false);
}

bool ValidSnapshotID(std::string_view id) {
  if (id.size() != 16 && id.size() != 21) return false;
  if (!manifestDigits(id.substr(0, 8)) || id[8] != 'T' || !manifestDigits(id.substr(9, 6)) || id[15] != 'Z') {
    return false;
  }
  if (id.size() == 16) return true;
  return id[16] == '-' && std::all_of(id.begin() + 17, id.end(),
                                      [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string snapshotRfc3339(SnapshotClock::time_point time) {
  std::tm civil{};
  std::int64_t nanos = 0;
  manifestSplitTime(time, civil, nanos);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", civil.tm_year + 1900, civil.tm_mon + 1,
                                 civil.tm_mday, civil.tm_hour, civil.tm_min, civil.tm_sec);
  if (nanos > 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + "Z";
}

namespace {

std::optional<ManifestInstant> manifestParseRfc3339(std::string_view text) {
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  for (const std::size_t at : {0U, 5U, 8U, 11U, 14U, 17U}) {
    if (!manifestDigits(text.substr(at, at == 0 ? 4 : 2))) return std::nullopt;
  }
  const auto civil = database::civilSeconds(manifestNumber(text.substr(0, 4)), manifestNumber(text.substr(5, 2)),
                                            manifestNumber(text.substr(8, 2)), manifestNumber(text.substr(11, 2)),
                                            manifestNumber(text.substr(14, 2)), manifestNumber(text.substr(17, 2)));
  if (!civil) return std::nullopt;
  ManifestInstant at{*civil, 0};
  std::string_view rest = text.substr(19);
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
      if (digits < 9) at.nanos = at.nanos * 10 + (rest[digits] - '0');
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    for (std::size_t i = digits; i < 9; ++i) at.nanos *= 10;
    rest.remove_prefix(digits);
  }
  if (rest == "Z" || rest == "z") return at;
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':' || !manifestDigits(rest.substr(1, 2)) ||
      !manifestDigits(rest.substr(4, 2))) {
    return std::nullopt;
  }
  const std::int64_t offset =
      (std::int64_t{manifestNumber(rest.substr(1, 2))} * 3600) + (std::int64_t{manifestNumber(rest.substr(4, 2))} * 60);
  at.seconds += rest[0] == '+' ? -offset : offset;
  return at;
}

}  // namespace

std::optional<SnapshotClock::time_point> parseSnapshotRfc3339(std::string_view text) {
  const auto at = manifestParseRfc3339(text);
  if (!at) return std::nullopt;
  return manifestOnClock(*at, false);
}

std::optional<SnapshotClock::time_point> parseStoredSnapshotRfc3339(std::string_view text) {
  const auto at = manifestParseRfc3339(text);
  if (!at) return std::nullopt;
  return manifestOnClock(*at, true);
}

namespace {

// A string as the JSON library writes it (no ASCII escaping of other characters, invalid UTF-8
// replaced): plain printable ASCII is copied as it stands, anything else goes through the library.
void manifestAppendText(std::string& out, std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
  });
  if (plain) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  out += ManifestJson(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void manifestAppendNumber(std::string& out, std::int64_t value) {
  fmt::format_to(std::back_inserter(out), "{}", value);
}

// The node list, the bulk of a manifest, written straight into the text.
void manifestAppendNodes(std::string& out, const std::vector<Node>& nodes) {
  out += '[';
  for (const Node& n : nodes) {
    if (&n != nodes.data()) out += ',';
    out += R"({"p":)";
    manifestAppendText(out, n.Path);
    out += R"(,"t":)";
    manifestAppendText(out, n.Type);
    out += R"(,"m":)";
    manifestAppendNumber(out, n.Mode);
    if (n.Size != 0) {
      out += R"(,"s":)";
      manifestAppendNumber(out, n.Size);
    }
    if (n.MTime != 0) {
      out += R"(,"mt":)";
      manifestAppendNumber(out, n.MTime);
    }
    if (!n.Blob.empty()) {
      out += R"(,"b":)";
      manifestAppendText(out, n.Blob);
    }
    if (!n.Link.empty()) {
      out += R"(,"l":)";
      manifestAppendText(out, n.Link);
    }
    out += '}';
  }
  out += ']';
}

}  // namespace

// The members before and after the node list are written by the JSON library; the node list
// between them directly, in the same form.
std::string manifestJson(const Manifest& m) {
  ManifestJson head;
  head["format"] = m.Format;
  head["kind"] = m.Kind;
  head["id"] = m.ID;
  if (!m.Username.empty()) head["username"] = m.Username;
  head["server"] = m.Server;
  head["hostname"] = m.Hostname;
  head["createdAt"] = snapshotRfc3339(m.CreatedAt);
  if (!m.Parent.empty()) head["parent"] = m.Parent;
  if (!m.Schedule.empty()) head["schedule"] = m.Schedule;
  head["status"] = m.Status;
  if (!m.Problems.empty()) head["problems"] = m.Problems;
  if (!m.Meta.is_null()) head["meta"] = m.Meta;
  ManifestJson tail;
  if (!m.Databases.empty()) {
    ManifestJson dumps = ManifestJson::array();
    for (const DBDump& d : m.Databases) dumps.push_back({{"name", d.Name}, {"blob", d.Blob}, {"size", d.Size}});
    tail["databases"] = std::move(dumps);
  }
  tail["stats"] = {{"files", m.Stats.Files},
                   {"dirs", m.Stats.Dirs},
                   {"bytes", m.Stats.Bytes},
                   {"newBytes", m.Stats.NewBytes},
                   {"reusedFiles", m.Stats.ReusedFiles},
                   {"databases", m.Stats.Databases},
                   {"durationSec", m.Stats.DurationSec}};
  const auto dump = [](const ManifestJson& part) {
    return part.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string out = dump(head);  // {...}: never empty, "format" is always there
  out.pop_back();
  out.reserve(out.size() + m.Nodes.size() * 160 + 256);
  out += R"(,"nodes":)";
  if (m.Nodes.empty()) {
    out += "null";
  } else {
    manifestAppendNodes(out, m.Nodes);
  }
  out += ',';
  out += std::string_view(dump(tail)).substr(1);  // {...}: "stats" is always there
  return out;
}

namespace {

// Every member but "nodes" from a parsed document (which may hold "nodes" too, for the slow path).
Result<void> manifestMembersFromJson(const nlohmann::json& json, Manifest& m, bool withNodes) {
  if (!json.is_object()) return internal("manifest is not a JSON object");
  m.Format = manifestInt(json, "format");
  m.Kind = manifestText(json, "kind");
  m.ID = manifestText(json, "id");
  m.Username = manifestText(json, "username");
  m.Server = manifestText(json, "server");
  m.Hostname = manifestText(json, "hostname");
  if (const std::string created = manifestText(json, "createdAt"); !created.empty()) {
    const auto time = parseStoredSnapshotRfc3339(created);
    if (!time) return internal("manifest createdAt is not an RFC 3339 time");
    m.CreatedAt = *time;
  }
  m.Parent = manifestText(json, "parent");
  m.Schedule = manifestText(json, "schedule");
  m.Status = manifestText(json, "status");
  if (const auto found = json.find("problems"); found != json.end() && !found->is_null()) {
    m.Problems = found->get<std::vector<std::string>>();
  }
  if (const auto found = json.find("meta"); found != json.end()) m.Meta = *found;
  if (withNodes) {
    if (const auto found = json.find("nodes"); found != json.end() && !found->is_null()) {
      m.Nodes.reserve(found->size());
      for (const nlohmann::json& item : found->get_ref<const nlohmann::json::array_t&>()) {
        Node n;
        n.Path = manifestText(item, "p");
        n.Type = manifestText(item, "t");
        n.Mode = static_cast<std::uint32_t>(manifestInt(item, "m"));
        n.Size = manifestInt(item, "s");
        n.MTime = manifestInt(item, "mt");
        n.Blob = manifestText(item, "b");
        n.Link = manifestText(item, "l");
        m.Nodes.push_back(std::move(n));
      }
    }
  }
  if (const auto found = json.find("databases"); found != json.end() && !found->is_null()) {
    for (const nlohmann::json& item : found->get_ref<const nlohmann::json::array_t&>()) {
      m.Databases.push_back({manifestText(item, "name"), manifestText(item, "blob"), manifestInt(item, "size")});
    }
  }
  if (const auto found = json.find("stats"); found != json.end() && !found->is_null()) {
    m.Stats.Files = manifestInt(*found, "files");
    m.Stats.Dirs = manifestInt(*found, "dirs");
    m.Stats.Bytes = manifestInt(*found, "bytes");
    m.Stats.NewBytes = manifestInt(*found, "newBytes");
    m.Stats.ReusedFiles = manifestInt(*found, "reusedFiles");
    m.Stats.Databases = manifestInt(*found, "databases");
    m.Stats.DurationSec = manifestInt(*found, "durationSec");
  }
  return {};
}

// Deeper nesting than any manifest has is refused before the library builds (and later copies
// and writes, recursively) a value of it.
constexpr int kManifestMaxDepth = 64;

// What the JSON library would take in a way of its own: a NUL byte reads to it as the end of the
// text (whatever follows is ignored), and nesting is only bounded by memory. Raw NUL bytes are
// never JSON, inside a string or out.
Result<void> manifestCheckText(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return internal("manifest holds a NUL byte");
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kManifestMaxDepth) return internal("manifest nests too deeply");
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return {};
}

// Reads the usual shape of a manifest by hand: the node list, nearly all of a manifest, goes
// straight into Node values; every other top-level member is cut out as text and read by the JSON
// library like before. Whatever is not the usual shape (a node member of another type or name, a
// repeated top-level member, a number that is not a plain integer, an escape or a byte the reader
// does not take, bad JSON) makes it give up, and the caller reads the text again the slow way,
// which gives such input the same result or refusal as ever.
class ManifestQuickReader {
 public:
  explicit ManifestQuickReader(std::string_view text) : text_(text) {}

  // False when the text is not the usual shape; m is then left half filled.
  bool read(Manifest& m) {
    nlohmann::json rest = nlohmann::json::object();
    bool sawNodes = false;
    if (!take('{')) return false;
    if (peek() == '}') return false;  // an empty object: the slow way
    do {
      std::string name;
      if (!string(name) || !take(':')) return false;
      if (name == "nodes") {
        if (sawNodes) return false;
        sawNodes = true;
        if (!nodes(m.Nodes)) return false;
        continue;
      }
      std::string_view value;
      if (rest.contains(name) || !skipValue(value)) return false;
      rest[name] = nlohmann::json::parse(value, nullptr, false);
      if (rest[name].is_discarded()) return false;
    } while (take(','));
    if (!take('}')) return false;
    space();
    if (at_ != text_.size()) return false;
    return manifestMembersFromJson(rest, m, false).has_value();
  }

 private:
  void space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  char peek() {
    space();
    return at_ < text_.size() ? text_[at_] : '\0';
  }
  bool take(char c) {
    if (peek() != c) return false;
    ++at_;
    return true;
  }
  bool word(std::string_view w) {
    space();
    if (text_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  // Four hex digits after "\u".
  bool unit(std::uint32_t& value) {
    if (at_ + 4 > text_.size()) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = text::hexDigitValue(text_[at_++]);
      if (digit < 0) return false;
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }
  // One escape after the backslash.
  bool escape(std::string& out) {
    if (at_ >= text_.size()) return false;
    const char c = text_[at_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += c;
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    std::uint32_t first = 0;
    if (!unit(first) || (first >= 0xDC00 && first <= 0xDFFF)) return false;
    if (first >= 0xD800 && first <= 0xDBFF) {
      std::uint32_t second = 0;
      if (text_.substr(at_, 2) != "\\u") return false;
      at_ += 2;
      if (!unit(second) || second < 0xDC00 || second > 0xDFFF) return false;
      first = 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
    }
    text::appendUtf8(out, first);
    return true;
  }
  // A string token into out: control bytes and malformed UTF-8 give up, as the library refuses them.
  bool string(std::string& out) {
    if (!take('"')) return false;
    out.clear();
    std::size_t run = at_;  // start of the bytes not yet copied
    while (at_ < text_.size()) {
      const auto byte = static_cast<unsigned char>(text_[at_]);
      if (byte == '"') {
        out.append(text_.substr(run, at_ - run));
        ++at_;
        return true;
      }
      if (byte < 0x20) return false;
      if (byte == '\\') {
        out.append(text_.substr(run, at_ - run));
        ++at_;
        if (!escape(out)) return false;
        run = at_;
      } else if (byte >= 0x80) {
        const text::Rune rune = text::decodeRune(text_.substr(at_));
        if (text::isInvalidRune(rune)) return false;
        at_ += rune.size;
      } else {
        ++at_;
      }
    }
    return false;
  }
  // A plain integer of at most 18 digits; fractions, exponents and larger numbers give up.
  bool integer(std::int64_t& value) {
    space();
    const bool negative = at_ < text_.size() && text_[at_] == '-';
    if (negative) ++at_;
    const std::size_t first = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    const std::size_t digits = at_ - first;
    if (digits == 0 || digits > 18 || (digits > 1 && text_[first] == '0')) return false;
    if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E')) return false;
    value = 0;
    for (std::size_t i = first; i < at_; ++i) value = value * 10 + (text_[i] - '0');
    if (negative) value = -value;
    return true;
  }
  // Skips one value of any kind, giving its text (checked by the library afterwards): a string or
  // a container ends with its closing byte, any other value at the next separator.
  bool skipValue(std::string_view& value) {
    space();
    const std::size_t start = at_;
    int depth = 0;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      // A control byte outside a string is never JSON, and the library would take a NUL byte for
      // the end of the text: the slow way refuses both.
      if (static_cast<unsigned char>(c) < 0x20 && c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
      if (c == '"') {
        ++at_;
        while (at_ < text_.size() && text_[at_] != '"') {
          if (text_[at_] == '\0') return false;
          at_ += text_[at_] == '\\' ? 2 : 1;
        }
        if (at_ >= text_.size()) return false;
        ++at_;
      } else if (c == '{' || c == '[') {
        if (++depth >= kManifestMaxDepth) return false;  // the value lies one level down already
        ++at_;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;
        --depth;
        ++at_;
      } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
        break;
      } else {
        ++at_;
      }
      if (depth == 0 && (c == '"' || c == '}' || c == ']')) break;
    }
    if (depth != 0 || at_ == start) return false;
    value = text_.substr(start, at_ - start);
    return true;
  }

  enum class Field : std::uint8_t { Path, Type, Mode, Size, MTime, Blob, Link };
  static std::optional<Field> field(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, Field>, 7> kFields{{{"p", Field::Path},
                                                                                {"t", Field::Type},
                                                                                {"m", Field::Mode},
                                                                                {"s", Field::Size},
                                                                                {"mt", Field::MTime},
                                                                                {"b", Field::Blob},
                                                                                {"l", Field::Link}}};
    for (const auto& [text, f] : kFields) {
      if (name == text) return f;
    }
    return std::nullopt;
  }
  static std::string* textField(Node& n, Field f) {
    switch (f) {
      case Field::Path:
        return &n.Path;
      case Field::Type:
        return &n.Type;
      case Field::Blob:
        return &n.Blob;
      case Field::Link:
        return &n.Link;
      default:
        return nullptr;
    }
  }
  // One node member's value; a later one of the same name wins, as in the library.
  bool member(Node& n, Field f) {
    const bool null = word("null");
    if (std::string* text = textField(n, f)) {
      if (null) {
        text->clear();
        return true;
      }
      return string(*text);
    }
    std::int64_t value = 0;
    if (!null && !integer(value)) return false;
    if (f == Field::Mode) {
      n.Mode = static_cast<std::uint32_t>(value);
    } else if (f == Field::Size) {
      n.Size = value;
    } else {
      n.MTime = value;
    }
    return true;
  }
  bool nodes(std::vector<Node>& out) {
    if (word("null")) return true;
    if (!take('[')) return false;
    // Room for as many nodes as a usual manifest of this length holds: pages of the room that no
    // node uses are never touched.
    out.reserve(text_.size() / 96 + 16);
    if (take(']')) return true;
    std::string name;
    do {
      if (!take('{')) return false;
      Node& n = out.emplace_back();
      if (take('}')) continue;
      do {
        if (!string(name) || !take(':')) return false;
        const std::optional<Field> f = field(name);
        if (!f || !member(n, *f)) return false;
      } while (take(','));
      if (!take('}')) return false;
    } while (take(','));
    return take(']');
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<Manifest> quickManifestRead(std::string_view text) {
  try {
    Manifest m;
    if (ManifestQuickReader(text).read(m)) return m;
  } catch (const std::exception&) {  // the full reader gives the reason
  }
  return std::nullopt;
}

Result<Manifest> fullManifestRead(std::string_view text) {
  TRY_VOID(manifestCheckText(text));
  try {
    const nlohmann::json json = nlohmann::json::parse(text);
    Manifest m;
    TRY_VOID(manifestMembersFromJson(json, m, true));
    return m;
  } catch (const nlohmann::json::exception& e) {
    return internal(e.what());
  } catch (const ManifestNumberError& e) {
    return internal(e.what());
  }
}

Result<Manifest> parseManifestJson(std::string_view text) {
  if (std::optional<Manifest> quick = quickManifestRead(text)) return std::move(*quick);
  // Not the usual shape: the whole document, with the refusals that come with it.
  return fullManifestRead(text);
}

Result<void> CheckManifestPlace(const Manifest& m, std::string_view kind, std::string_view username,
                                std::string_view id, std::string_view server) {
  const bool serverKind = kind == "server";
  const bool placed = m.Kind == (serverKind ? "server" : "account") &&
                      m.Username == (serverKind ? std::string_view() : username) && m.ID == id && m.Server == server;
  // The other place is not named: it may be another account's.
  if (!placed) return internal("the manifest describes another snapshot than the one it is stored as");
  return {};
}

std::unordered_map<std::string_view, const Node*> Manifest::Index() const {
  std::unordered_map<std::string_view, const Node*> index;
  index.reserve(Nodes.size());
  for (const Node& node : Nodes) index[node.Path] = &node;
  return index;
}

std::vector<Node> Manifest::Select(const std::vector<std::string>& selectors) const {
  if (selectors.empty()) return Nodes;
  std::vector<std::string_view> trimmed;
  trimmed.reserve(selectors.size());
  for (const std::string& selector : selectors) trimmed.push_back(manifestTrimSlashes(selector));
  std::vector<Node> chosen;
  for (const Node& node : Nodes) {
    const bool taken = std::any_of(trimmed.begin(), trimmed.end(), [&](std::string_view s) {
      return s.empty() || node.Path == s ||
             (node.Path.size() > s.size() && node.Path.starts_with(s) && node.Path[s.size()] == '/');
    });
    if (taken) chosen.push_back(node);
  }
  return chosen;
}

std::vector<Node> Manifest::Children(std::string_view folder) const {
  const std::string_view parent = manifestTrimSlashes(folder);
  std::vector<Node> children;
  for (const Node& node : Nodes) {
    if (node.Path.empty()) continue;
    const std::size_t slash = node.Path.find_last_of('/');
    const std::string_view own =
        slash == std::string::npos ? std::string_view() : std::string_view(node.Path).substr(0, slash);
    if (own == parent) children.push_back(node);
  }
  return children;
}

// ---- manifests in the repository ----

Result<std::string> Repo::manifestDir(std::string_view kind, std::string_view username) const {
  if (kind == "server") return p({"snapshots", "server"});
  return p({"snapshots", "accounts", username});
}

Result<void> Repo::SaveManifest(const Manifest& manifest) {
  if (!ValidSnapshotID(manifest.ID)) return badInput("invalid snapshot id");
  if (manifestAccountKind(manifest.Kind) && !system::CheckUsername(manifest.Username))
    return badInput("invalid username");
  const std::string json = manifestJson(manifest);
  const std::string path = TRY(manifestDir(manifest.Kind, manifest.Username)) + "/" + manifest.ID + ".json.enc";
  // Every blob the manifest names is durable under its name before the manifest exists.
  TRY_VOID(st_->Flush());
  const std::span<const unsigned char> key(key_);
  const Result<std::int64_t> written = st_->Write(
      path,
      [&](ByteWriter& out) {
        StringReader plain(json);
        return sealInto(key, out, plain);
      },
      StorePublish::NoReplace);
  if (!written) {
    if (isStoreExists(written.error())) return conflict(fmt::format("snapshot {} already exists", manifest.ID));
    return std::unexpected(written.error());
  }
  return {};
}

Result<Manifest> Repo::LoadManifest(std::string_view kind, std::string_view username, std::string_view id) {
  if (!ValidSnapshotID(id) || (manifestAccountKind(kind) && !system::CheckUsername(username))) {
    return badInput("invalid snapshot reference");
  }
  const std::string path = TRY(manifestDir(kind, username)) + "/" + std::string(id) + ".json.enc";
  Result<std::unique_ptr<ByteReader>> file = st_->Open(path);
  if (!file) return notFound(fmt::format("snapshot {} not found", id));
  const auto unreadable = [&](const Error& cause) { return wrapped(fmt::format("snapshot {} unreadable", id), cause); };
  Result<std::unique_ptr<ByteReader>> plain = openSealed(key_, std::move(*file));
  if (!plain) return unreadable(plain.error());
  StringWriter json;
  if (const Result<std::uint64_t> copied = copyStream(json, **plain); !copied) return unreadable(copied.error());
  Result<Manifest> manifest = parseManifestJson(json.text());
  if (!manifest) return unreadable(manifest.error());
  if (Result<void> placed = CheckManifestPlace(*manifest, kind, username, id, Server); !placed) {
    return unreadable(placed.error());
  }
  return manifest;
}

Result<std::vector<std::string>> Repo::ListSnapshots(std::string_view kind, std::string_view username) {
  if (manifestAccountKind(kind) && !system::CheckUsername(username)) return badInput("invalid username");
  constexpr std::string_view kSuffix = ".json.enc";
  std::vector<std::string> ids;
  const std::string folder = TRY(manifestDir(kind, username));
  for (const StoreEntry& entry : TRY(st_->List(folder))) {
    if (entry.Dir || !entry.Name.ends_with(kSuffix)) continue;
    std::string id = entry.Name.substr(0, entry.Name.size() - kSuffix.size());
    if (ValidSnapshotID(id)) ids.push_back(std::move(id));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

Result<std::vector<std::string>> Repo::ListAccounts() {
  std::vector<std::string> names;
  for (const StoreEntry& entry : TRY(st_->List(p({"snapshots", "accounts"})))) {
    if (entry.Dir && system::ValidLinuxUsername(entry.Name)) names.push_back(entry.Name);
  }
  return names;
}

Result<void> Repo::DeleteSnapshot(std::string_view kind, std::string_view username, std::string_view id) {
  if (!ValidSnapshotID(id) || (manifestAccountKind(kind) && !system::CheckUsername(username))) {
    return badInput("invalid snapshot reference");
  }
  return st_->Remove(TRY(manifestDir(kind, username)) + "/" + std::string(id) + ".json.enc");
}

}  // namespace korvel::snapshot
