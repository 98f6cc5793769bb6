#include "system/snapshot_manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "system/safety.h"
#include "system/snapshot_repo.h"
#include "system/snapshot_seal.h"

namespace korvel::system {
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

// A civil date and time in UTC, or nothing when any field is out of range.
std::optional<SnapshotClock::time_point> manifestCivil(int year, int month, int day, int hour, int minute, int second) {
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return SnapshotClock::time_point(std::chrono::sys_days(date).time_since_epoch() + std::chrono::hours(hour) +
                                   std::chrono::minutes(minute) + std::chrono::seconds(second));
}

void manifestSplitTime(SnapshotClock::time_point time, std::tm& civil, std::int64_t& nanos) {
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  nanos = (sinceEpoch - seconds).count();
  const std::time_t whole = seconds.count();
  gmtime_r(&whole, &civil);
}

std::int64_t manifestInt(const nlohmann::json& json, const char* name) {
  const auto found = json.find(name);
  return found == json.end() || found->is_null() ? 0 : found->get<std::int64_t>();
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
  return manifestCivil(manifestNumber(stamp.substr(0, 4)), manifestNumber(stamp.substr(4, 2)),
                       manifestNumber(stamp.substr(6, 2)), manifestNumber(stamp.substr(9, 2)),
                       manifestNumber(stamp.substr(11, 2)), manifestNumber(stamp.substr(13, 2)));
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

std::optional<SnapshotClock::time_point> parseSnapshotRfc3339(std::string_view text) {
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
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
      if (digits < 9) nanos = nanos * 10 + (rest[digits] - '0');
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
    *time += std::chrono::duration_cast<SnapshotClock::duration>(std::chrono::nanoseconds(nanos));
    rest.remove_prefix(digits);
  }
  if (rest == "Z" || rest == "z") return time;
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':' || !manifestDigits(rest.substr(1, 2)) ||
      !manifestDigits(rest.substr(4, 2))) {
    return std::nullopt;
  }
  const auto offset =
      std::chrono::hours(manifestNumber(rest.substr(1, 2))) + std::chrono::minutes(manifestNumber(rest.substr(4, 2)));
  return rest[0] == '+' ? *time - offset : *time + offset;
}

std::string manifestJson(const Manifest& m) {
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
    json["nodes"] = nullptr;
  } else {
    ManifestJson nodes = ManifestJson::array();
    for (const Node& n : m.Nodes) {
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
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Manifest> parseManifestJson(std::string_view text) {
  Manifest m;
  try {
    const nlohmann::json json = nlohmann::json::parse(text);
    if (!json.is_object()) return internal("manifest is not a JSON object");
    m.Format = manifestInt(json, "format");
    m.Kind = manifestText(json, "kind");
    m.ID = manifestText(json, "id");
    m.Username = manifestText(json, "username");
    m.Server = manifestText(json, "server");
    m.Hostname = manifestText(json, "hostname");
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
  } catch (const nlohmann::json::exception& e) {
    return internal(e.what());
  }
  return m;
}

std::unordered_map<std::string, const Node*> Manifest::Index() const {
  std::unordered_map<std::string, const Node*> index;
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
  const auto unreadable = [&](const Error& cause) { return wrapped(fmt::format("snapshot {} unreadable", id), cause); };
  Result<std::unique_ptr<ByteReader>> plain = openSealed(key_, std::move(*file));
  if (!plain) return unreadable(plain.error());
  StringWriter json;
  if (const Result<std::uint64_t> copied = copyStream(json, **plain); !copied) return unreadable(copied.error());
  Result<Manifest> manifest = parseManifestJson(json.text());
  if (!manifest) return unreadable(manifest.error());
  return manifest;
}

Result<std::vector<std::string>> Repo::ListSnapshots(std::string_view kind, std::string_view username) {
  if (manifestAccountKind(kind) && !CheckUsername(username)) return badInput("invalid username");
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
    if (entry.Dir && ValidLinuxUsername(entry.Name)) names.push_back(entry.Name);
  }
  return names;
}

Result<void> Repo::DeleteSnapshot(std::string_view kind, std::string_view username, std::string_view id) {
  if (!ValidSnapshotID(id) || (manifestAccountKind(kind) && !CheckUsername(username))) {
    return badInput("invalid snapshot reference");
  }
  return st_->Remove(TRY(manifestDir(kind, username)) + "/" + std::string(id) + ".json.enc");
}

}  // namespace korvel::system
