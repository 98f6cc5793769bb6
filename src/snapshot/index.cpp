// The snapshot index: the panel database's list of the snapshots each destination holds, read by
// the listings and kept in line with the repository.
#include "snapshot/index.h"

#include <memory>
#include <string>
#include <unordered_set>
#include <utility>

#include "database/snapshot_index_store.h"
#include "database/snapshot_store.h"
#include "snapshot/engine.h"

namespace korvel::snapshot {
namespace {

// Builds the text key on which index rows and repository ids are compared, so both sides must go
// through here. The separators stay even when the username is empty: "server||20240102T030405Z"
// against "account|bob|20240102T030405Z".
std::string snapshotIndexKey(std::string_view kind, std::string_view username, std::string_view id) {
  std::string key(kind);
  key += '|';
  key += username;
  key += '|';
  key += id;
  return key;
}

}  // namespace

Result<std::vector<database::SnapshotIndexRow>> IndexRows(database::DB& db, std::string_view destinationId,
                                                          std::string_view kind, std::string_view username) {
  return database::SnapshotIndexStore(db).List(destinationId, kind, username);
}

Result<void> RefreshIndex(database::DB& db, std::string_view destinationId) {
  const std::string dest(destinationId);
  // Declared before the repository and its closing guard, so by reverse destruction order the hold
  // is released last, after the repository is closed, on early returns too.
  const DestHold hold = TRY(DestHold::shared(dest));
  SnapDest record;
  const std::unique_ptr<Repo> opened = TRY(openRepo(db, dest, record));
  Repo& repo = *opened;
  struct SnapshotsCloseRepo {
    Repo& repo;
    explicit SnapshotsCloseRepo(Repo& opened) : repo(opened) {}
    SnapshotsCloseRepo(const SnapshotsCloseRepo&) = delete;
    SnapshotsCloseRepo(SnapshotsCloseRepo&&) = delete;
    SnapshotsCloseRepo& operator=(SnapshotsCloseRepo&&) = delete;
    SnapshotsCloseRepo& operator=(const SnapshotsCloseRepo&) = delete;
    ~SnapshotsCloseRepo() { closeRepo(repo); }
  } closeStore(repo);

  std::unordered_set<std::string> known;
  const std::vector<database::SnapshotIndexRow> rows = TRY(IndexRows(db, dest, "", ""));
  for (const database::SnapshotIndexRow& row : rows) known.insert(snapshotIndexKey(row.Kind, row.Username, row.SnapID));
  std::unordered_set<std::string> present;
  auto visit = [&](std::string_view kind, std::string_view username) {
    auto ids = repo.ListSnapshots(kind, username);
    if (!ids) return;
    for (const std::string& id : *ids) {
      std::string key = snapshotIndexKey(kind, username, id);
      // Only ids without a row cost a manifest read. One that fails to load simply gets no row and
      // does not end the refresh.
      if (!known.contains(key)) {
        if (auto manifest = repo.LoadManifest(kind, username, id)) indexSnapshot(db, dest, *manifest);
      }
      // Being listed is enough to count as present: an existing row is kept without checking that
      // its manifest can still be read.
      present.insert(std::move(key));
    }
  };
  visit("server", "");
  auto accounts = repo.ListAccounts();
  // Leaving here, ahead of the deletions below, means a failed account listing removes no rows;
  // rows already added for server snapshots stay.
  if (!accounts) return std::unexpected(accounts.error());
  for (const std::string& username : *accounts) visit("account", username);

  database::SnapshotStore store(db);
  // Walks the rows read at the start, so rows added during this run are not considered for
  // deletion.
  for (const database::SnapshotIndexRow& row : rows) {
    if (!present.contains(snapshotIndexKey(row.Kind, row.Username, row.SnapID))) {
      (void)store.DeleteIndex(dest, row.Kind, row.Username, row.SnapID);
    }
  }
  return {};
}

}  // namespace korvel::snapshot
