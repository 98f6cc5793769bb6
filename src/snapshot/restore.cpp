#include "snapshot/restore.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "backup/account_restore.h"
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

// The full restore's refusal to start: a node or dump whose blob is missing from the repository.
Result<void> snapRestoreCheckBlobs(snapshot::Repo& repo, const snapshot::Manifest& manifest) {
  TRY_VOID(repo.LoadKnownBlobs());
  for (const snapshot::Node& node : manifest.Nodes) {
    if (node.Type == "f" && !node.Blob.empty() && !repo.HasBlob(node.Blob)) {
      return notFound(
          fmt::format("the snapshot is incomplete (the content of {} is missing), so the account was "
                      "left as it was",
                      system::QuotedText(node.Path)));
    }
  }
  for (const snapshot::DBDump& dump : manifest.Databases) {
    if (!repo.HasBlob(dump.Blob)) {
      return notFound(
          fmt::format("the snapshot is incomplete (the dump of {} is missing), so the account was left "
                      "as it was",
                      system::QuotedText(dump.Name)));
    }
  }
  return {};
}

// Whether the dump names definers of views, triggers, routines or events: the confined loader
// cannot create such objects, so their load would stop part way with the live database half
// replaced.
Result<bool> snapRestoreDumpHasDefiners(snapshot::Repo& repo, const std::string& blob, std::int64_t size) {
  std::unique_ptr<ByteReader> reader = TRY(repo.OpenBlob(blob, size));
  std::string buffer(kSnapRestoreDumpChunk, '\0');
  system::DefinerScan scan;
  while (!scan.found()) {
    const std::size_t n = TRY(reader->read(buffer));
    if (n == 0) break;
    scan.feed(std::string_view(buffer.data(), n));
  }
  return scan.found();
}

// The databases the account's metadata lists that the snapshot holds no dump of (a dump that
// failed when the snapshot was taken): the full restore could not bring them back.
std::vector<std::string> snapRestoreUndumped(const nlohmann::json& meta, const snapshot::Manifest& manifest) {
  std::vector<std::string> absent;
  const auto listed = meta.find("databases");
  if (listed == meta.end() || !listed->is_array()) return absent;
  for (const nlohmann::json& entry : *listed) {
    const std::string name = backup::metadataText(entry, "name");
    if (name.empty()) continue;
    const bool dumped =
        std::ranges::any_of(manifest.Databases, [&](const snapshot::DBDump& dump) { return dump.Name == name; });
    if (!dumped) absent.push_back(fmt::format("database {} is not in the snapshot, so it was not restored", name));
  }
  return absent;
}

}  // namespace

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
  // here, before anything changed) and that the loader can load whole; then it goes, so that the
  // database comes back as the snapshot has it, without the tables made since.
  if (TRY(system::DatabaseExists(database))) {
    if (TRY(snapRestoreDumpHasDefiners(repo, blob, size))) {
      return conflict(
          "its dump names definers of views, triggers or routines, which a restore cannot create safely; the live "
          "database was kept");
    }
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
                                                                const std::vector<std::string>* names) {
  std::vector<std::string> problems;
  for (const snapshot::DBDump& dump : manifest.Databases) {
    if (names != nullptr && std::ranges::find(*names, dump.Name) == names->end()) continue;
    const bool owned =
        system::ValidDBName(dump.Name) &&
        (dump.Name == username ||
         (dump.Name.size() > username.size() && dump.Name.starts_with(username) && dump.Name[username.size()] == '_'));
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
  // A failed read is no missing account: that would take the path that replaces the account.
  auto found = database::AccountStore(db_).FindIDByUsername(user);
  if (!found) {
    progress(backup::kRestoreFailed, "Account", "read the account: " + found.error().message());
    return;
  }
  const std::string accountID = found->value_or("");

  if (request.Full || accountID.empty()) {
    progress(backup::kRestoreRunning, "Full restore",
             fmt::format("Recreating {} from {} ({} files, {} databases)…", user, manifest.ID, manifest.Stats.Files,
                         manifest.Databases.size()));
    Result<void> restored = snapRestoreCheckBlobs(repo, manifest);
    if (restored) {
      restored = backup::AccountRestorer(db_, cfg_).performFullRestoreFrom(
          user, accountID, meta, [&](const std::string& home) {
            std::vector<std::string> problems = snapRestoreFiles(repo, user, home, manifest.Nodes);
            std::vector<std::string> dbProblems = snapRestoreDatabases(repo, manifest, user, nullptr);
            problems.insert(problems.end(), dbProblems.begin(), dbProblems.end());
            if (problems.empty()) return Result<void>{};
            return Result<void>(internal(text::join(capSnapshotProblems(problems, kSnapRestoreFullCap), "; ")));
          });
    }
    // Databases the metadata lists without a dump were not brought back, whatever else happened.
    std::vector<std::string> absent = snapRestoreUndumped(meta, manifest);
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
  if (!request.Paths.empty()) {
    const std::string home = system::HomeDir(user);
    const std::string folder = request.ToFolder ? home + "/korvel-restore-" + manifest.ID : home;
    std::vector<snapshot::Node> nodes = manifest.Select(request.Paths);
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
    add(snapRestoreDatabases(repo, manifest, user, &request.Databases));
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
