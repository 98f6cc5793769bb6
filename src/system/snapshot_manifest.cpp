/*
 * Turns a snapshot's manifest into JSON text and back, and keeps such manifests as sealed files in
 * the repository's store. Saving validates the id, serialises, flushes the store and then
 * publishes one new file; loading opens that file, unseals it and parses the text. Parsing first
 * streams nodes directly into the result and falls back to a whole-document parse for an unusual
 * shape. Both routes share the code that reads the other members, so they must keep agreeing on
 * nulls, defaults and conversions. Snapshot ids are UTC stamps of fixed width that serve as file
 * names and sort by time.
 */
#include "system/snapshot_manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "system/safety.h"
#include "system/snapshot_repo.h"
#include "system/snapshot_seal.h"

namespace korvel::system {
namespace {

using ManifestJson = nlohmann::ordered_json;

// ASCII digits only, whatever the locale. Empty text passes, so callers settle the length before
// they rely on this.
bool manifestDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects text that manifestDigits accepted. There is no overflow check: the callers pass two or
// four digits, so the largest value is 9999.
int manifestNumber(std::string_view digits) {
  int value = 0;
  for (const char c : digits) value = value * 10 + (c - '0');
  return value;
}

// A civil date and time in UTC, or nothing when any field is out of range.
std::optional<SnapshotClock::time_point> manifestCivil(int year, int month, int day, int hour, int minute, int second) {
  // The calendar check knows month lengths and leap years: 2023-02-29 is refused and 2024-02-29
  // passes. Month 0 and day 0 fail here too.
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // Only upper bounds are tested, because the numbers come from plain digits and cannot be
  // negative. A leap second written as 60 is refused.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return SnapshotClock::time_point(std::chrono::sys_days(date).time_since_epoch() + std::chrono::hours(hour) +
                                   std::chrono::minutes(minute) + std::chrono::seconds(second));
}

// Splits a time into UTC calendar fields and the nanoseconds left over within the second.
void manifestSplitTime(SnapshotClock::time_point time, std::tm& civil, std::int64_t& nanos) {
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  // Floor rather than truncation keeps nanos in 0 to 999999999 before 1970 as well: half a second
  // before the epoch gives second -1 and 500000000 nanos.
  auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  nanos = (sinceEpoch - seconds).count();
  const std::time_t whole = seconds.count();
  gmtime_r(&whole, &civil);
}

// A missing member and a null both read as 0, which is what lets manifestJson leave out zero sizes
// and times. A string or other unsuitable type throws a JSON exception, which parseManifestJson
// turns into an error.
std::int64_t manifestInt(const nlohmann::json& json, const char* name) {
  const auto found = json.find(name);
  return found == json.end() || found->is_null() ? 0 : found->get<std::int64_t>();
}

// The text counterpart of manifestInt: missing and null give an empty string, and a value that is
// not a string throws.
std::string manifestText(const nlohmann::json& json, const char* name) {
  const auto found = json.find(name);
  return found == json.end() || found->is_null() ? std::string() : found->get<std::string>();
}

// "/www/site/" becomes "www/site" and "/" becomes empty. The result is a view into the argument,
// so the caller's string must outlive it.
std::string_view manifestTrimSlashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Decides whether the username is checked before it goes into a path; server snapshots have a
// folder without one.
bool manifestAccountKind(std::string_view kind) { return kind == "account"; }

}  // namespace

// The id has one-second resolution, so two calls within the same second give the same text.
// SaveManifest reports such a clash as a conflict instead of overwriting. Fixed-width fields,
// largest unit first, make text order equal time order.
std::string NewSnapshotID(SnapshotClock::time_point time) {
  std::tm civil{};
  std::int64_t nanos = 0;
  manifestSplitTime(time, civil, nanos);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", civil.tm_year + 1900, civil.tm_mon + 1, civil.tm_mday,
                     civil.tm_hour, civil.tm_min, civil.tm_sec);
}

