#include "snapshot/restore.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <set>
#include <unordered_map>
#include <utility>

#include "backup/account_restore.h"
#include "backup/archive_restore.h"
#include "backup/disk_room.h"
#include "common/background.h"
#include "common/text.h"
#include "database/account_store.h"
#include "database/uuid.h"
#include "snapshot/files.h"
#include "system/crontab.h"
#include "system/host_form.h"
#include "system/mariadb.h"
#include "system/safety.h"
#include "system/user_runner.h"

namespace korvel::snapshot {

namespace {

constexpr std::size_t kSnapRestoreSelectiveCap = 30;
constexpr std::size_t kSnapRestoreFullCap = 20;
constexpr std::size_t kSnapRestoreDumpChunk = std::size_t{256} * 1024;

// What a sealed blob of a given plaintext size can measure on the store. Deflate spends at most
// two bytes on any input byte (literal and match codes are at most 15 bits plus extra bits, a match
// covers three bytes or more) and packs no more than 1032 bytes into one, whatever the level; the
// backup stream adds its 16-byte header and 20 bytes to each chunk of at most 1 MiB, one chunk at
// least. The bounds are loose on purpose: only a blob that cannot hold the recorded size fails.
constexpr std::int64_t kSnapRestoreSaneSize = std::int64_t{1} << 56;
bool snapRestoreSealedFits(std::int64_t sealed, std::int64_t size) {
  const std::int64_t deflated = (2 * size) + (std::int64_t{1} << 20);
  const std::int64_t chunks = (deflated / static_cast<std::int64_t>(backup::kBackupChunkSize)) + 2;
  const std::int64_t most = 16 + deflated + (20 * chunks);
  const std::int64_t least = 16 + 20 + (size / 1032);
  return sealed >= least && sealed <= most;
}

// Why one stored content cannot give back what the manifest records of it; empty when it can, as
// far as the listing of the store tells.
std::string snapRestoreContentFault(const std::unordered_map<std::string, std::int64_t>& sealed,
                                    const std::string& blob, std::int64_t size) {
  if (size < 0 || size > kSnapRestoreSaneSize) return fmt::format("its recorded size {} is not possible", size);
  if (blob.empty()) return size == 0 ? "" : "its content was never stored";
  const auto found = sealed.find(blob);
  if (found == sealed.end()) return "its content is missing";
  // A store that does not say how large a file is lists it as 0 bytes, which no sealed blob is.
  if (found->second > 0 && !snapRestoreSealedFits(found->second, size)) {
    return fmt::format("its stored content ({} bytes sealed) cannot hold the recorded {} bytes", found->second, size);
  }
  return "";
}

// The full restore's refusal to start: a file or dump whose content the repository cannot give
// back as recorded. Checked on one listing of the store, before anything of the account is
// touched.
Result<void> snapRestoreCheckBlobs(snapshot::Repo& repo, const snapshot::Manifest& manifest) {
  const std::unordered_map<std::string, std::int64_t> sealed = TRY(repo.ListBlobSizes());
  const auto refuse = [](std::string_view what, const std::string& fault) {
    return notFound(fmt::format(
        "the snapshot cannot be restored as recorded ({}: {}), so the account was left as it was", what, fault));
  };
  for (const snapshot::Node& node : manifest.Nodes) {
    if (node.Type != "f") continue;
    const std::string fault = snapRestoreContentFault(sealed, node.Blob, node.Size);
    if (!fault.empty()) return refuse(system::QuotedText(node.Path), fault);
  }
  for (const snapshot::DBDump& dump : manifest.Databases) {
    const std::string fault =
        dump.Blob.empty() ? "its content was never stored" : snapRestoreContentFault(sealed, dump.Blob, dump.Size);
    if (!fault.empty()) return refuse("the dump of " + system::QuotedText(dump.Name), fault);
  }
  return {};
}

// The requested paths that select nothing of the snapshot.
std::vector<std::string> snapRestoreMissingPaths(const snapshot::Manifest& manifest,
                                                 const std::vector<std::string>& paths) {
  std::vector<std::string> missing;
  for (const std::string& path : paths) {
    if (manifest.Select({path}).empty()) missing.push_back(system::QuotedText(path));
  }
  return missing;
}

// Reads the dump's blob through to its end, so that a damaged one fails before the live database
// is touched.
Result<void> snapRestoreReadDump(snapshot::Repo& repo, const std::string& blob, std::int64_t size) {
  std::unique_ptr<ByteReader> reader = TRY(repo.OpenBlob(blob, size));
  std::string buffer(kSnapRestoreDumpChunk, '\0');
  for (;;) {
    if (TRY(reader->read(buffer)) == 0) return {};
  }
}

// The databases the account's metadata lists that the snapshot holds no dump of (a dump that
// failed when the snapshot was taken): the full restore could not bring them back, unless the
// live one was kept. Kept databases the metadata does not list are named too.
std::vector<std::string> snapRestoreUndumped(const nlohmann::json& meta, const snapshot::Manifest& manifest,
                                             const std::vector<std::string>& kept) {
  std::vector<std::string> absent;
  std::set<std::string> keptNames(kept.begin(), kept.end());
  static const nlohmann::json kNoneListed = nlohmann::json::array();
  const auto listed = meta.find("databases");
  const nlohmann::json& entries = listed != meta.end() && listed->is_array() ? *listed : kNoneListed;
  for (const nlohmann::json& entry : entries) {
    const std::string name = backup::metadataText(entry, "name");
    if (name.empty()) continue;
    const bool dumped =
        std::ranges::any_of(manifest.Databases, [&](const snapshot::DBDump& dump) { return dump.Name == name; });
    if (dumped) continue;
    absent.push_back(keptNames.erase(name) > 0
                         ? fmt::format("database {} is not in the snapshot; the live database was kept", name)
                         : fmt::format("database {} is not in the snapshot, so it was not restored", name));
  }
  for (const std::string& name : keptNames) {
    absent.push_back(fmt::format("database {} is not in the snapshot; the live database was kept", name));
  }
  return absent;
}

// Whether the chosen nodes fit beside the rest of the home: the files they overwrite in the
// folder give their room back, everything else in the home stays counted against the quota.
Result<void> snapRestoreRoom(database::DB& db, const std::string& accountID, const std::string& user,
                             const std::string& folder, const std::vector<snapshot::Node>& nodes) {
  std::vector<std::string> paths;
  for (const snapshot::Node& node : nodes) {
    if (node.Type == "f") paths.push_back(node.Path);
  }
  const backup::HomeRoom room = TRY(backup::AccountHomeRoom(db, accountID, user));
  return backup::CheckHomeRoom(room, snapshotFileBytes(nodes), TRY(backup::ReplacedBytes(folder, paths)),
                               "the restore");
}

}  // namespace

std::uint64_t snapshotFileBytes(const std::vector<snapshot::Node>& nodes) {
  std::uint64_t total = 0;
  for (const snapshot::Node& node : nodes) {
    if (node.Type == "f" && node.Size > 0) total = backup::addBytes(total, static_cast<std::uint64_t>(node.Size));
  }
  return total;
}

std::vector<std::string> capSnapshotProblems(std::vector<std::string> problems, std::size_t cap) {
  if (problems.size() <= cap) return problems;
  const std::size_t more = problems.size() - cap;
  problems.resize(cap);
  problems.push_back(fmt::format("… and {} more", more));
  return problems;
}

Result<void> importSnapshotDump(snapshot::Repo& repo, std::string_view database, const std::string& blob,
                                std::int64_t size) {
  if (system::devMode()) return {};
  if (!system::ValidDBName(database)) {
    return badInput(fmt::format("invalid database name: {}", system::QuotedText(database)));
  }
  // A live database is only replaced by a dump that is read whole first (a damaged blob fails
  // here, before anything changed); then it goes, so that the database comes back as the
  // snapshot has it, without the tables made since.
  if (TRY(system::DatabaseExists(database))) {
    TRY_VOID(snapRestoreReadDump(repo, blob, size));
    TRY_VOID(system::DropDatabase(database));
  }
  std::unique_ptr<ByteReader> reader = TRY(repo.OpenBlob(blob, size));
  std::string buffer(kSnapRestoreDumpChunk, '\0');
  return system::ImportDatabaseDump(database, [&]() -> Result<std::string> {
    const std::size_t n = TRY(reader->read(buffer));
    return buffer.substr(0, n);
  });
}

std::vector<std::string> SnapshotRestorer::snapRestoreFiles(snapshot::Repo& repo, std::string_view username,
                                                            const std::string& destination,
                                                            std::vector<snapshot::Node> nodes) {
  std::ranges::sort(nodes, [](const snapshot::Node& a, const snapshot::Node& b) { return a.Path < b.Path; });
  std::vector<std::string> problems;
  snapshot::SnapshotPrefetch feed(repo, std::move(nodes));
  auto written = system::AsUser(
      username, [&]() -> Result<void> { return snapshot::writeSnapshotNodes(feed, destination, problems); });
  feed.stop();
  if (!written) problems.push_back(written.error().message());
  return problems;
}

std::vector<std::string> SnapshotRestorer::snapRestoreDatabases(snapshot::Repo& repo,
                                                                const snapshot::Manifest& manifest,
                                                                std::string_view username,
                                                                const std::vector<std::string>* names,
                                                                const std::vector<std::string>& accounts) {
  std::vector<std::string> problems;
  for (const snapshot::DBDump& dump : manifest.Databases) {
    if (names != nullptr && std::ranges::find(*names, dump.Name) == names->end()) continue;
    // bob's snapshot may hold bob_x_shop from before the account bob_x was made: it is bob_x's now.
    const bool owned = system::ValidDBName(dump.Name) && backup::accountOwnsDatabase(username, dump.Name, accounts);
    if (!owned) {
      problems.push_back("skipped database not owned by account: " + dump.Name);
      continue;
    }
    if (auto imported = importer_(repo, dump.Name, dump.Blob, dump.Size); !imported) {
      problems.push_back(dump.Name + ": " + imported.error().message());
    }
  }
  return problems;
}

void SnapshotRestorer::restoreAccountSnapshot(const SnapshotProgress& progress, const SnapshotRestoreRequest& request) {
  auto opened = opener_(request.DestinationID);
  if (!opened) {
    progress(backup::kRestoreFailed, "Destination", opened.error().message());
    return;
  }
  const std::unique_ptr<std::function<void()>, void (*)(std::function<void()>*)> release(&opened->release,
                                                                                         [](std::function<void()>* fn) {
                                                                                           if (*fn) (*fn)();
                                                                                         });
  snapshot::Repo& repo = *opened->repo;
  const std::string& user = request.Username;

  progress(backup::kRestoreRunning, "Reading snapshot", "Loading snapshot " + request.SnapshotID + "…");
  auto loaded = repo.LoadManifest("account", user, request.SnapshotID);
  if (!loaded) {
    progress(backup::kRestoreFailed, "Snapshot", loaded.error().message());
    return;
  }
  const snapshot::Manifest& manifest = *loaded;
  nlohmann::json meta = manifest.Meta.is_object() ? manifest.Meta : nlohmann::json::object();
  std::string accountID = request.AccountID;
  if (accountID.empty()) {
    // A failed read is no missing account: that would take the path that replaces the account.
    auto found = database::AccountStore(db_).FindIDByUsername(user);
    if (!found) {
      progress(backup::kRestoreFailed, "Account", "read the account: " + found.error().message());
      return;
    }
    accountID = found->value_or("");
  }
  auto accounts = database::AccountStore(db_).Usernames();
  if (!accounts) {
    progress(backup::kRestoreFailed, "Account", "read the panel's accounts: " + accounts.error().message());
    return;
  }

  if (request.Full || accountID.empty()) {
    progress(backup::kRestoreRunning, "Full restore",
             fmt::format("Recreating {} from {} ({} files, {} databases)…", user, manifest.ID, manifest.Stats.Files,
                         manifest.Databases.size()));
    Result<void> restored = snapRestoreCheckBlobs(repo, manifest);
    backup::RestoredDatabases databases;
    for (const snapshot::DBDump& dump : manifest.Databases) databases.loaded.insert(dump.Name);
    if (restored) {
      restored = backup::AccountRestorer(db_, cfg_).performFullRestoreFrom(
          user, accountID, meta,
          [&](const std::string& home) {
            std::vector<std::string> problems = snapRestoreFiles(repo, user, home, manifest.Nodes);
            std::vector<std::string> dbProblems = snapRestoreDatabases(repo, manifest, user, nullptr, *accounts);
            problems.insert(problems.end(), dbProblems.begin(), dbProblems.end());
            if (problems.empty()) return Result<void>{};
            return Result<void>(internal(text::join(capSnapshotProblems(problems, kSnapRestoreFullCap), "; ")));
          },
          &databases, snapshotFileBytes(manifest.Nodes));
    }
    // Databases the metadata lists without a dump were not brought back, whatever else happened.
    std::vector<std::string> absent = snapRestoreUndumped(meta, manifest, databases.kept);
    if (!restored) {
      absent.insert(absent.begin(), restored.error().message());
      progress(backup::kRestoreFailed, "Full restore", text::join(absent, "\n"));
    } else if (!absent.empty()) {
      absent.insert(absent.begin(), "Account restored from " + manifest.ID + ".");
      progress(backup::kRestoreSuccess, "Complete with warnings", text::join(absent, "\n"));
    } else {
      progress(backup::kRestoreSuccess, "Complete", "Account restored from " + manifest.ID + ".");
    }
    return;
  }

  backup::AccountRestorer restorer(db_, cfg_);
  std::vector<std::string> problems;
  const auto add = [&](std::vector<std::string> more) {
    problems.insert(problems.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  };
  // A path the snapshot does not hold is a mistake in the request: nothing is restored, so that
  // the restore is not mistaken for having put it back.
  if (const std::vector<std::string> missing = snapRestoreMissingPaths(manifest, request.Paths); !missing.empty()) {
    progress(
        backup::kRestoreFailed, "Restoring files",
        fmt::format("snapshot {} holds nothing at {}; nothing was restored", manifest.ID, text::join(missing, ", ")));
    return;
  }
  if (!request.Paths.empty()) {
    const std::string home = system::HomeDir(user);
    // Named after the id that was asked for and checked, never after text read from the storage.
    const std::string folder = request.ToFolder ? home + "/korvel-restore-" + request.SnapshotID : home;
    std::vector<snapshot::Node> nodes = manifest.Select(request.Paths);
    if (auto room = snapRestoreRoom(db_, accountID, user, folder, nodes); !room) {
      progress(backup::kRestoreFailed, "Restoring files", room.error().message());
      return;
    }
    progress(backup::kRestoreRunning, "Restoring files",
             fmt::format("Restoring {} item(s) into {}…", nodes.size(), folder));
    add(snapRestoreFiles(repo, user, folder, std::move(nodes)));
    if (!request.ToFolder) {
      if (auto written = restorer.rewriteVhosts(accountID, user); !written) {
        problems.push_back(written.error().message());
      }
    }
  }
  if (!request.Databases.empty()) {
    progress(backup::kRestoreRunning, "Restoring databases", "Importing " + text::join(request.Databases, ", ") + "…");
    add(snapRestoreDatabases(repo, manifest, user, &request.Databases, *accounts));
    if (auto registered = restorer.registerDatabases(accountID, user); !registered) {
      problems.push_back(registered.error().message());
    }
  }
  for (const std::string& dbUser : request.DBUsers) {
    std::string warning = restorer.restoreDBUser(meta, accountID, user, dbUser);
    if (!warning.empty()) problems.push_back(std::move(warning));
  }
  if (request.Cron) {
    if (auto saved = system::saveCrontab(user, backup::metadataText(meta, "cronJobs")); !saved) {
      problems.push_back("cron: " + saved.error().message());
    }
  }
  if (request.DNS) {
    if (auto dns = restorer.restoreDNS(meta, accountID); !dns) problems.push_back(dns.error().message());
  }
  if (!problems.empty()) {
    progress(backup::kRestoreSuccess, "Complete with warnings",
             text::join(capSnapshotProblems(std::move(problems), kSnapRestoreSelectiveCap), "\n"));
  } else {
    progress(backup::kRestoreSuccess, "Complete", "Restored from " + manifest.ID + ".");
  }
}

Result<std::string> StartSnapshotRestore(database::DB& db, const config::Config& cfg, std::string_view restoreType,
                                         const SnapshotRestoreRequest& request) {
  if (!system::CheckUsername(request.Username) || !snapshot::ValidSnapshotID(request.SnapshotID)) {
    return badInput("Invalid username or snapshot");
  }
  for (const std::string& path : request.Paths) {
    if (path.find("..") != std::string::npos) return badInput("Invalid path");
  }
  if (!request.Full && request.Paths.empty() && request.Databases.empty() && request.DBUsers.empty() && !request.Cron &&
      !request.DNS) {
    return badInput("Nothing selected to restore");
  }
  const std::string id = database::newUUID();
  const auto report = [&db, id, type = std::string(restoreType), user = request.Username](
                          std::string_view status, std::string_view step, std::string_view message) {
    backup::logRestorationProgress(db, id, type, user, status, step, message);
  };
  startBackgroundTask(
      "snapshot-restore",
      [&db, &cfg, report, request] { SnapshotRestorer(db, cfg).restoreAccountSnapshot(report, request); },
      [report](std::string_view what) { report(backup::kRestoreFailed, "Crashed", what); },
      "the restore task stopped unexpectedly");
  return id;
}

}  // namespace korvel::snapshot
