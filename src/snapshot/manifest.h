// One snapshot's description: its id, what was captured (the file-system entries with the blob
// of each file's content, the database dumps, the account metadata), the problems met and the
// counters. Stored in the repository as sealed compact JSON (snapshot/repo.h).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"

namespace korvel::snapshot {

using SnapshotClock = std::chrono::system_clock;

// The capture time in UTC as "20261201T030000Z" (no suffix).
std::string NewSnapshotID(SnapshotClock::time_point time);
// The time of the part before the first "-", read as UTC; nothing when it does not parse or
// lies beyond what the clock holds (after 2262-04-11).
std::optional<SnapshotClock::time_point> SnapshotTime(std::string_view id);
// ^\d{8}T\d{6}Z(-[0-9a-f]{4})?$
bool ValidSnapshotID(std::string_view id);

// RFC 3339 in UTC with the suffix Z and up to nine fractional digits, trailing zeros dropped.
std::string snapshotRfc3339(SnapshotClock::time_point time);
// RFC 3339 with any offset; nothing for other text and for a time the clock cannot hold (given
// by a person, such as the moment a recovery goes back to).
std::optional<SnapshotClock::time_point> parseSnapshotRfc3339(std::string_view text);
// The same for a time stored in a repository (manifests, repo.json): a well-formed time past the
// clock's range becomes its first or last second, so that the document holding it stays readable.
std::optional<SnapshotClock::time_point> parseStoredSnapshotRfc3339(std::string_view text);

struct Node {
  std::string Path;        // p
  std::string Type;        // t: "f", "d" or "l"
  std::uint32_t Mode = 0;  // m: permission bits
  std::int64_t Size = 0;   // s, omitted when 0
  std::int64_t MTime = 0;  // mt, omitted when 0
  std::string Blob;        // b, omitted when empty
  std::string Link;        // l, omitted when empty
};

struct DBDump {
  std::string Name;
  std::string Blob;
  std::int64_t Size = 0;
};

struct Stats {
  std::int64_t Files = 0;
  std::int64_t Dirs = 0;
  std::int64_t Bytes = 0;
  std::int64_t NewBytes = 0;
  std::int64_t ReusedFiles = 0;
  std::int64_t Databases = 0;
  std::int64_t DurationSec = 0;
};

inline constexpr std::int64_t kManifestFormat = 3;

struct Manifest {
  std::int64_t Format = kManifestFormat;
  std::string Kind;  // "server" or "account"
  std::string ID;
  std::string Username;
  std::string Server;
  std::string Hostname;
  SnapshotClock::time_point CreatedAt{};
  std::string Parent;
  // The snapshot schedule whose run made it; empty for every other snapshot. A schedule's
  // retention forgets only its own snapshots.
  std::string Schedule;
  std::string Status;
  std::vector<std::string> Problems;
  nlohmann::json Meta;  // null when there is none
  std::vector<Node> Nodes;
  std::vector<DBDump> Databases;
  snapshot::Stats Stats;  // NOLINT(readability-identifier-naming)

  // Path to node; of two nodes with one path the later wins. Keys and pointers into Nodes.
  std::unordered_map<std::string_view, const Node*> Index() const;
  // The nodes a list of selector paths names (all of them for no selector), in manifest order.
  std::vector<Node> Select(const std::vector<std::string>& selectors) const;
  // The nodes one folder level below a folder path ("" for the top level), in manifest order.
  std::vector<Node> Children(std::string_view folder) const;
};

// Compact JSON with the members in their fixed order and the omission rules.
std::string manifestJson(const Manifest& manifest);
// The usual shape read the quick way, else the whole document by the JSON library.
Result<Manifest> parseManifestJson(std::string_view json);
// The two ways of reading, each on its own so that they can be held against each other: the
// quick one gives nothing for any text that is not the usual shape; where it gives a manifest,
// the full one gives the same.
std::optional<Manifest> quickManifestRead(std::string_view json);
Result<Manifest> fullManifestRead(std::string_view json);

// A manifest opens under the repository's key wherever it lies, so a copy put in another place
// (another account's folder, another id's name, another server's repository) would pass for the
// snapshot of that place. Every load checks that the manifest describes the snapshot it was
// asked for: kind ("server", else "account" with the username), id and the repository's server.
Result<void> CheckManifestPlace(const Manifest& manifest, std::string_view kind, std::string_view username,
                                std::string_view id, std::string_view server);

}  // namespace korvel::snapshot