// Reads the time back from an id, ignoring a suffix after the dash: "20240131T120000Z-ab12" and
// "20240131T120000Z" give the same moment. Unlike ValidSnapshotID, it also refuses dates that do
// not exist, such as month 13.
std::optional<SnapshotClock::time_point> SnapshotTime(std::string_view id) {
  // Without a dash, find returns npos and substr keeps the whole id.
  const std::string_view stamp = id.substr(0, id.find('-'));
  // The length test comes first, since the indexing and substr calls after it need all 16
  // characters.
  if (stamp.size() != 16 || stamp[8] != 'T' || stamp[15] != 'Z' || !manifestDigits(stamp.substr(0, 8)) ||
      !manifestDigits(stamp.substr(9, 6))) {
    return std::nullopt;
  }
  return manifestCivil(manifestNumber(stamp.substr(0, 4)), manifestNumber(stamp.substr(4, 2)),
                       manifestNumber(stamp.substr(6, 2)), manifestNumber(stamp.substr(9, 2)),
                       manifestNumber(stamp.substr(11, 2)), manifestNumber(stamp.substr(13, 2)));
}

// Checks the form alone, not whether the date exists. It guards the ids that become file names:
// digits, T, Z, a dash and lowercase hex leave no room for a slash or a dot.
bool ValidSnapshotID(std::string_view id) {
  // The stamp has 16 characters; a dash and four hex digits make 21. With other lengths refused
  // here, the fixed indexes below stay in range.
  if (id.size() != 16 && id.size() != 21) return false;
  if (!manifestDigits(id.substr(0, 8)) || id[8] != 'T' || !manifestDigits(id.substr(9, 6)) || id[15] != 'Z') {
    return false;
  }
  if (id.size() == 16) return true;
  return id[16] == '-' && std::all_of(id.begin() + 17, id.end(),
                                      [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Writes UTC with a Z, and a fraction only when there is one, in the form parseSnapshotRfc3339
// reads back.
std::string snapshotRfc3339(SnapshotClock::time_point time) {
  std::tm civil{};
  std::int64_t nanos = 0;
  manifestSplitTime(time, civil, nanos);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", civil.tm_year + 1900, civil.tm_mon + 1,
                                 civil.tm_mday, civil.tm_hour, civil.tm_min, civil.tm_sec);
  if (nanos > 0) {
    // Padding to nine digits keeps leading zeros: 250000000 ends as ".25" and 5000000 as ".005".
    // The trimming loop stops before the text is empty because nanos above zero has a nonzero
    // digit.
    std::string fraction = fmt::format("{:09}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + "Z";
}

// Accepts a fraction of one or more digits, upper or lower case T and Z, and numeric offsets. The
// result is in UTC.
std::optional<SnapshotClock::time_point> parseSnapshotRfc3339(std::string_view text) {
  // The shortest form is 19 characters of date and time plus a Z, so the size test covers the
  // fixed positions read below.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  // Start positions of the year, month, day, hour, minute and second; the year has four digits,
  // the others two.
  for (const std::size_t at : {0U, 5U, 8U, 11U, 14U, 17U}) {
    if (!manifestDigits(text.substr(at, at == 0 ? 4 : 2))) return std::nullopt;
  }
  auto time = manifestCivil(manifestNumber(text.substr(0, 4)), manifestNumber(text.substr(5, 2)),
                            manifestNumber(text.substr(8, 2)), manifestNumber(text.substr(11, 2)),
                            manifestNumber(text.substr(14, 2)), manifestNumber(text.substr(17, 2)));
  if (!time) return std::nullopt;
  std::string_view rest = text.substr(19);
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    std::size_t digits = 0;
    std::int64_t nanos = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
      // Digits beyond the ninth are counted, so that they are skipped, but not added: nanoseconds
      // are the finest unit here, and the sum cannot overflow.
      if (digits < 9) nanos = nanos * 10 + (rest[digits] - '0');
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".25" gives 25 after two digits, and seven more
    // tenfold steps make 250000000.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
    *time += std::chrono::duration_cast<SnapshotClock::duration>(std::chrono::nanoseconds(nanos));
    rest.remove_prefix(digits);
  }
  if (rest == "Z" || rest == "z") return time;
  // What remains must be exactly a sign, two digits, a colon and two digits; trailing text fails
  // on the size.
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':' || !manifestDigits(rest.substr(1, 2)) ||
      !manifestDigits(rest.substr(4, 2))) {
    return std::nullopt;
  }
  const auto offset =
      std::chrono::hours(manifestNumber(rest.substr(1, 2))) + std::chrono::minutes(manifestNumber(rest.substr(4, 2)));
  // A positive offset means local time is ahead of UTC, so it is subtracted: 12:00:00+02:00 is
  // 10:00:00Z.
  return rest[0] == '+' ? *time - offset : *time + offset;
}

// Empty optional members are left out, and the reader gives them the same empty value when absent.
// A new member needs a matching line in manifestMembersFromJson, or it is lost on loading.
std::string manifestJson(const Manifest& m) {
  // The ordered type keeps members in the order they are added, so equal manifests give equal
  // text. The reader does not depend on that order.
  ManifestJson json;
  json["format"] = m.Format;
  json["kind"] = m.Kind;
  json["id"] = m.ID;
  if (!m.Username.empty()) json["username"] = m.Username;
  json["server"] = m.Server;
  json["hostname"] = m.Hostname;
  json["createdAt"] = snapshotRfc3339(m.CreatedAt);
  if (!m.Parent.empty()) json["parent"] = m.Parent;
  json["status"] = m.Status;
  if (!m.Problems.empty()) json["problems"] = m.Problems;
  if (!m.Meta.is_null()) json["meta"] = m.Meta;
  if (m.Nodes.empty()) {
    // An empty list is written as null rather than [], and both reading routes take null as no
    // nodes.
    json["nodes"] = nullptr;
  } else {
    ManifestJson nodes = ManifestJson::array();
    for (const Node& n : m.Nodes) {
      // The one or two letter names are shared with ManifestSaxReader::nodeKey and the slow reader
      // below; change all three together. The mode is written even when it is 0.
      ManifestJson node;
      node["p"] = n.Path;
      node["t"] = n.Type;
      node["m"] = n.Mode;
      if (n.Size != 0) node["s"] = n.Size;
      if (n.MTime != 0) node["mt"] = n.MTime;
      if (!n.Blob.empty()) node["b"] = n.Blob;
      if (!n.Link.empty()) node["l"] = n.Link;
      nodes.push_back(std::move(node));
    }
    json["nodes"] = std::move(nodes);
  }
  if (!m.Databases.empty()) {
    ManifestJson dumps = ManifestJson::array();
    for (const DBDump& d : m.Databases) dumps.push_back({{"name", d.Name}, {"blob", d.Blob}, {"size", d.Size}});
    json["databases"] = std::move(dumps);
  }
  json["stats"] = {{"files", m.Stats.Files},
                   {"dirs", m.Stats.Dirs},
                   {"bytes", m.Stats.Bytes},
                   {"newBytes", m.Stats.NewBytes},
                   {"reusedFiles", m.Stats.ReusedFiles},
                   {"databases", m.Stats.Databases},
                   {"durationSec", m.Stats.DurationSec}};
  // Compact output with UTF-8 left unescaped. Bytes that are not valid UTF-8 become the
  // replacement character; the default handler would throw and the manifest could not be written.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Every member but "nodes" from a parsed document (which may hold "nodes" too, for the slow path).
Result<void> manifestMembersFromJson(const nlohmann::json& json, Manifest& m, bool withNodes) {
  // Looking up a name in a non-object finds nothing, so without this test a bare number or array
  // would pass as a manifest full of defaults.
  if (!json.is_object()) return internal("manifest is not a JSON object");
  m.Format = manifestInt(json, "format");
  m.Kind = manifestText(json, "kind");
  m.ID = manifestText(json, "id");
  m.Username = manifestText(json, "username");
  m.Server = manifestText(json, "server");
  m.Hostname = manifestText(json, "hostname");
  // A missing or empty time leaves CreatedAt at its default; only text that is present but
  // malformed is an error.
  if (const std::string created = manifestText(json, "createdAt"); !created.empty()) {
    const auto time = parseSnapshotRfc3339(created);
    if (!time) return internal("manifest createdAt is not an RFC 3339 time");
    m.CreatedAt = *time;
  }
  m.Parent = manifestText(json, "parent");
  m.Status = manifestText(json, "status");
  if (const auto found = json.find("problems"); found != json.end() && !found->is_null()) {
    m.Problems = found->get<std::vector<std::string>>();
  }
  if (const auto found = json.find("meta"); found != json.end()) m.Meta = *found;
  // False on the fast route, where the nodes already sit in m and the document holds the other
  // members.
  if (withNodes) {
    if (const auto found = json.find("nodes"); found != json.end() && !found->is_null()) {
      m.Nodes.reserve(found->size());
      // get_ref throws when the member is not an array, so a wrong shape is an error and not an
      // empty list.
      for (const nlohmann::json& item : found->get_ref<const nlohmann::json::array_t&>()) {
        Node n;
        n.Path = manifestText(item, "p");
        n.Type = manifestText(item, "t");
        // Narrows to 32 bits just as nodeNumber does, so both routes give the same mode.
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

// Reads a manifest's events straight into its structs: the node list, nearly all of a manifest,
// goes into Node values without a document in between; every other top-level member is built
// as a small document and read like before. Whatever is not the usual shape (a node member of
// another type or name, a repeated top-level member, bad JSON) stops the reading, and the caller
// reads the text again the slow way, which gives such input the same result or refusal as ever.
class ManifestSaxReader {
 public:
  using Json = nlohmann::json;

  // Nodes are written into m as they arrive, so after a failed reading m is partly filled and must
  // be thrown away.
  explicit ManifestSaxReader(Manifest& m) : m_(m) {}

  // The members other than "nodes", as one object.
  Json& rest() { return rest_; }

  // A null in place of the node list counts as the whole value, hence the step straight back to
  // Top.
  bool null() {
    if (state_ == State::Node) return nodeNull();
    if (state_ == State::NodesValue) {
      state_ = State::Top;
      return true;
    }
    return value(Json(nullptr));
  }
  // No node field is boolean, so one inside a node ends the fast route.
  bool boolean(bool v) { return state_ == State::Node ? false : value(Json(v)); }
  bool number_integer(Json::number_integer_t v) {  // NOLINT(readability-identifier-naming)
    return state_ == State::Node ? nodeNumber(v) : value(Json(v));
  }
  bool number_unsigned(Json::number_unsigned_t v) {  // NOLINT(readability-identifier-naming)
    return state_ == State::Node ? nodeNumber(static_cast<std::int64_t>(v)) : value(Json(v));
  }
  // A fractional number in a node is left to the slow route, whose conversion to an integer then
  // decides the result.
  bool number_float(Json::number_float_t v, const Json::string_t& /*text*/) {  // NOLINT(readability-identifier-naming)
    return state_ == State::Node ? false : value(Json(v));
  }
  bool string(Json::string_t& v) { return state_ == State::Node ? nodeText(v) : value(Json(std::move(v))); }
  bool binary(Json::binary_t& /*v*/) { return false; }

  // An object may open the document, a node, or a captured value. Elsewhere, as with a nested
  // object inside a node, false stops the parser.
  bool start_object(std::size_t /*size*/) {  // NOLINT(readability-identifier-naming)
    switch (state_) {
      case State::Start:
        state_ = State::Top;
        return true;
      case State::Nodes:
        m_.Nodes.emplace_back();
        // Forgets the previous node's last field, so a value cannot land in it before a key is
        // read.
        field_ = Field::None;
        state_ = State::Node;
        return true;
      case State::Capture:
        return open(Json::object());
      default:
        return false;
    }
  }
  bool key(Json::string_t& name) {
    if (state_ == State::Node) return nodeKey(name);
    if (state_ == State::Capture) {
      // The slot's address stays valid while other keys are added, because this JSON type keeps
      // object members in a std::map. A repeated key inside a captured member reuses the slot, so
      // the last value wins, as in a full parse.
      pending_ = &(*stack_.back())[name];
      return true;
    }
    // "nodes" needs its own flag because it is not put into rest_, so contains cannot notice a
    // second one.
    if (state_ != State::Top || rest_.contains(name) || (name == "nodes" && sawNodes_)) return false;
    if (name == "nodes") {
      sawNodes_ = true;
      state_ = State::NodesValue;
      return true;
    }
    pending_ = &rest_[name];
    state_ = State::Capture;
    return true;
  }
  // The state tells which object ended: a node, the document itself, or one inside a captured
  // member.
  bool end_object() {  // NOLINT(readability-identifier-naming)
    if (state_ == State::Node) {
      state_ = State::Nodes;
      return true;
    }
    if (state_ == State::Top) {
      state_ = State::Done;
      return true;
    }
    return close();
  }
  bool start_array(std::size_t /*size*/) {  // NOLINT(readability-identifier-naming)
    if (state_ == State::NodesValue) {
      state_ = State::Nodes;
      return true;
    }
    return state_ == State::Capture ? open(Json::array()) : false;
  }
  bool end_array() {  // NOLINT(readability-identifier-naming)
    if (state_ == State::Nodes) {
      state_ = State::Top;
      return true;
    }
    return close();
  }
  // Returning false makes sax_parse fail without an exception; the slow parse then throws the
  // error with its message.
  bool parse_error(std::size_t /*at*/, const std::string& /*token*/,  // NOLINT(readability-identifier-naming)
                   const nlohmann::detail::exception& /*e*/) {
    return false;
  }

  bool done() const { return state_ == State::Done; }

 private:
  // Start goes to Top at the opening brace. From Top, a plain member goes through Capture and
  // back, while "nodes" goes through NodesValue, Nodes and Node. The closing brace leads to Done.
  enum class State : std::uint8_t { Start, Top, Capture, NodesValue, Nodes, Node, Done };
  enum class Field : std::uint8_t { None, Path, Type, Mode, Size, MTime, Blob, Link };

  // A value inside a captured member: into the open container or as the member itself.
  bool value(Json v) {
    // Also refuses a bare value at the document's start or directly inside the node list.
    if (state_ != State::Capture) return false;
    if (!stack_.empty() && stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(v));
    } else {
      *pending_ = std::move(v);
    }
    // With no container open, the value was the whole member, so the next key belongs to the top
    // level.
    if (stack_.empty()) state_ = State::Top;
    return true;
  }
  bool open(Json container) {
    Json* slot = nullptr;
    if (!stack_.empty() && stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(container));
      // This pointer into the array stays valid while the child is open, since nothing is appended
      // to the parent until the child is closed and popped.
      slot = &stack_.back()->back();
    } else {
      *pending_ = std::move(container);
      slot = pending_;
    }
    stack_.push_back(slot);
    return true;
  }
  bool close() {
    if (state_ != State::Capture || stack_.empty()) return false;
    stack_.pop_back();
    if (stack_.empty()) state_ = State::Top;
    return true;
  }

  // Maps a node's member name to its field. An unknown name gives None and stops the fast route,
  // so it is not silently dropped there.
  bool nodeKey(const Json::string_t& name) {
    static constexpr std::array<std::pair<std::string_view, Field>, 7> kFields{{{"p", Field::Path},
                                                                                {"t", Field::Type},
                                                                                {"m", Field::Mode},
                                                                                {"s", Field::Size},
                                                                                {"mt", Field::MTime},
                                                                                {"b", Field::Blob},
                                                                                {"l", Field::Link}}};
    field_ = Field::None;
    for (const auto& [text, field] : kFields) {
      if (name == text) field_ = field;
    }
    return field_ != Field::None;
  }
  // Null when the current field is numeric or unset; nodeText uses that to refuse text there, and
  // nodeNull to choose between clearing and zero.
  std::string* nodeTextField() {
    Node& n = m_.Nodes.back();
    switch (field_) {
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
  bool nodeText(Json::string_t& v) {
    std::string* target = nodeTextField();
    if (target == nullptr) return false;
    *target = std::move(v);
    return true;
  }
  bool nodeNumber(std::int64_t v) {
    Node& n = m_.Nodes.back();
    switch (field_) {
      case Field::Mode:
        n.Mode = static_cast<std::uint32_t>(v);
        return true;
      case Field::Size:
        n.Size = v;
        return true;
      case Field::MTime:
        n.MTime = v;
        return true;
      default:
        return false;
    }
  }
  // Matches manifestText and manifestInt, where null means empty text or 0. With no field set,
  // nodeNumber returns false.
  bool nodeNull() {
    if (std::string* target = nodeTextField()) {
      target->clear();
      return true;
    }
    return nodeNumber(0);
  }

  Manifest& m_;
  Json rest_ = Json::object();
  // Open containers of the member being captured, outermost first; empty means the member is not
  // inside a container. The pointers lead into rest_, so the reader must not be copied or moved
  // during a parse.
  std::vector<Json*> stack_;
  // Where the next value goes unless the innermost open container is an array. Set by key before
  // each member's value.
  Json* pending_ = nullptr;
  State state_ = State::Start;
  Field field_ = Field::None;
  bool sawNodes_ = false;
};

}  // namespace

Result<Manifest> parseManifestJson(std::string_view text) {
  try {
    {
      // This manifest lives in its own block, so nodes from an abandoned fast reading do not leak
      // into the slow one.
      Manifest m;
      ManifestSaxReader reader(m);
      if (nlohmann::json::sax_parse(text, &reader) && reader.done()) {
        // An error here, such as a bad createdAt, is final: the shape was fine, and the slow route
        // would read the same members.
        TRY_VOID(manifestMembersFromJson(reader.rest(), m, false));
        return m;
      }
    }
    // Not the usual shape: the whole document, with the refusals that come with it.
    const nlohmann::json json = nlohmann::json::parse(text);
    Manifest m;
    TRY_VOID(manifestMembersFromJson(json, m, true));
    return m;
  } catch (const nlohmann::json::exception& e) {
    // Catches bad JSON from the slow parse and wrong member types from either route, so callers
    // see an error result rather than an exception.
    return internal(e.what());
  }
}

// Maps each path to its node. The pointers lead into Nodes, so the index must not be used after
// that vector is changed or destroyed. If a path occurs twice, the later node wins.
std::unordered_map<std::string, const Node*> Manifest::Index() const {
  std::unordered_map<std::string, const Node*> index;
  index.reserve(Nodes.size());
  for (const Node& node : Nodes) index[node.Path] = &node;
  return index;
}

std::vector<Node> Manifest::Select(const std::vector<std::string>& selectors) const {
  // No selectors means everything, not nothing.
  if (selectors.empty()) return Nodes;
  std::vector<std::string_view> trimmed;
  trimmed.reserve(selectors.size());
  for (const std::string& selector : selectors) trimmed.push_back(manifestTrimSlashes(selector));
  std::vector<Node> chosen;
  for (const Node& node : Nodes) {
    // The slash test keeps matches to whole path elements: "www" takes "www" and "www/index.html"
    // but not "www2". A selector of "/" trims to empty and takes every node. A node matched by
    // several selectors is still added once, in manifest order.
    const bool taken = std::any_of(trimmed.begin(), trimmed.end(), [&](std::string_view s) {
      return s.empty() || node.Path == s ||
             (node.Path.size() > s.size() && node.Path.starts_with(s) && node.Path[s.size()] == '/');
    });
    if (taken) chosen.push_back(node);
  }
  return chosen;
}

// Direct children only, found by comparing each node's parent path with the folder: for "a", "a/b"
// is returned and "a/b/c" is not. An empty folder or "/" lists the top level.
std::vector<Node> Manifest::Children(std::string_view folder) const {
  const std::string_view parent = manifestTrimSlashes(folder);
  std::vector<Node> children;
  for (const Node& node : Nodes) {
    // A node with an empty path would otherwise have an empty parent and appear among the top
    // level's children.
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
  // The username plays no part for server snapshots, so callers may leave it empty.
  if (kind == "server") return p({"snapshots", "server"});
  return p({"snapshots", "accounts", username});
}

Result<void> Repo::SaveManifest(const Manifest& manifest) {
  // Both checks come before the path is built, because the id and the username become parts of it.
  if (!ValidSnapshotID(manifest.ID)) return badInput("invalid snapshot id");
  if (manifestAccountKind(manifest.Kind) && !CheckUsername(manifest.Username)) return badInput("invalid username");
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
  // NoReplace makes an existing manifest fail the write, so a saved snapshot is not overwritten.
  // That case is reported as a conflict, other failures as they came.
  if (!written) {
    if (isStoreExists(written.error())) return conflict(fmt::format("snapshot {} already exists", manifest.ID));
    return std::unexpected(written.error());
  }
  return {};
}

Result<Manifest> Repo::LoadManifest(std::string_view kind, std::string_view username, std::string_view id) {
  if (!ValidSnapshotID(id) || (manifestAccountKind(kind) && !CheckUsername(username))) {
    return badInput("invalid snapshot reference");
  }
  const std::string path = TRY(manifestDir(kind, username)) + "/" + std::string(id) + ".json.enc";
  Result<std::unique_ptr<ByteReader>> file = st_->Open(path);
  if (!file) return notFound(fmt::format("snapshot {} not found", id));
  // Used for failures after the file was opened: it keeps the cause and sets a damaged manifest
  // apart from one that was not found.
  const auto unreadable = [&](const Error& cause) { return wrapped(fmt::format("snapshot {} unreadable", id), cause); };
  Result<std::unique_ptr<ByteReader>> plain = openSealed(key_, std::move(*file));
  if (!plain) return unreadable(plain.error());
  StringWriter json;
  // The whole plain text is gathered before parsing, so a read or unsealing error met on the way
  // is returned before any JSON is looked at.
  if (const Result<std::uint64_t> copied = copyStream(json, **plain); !copied) return unreadable(copied.error());
  Result<Manifest> manifest = parseManifestJson(json.text());
  if (!manifest) return unreadable(manifest.error());
  return manifest;
}

// Returns ids, oldest first, judging by file names without opening the manifests. Names that are
// not valid ids are skipped without an error.
Result<std::vector<std::string>> Repo::ListSnapshots(std::string_view kind, std::string_view username) {
  if (manifestAccountKind(kind) && !CheckUsername(username)) return badInput("invalid username");
  constexpr std::string_view kSuffix = ".json.enc";
  std::vector<std::string> ids;
  const std::string folder = TRY(manifestDir(kind, username));
  for (const StoreEntry& entry : TRY(st_->List(folder))) {
    if (entry.Dir || !entry.Name.ends_with(kSuffix)) continue;
    // Cuts the nine characters of the suffix: "20240131T120000Z.json.enc" leaves the 16-character
    // id.
    std::string id = entry.Name.substr(0, entry.Name.size() - kSuffix.size());
    if (ValidSnapshotID(id)) ids.push_back(std::move(id));
  }
  // Text order is time order here; an id with a suffix follows the bare id of the same second.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Names come from folders alone, so an account whose folder holds no manifest is listed too. The
// order is the one the store returns.
Result<std::vector<std::string>> Repo::ListAccounts() {
  std::vector<std::string> names;
  for (const StoreEntry& entry : TRY(st_->List(p({"snapshots", "accounts"})))) {
    if (entry.Dir && ValidLinuxUsername(entry.Name)) names.push_back(entry.Name);
  }
  return names;
}

// Removes the manifest file alone; the blobs it names are not touched here. The reference is
// validated first because its parts form the path to be removed.
Result<void> Repo::DeleteSnapshot(std::string_view kind, std::string_view username, std::string_view id) {
  if (!ValidSnapshotID(id) || (manifestAccountKind(kind) && !CheckUsername(username))) {
    return badInput("invalid snapshot reference");
  }
  return st_->Remove(TRY(manifestDir(kind, username)) + "/" + std::string(id) + ".json.enc");
}

}  // namespace korvel::system
