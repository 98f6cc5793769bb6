// The snapshot engine: the entry to a backup destination (its record, store, repository and
// per-destination lock), account and server snapshots, runs of them with their summary rows,
// the due schedules and retention after a run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/sftp.h"
#include "common/error.h"
#include "database/db.h"
#include "snapshot/lock.h"
#include "snapshot/manifest.h"
#include "snapshot/repo.h"
#include "snapshot/retention.h"
#include "snapshot/store.h"

namespace korvel::snapshot {

// --- destinations -------------------------------------------------------------------------

// One backup_destinations row as the engine uses it. Kind "local" keeps its folder in
// sftp.RemotePath; any other kind is an SFTP server. sftp.Password is the opened secret (empty
// for key logins); sftp.KeyFile stays empty, so a key login uses the panel's own key.
struct SnapDest {
  std::string ID;
  std::string Name;
  std::string Kind;
  backup::SFTPTarget sftp;
};

// NotFound "backup destination not found" for an unknown id or a failed read; the secret box's
// error when the stored password cannot be opened.
Result<SnapDest> loadSnapDest(database::DB& db, std::string_view destinationId);

// The destination's store. The first SFTP open of a destination without a pinned server key pins
// the key it presented; a pinned key is enforced by the connection itself.
Result<std::shared_ptr<snapshot::Store>> openStore(database::DB& db, const SnapDest& dest);

// This machine's host name; empty when it cannot be read.
std::string snapHostname();

// This server's folder in every repository: the panel setting "snapshot_server_id" when valid,
// else made once from the host name (cut to 40 bytes, "-" and 6 hex characters) and stored.
std::string serverID(database::DB& db);

// Opens (creating where needed) this server's repository on the destination with the backup key.
// dest receives the destination record as far as it was read, on every path. The caller closes
// the store (closeRepo) when done; on error nothing stays open.
Result<std::unique_ptr<snapshot::Repo>> openRepo(database::DB& db, std::string_view destinationId, SnapDest& dest);
// Closes the repository's store; errors are ignored.
void closeRepo(snapshot::Repo& repo);

// storeFile's upload failures keep their text and are marked as failures of the destination, so
// that a caller can tell them from failures to read the local file.
Error errDestination(const Error& cause);
bool isErrDestination(const Error& error);

// One local file into the blob store: its blob id, the sealed bytes written (0 when the blob
// was present) and its length. Takes the descriptor and closes it on every path. Read and seek
// failures are returned as they are; upload failures are marked as destination errors
// (isErrDestination).
struct StoredFile {
  std::string blob;
  std::int64_t uploaded = 0;
  std::int64_t size = 0;  // the bytes the blob holds: those read
};
Result<StoredFile> storeFile(snapshot::Repo& repo, int fd);

// The newest snapshot of that kind and user, or nothing (also on any error).
std::optional<snapshot::Manifest> latestManifest(snapshot::Repo& repo, std::string_view kind,
                                                 std::string_view username);

// A snapshot id for that time not taken in the repository nor by another capture of this
// process: the plain id, or the id with "-" and 4 hexadecimal characters behind it.
std::string uniqueSnapshotID(snapshot::Repo& repo, std::string_view kind, std::string_view username,
                             snapshot::SnapshotClock::time_point time);

// --- the per-destination lock ---------------------------------------------------------------

// A reader/writer lock with writer priority: while a writer waits, new readers wait too. It is
// not bound to a thread, so a holder may release it from another thread (a download releases it
// after its last byte). Usable with std::shared_lock and std::unique_lock.
class DestLock {
 public:
  DestLock() = default;
  DestLock(const DestLock&) = delete;
  DestLock& operator=(const DestLock&) = delete;
  ~DestLock() = default;

  void lock_shared();      // NOLINT(readability-identifier-naming): the standard's SharedLockable
  bool try_lock_shared();  // NOLINT(readability-identifier-naming)
  void unlock_shared();    // NOLINT(readability-identifier-naming)
  void lock();
  bool try_lock();  // NOLINT(readability-identifier-naming)
  void unlock();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;
  int waitingWriters_ = 0;
  bool writer_ = false;
};

// The process-wide lock of a destination id, made on first use and kept for the process's life.
DestLock& destLock(std::string_view destinationId);

// A held destination: the process lock above and the host-local lock file under it (so the
// command line, a process of its own, is excluded alike). Move-only; release() may be called
// from any thread and more than once; the destructor releases.
class DestHold {
 public:
  // Waits for the lock. The lock file error (data directory not writable) releases the process
  // lock and is returned.
  static Result<DestHold> shared(std::string_view destinationId);
  static Result<DestHold> exclusive(std::string_view destinationId);

  DestHold(DestHold&& other) noexcept;
  DestHold& operator=(DestHold&& other) noexcept;
  DestHold(const DestHold&) = delete;
  DestHold& operator=(const DestHold&) = delete;
  ~DestHold();

  void release();
  bool held() const { return lock_ != nullptr; }

 private:
  DestHold(DestLock* lock, bool exclusive, snapshot::DestinationLock file)
      : lock_(lock), exclusive_(exclusive), file_(std::move(file)) {}
  DestLock* lock_ = nullptr;
  bool exclusive_ = false;
  std::optional<snapshot::DestinationLock> file_;
};

// --- snapshots ------------------------------------------------------------------------------

// The list itself when it has at most n entries, else its first n and "… and %d more".
std::vector<std::string> firstN(const std::vector<std::string>& list, std::size_t n);

// One account's snapshot into the repository (saved and indexed). NotFound "hosting account not
// found" for an unknown id or invalid user name. scheduleId names the schedule whose run takes it
// (empty for any other run); the manifest records it.
Result<snapshot::Manifest> createAccountSnapshot(database::DB& db, snapshot::Repo& repo, std::string_view destinationId,
                                                 std::string_view accountId, std::string_view scheduleId = {});
// The panel server's snapshot: a copy of the panel database, the key files, the certificates and
// the panel's MariaDB settings.
Result<snapshot::Manifest> createServerSnapshot(database::DB& db, snapshot::Repo& repo, std::string_view destinationId,
                                                std::string_view scheduleId = {});

// The folders a server snapshot walks, in order ("/etc/letsencrypt", "/etc/my.cnf.d"); tests
// point them elsewhere.
std::vector<std::string>& serverSnapshotDirs();

// Files up to this size are read once into memory; larger ones are read in passes from the file.
inline constexpr std::int64_t kSnapCaptureInMemory = std::int64_t{4} << 20;

// Points in a capture's reading of one file where tests change the file under it: before its
// content is read, and, for a file too large to be read into memory, between the pass that takes
// its id and the pass that stores it. The hook gets the file's node path; set it only while no
// capture runs.
enum class SnapshotReadStage { BeforeRead, BetweenPasses };
using SnapshotReadHook = std::function<void(std::string_view nodePath, SnapshotReadStage stage)>;
void setSnapshotReadHookForTesting(SnapshotReadHook hook);

// The snapshot's row of snapshot_index (problems cut to 20); a write error is ignored.
void indexSnapshot(database::DB& db, std::string_view destinationId, const snapshot::Manifest& manifest);

// --- runs and schedules ---------------------------------------------------------------------

// What one run covers. An empty RunID makes the run take a new one.
struct SnapRunTarget {
  std::string ScheduleID;
  std::string DestinationID;
  std::vector<std::string> AccountIDs;
  bool All = false;
  bool IncludeServer = false;
  snapshot::Policy Policy;  // NOLINT(readability-identifier-naming)
  std::string Trigger;      // "manual", "schedule" or "cli"
  std::string RunID;
};

// One run, synchronously, retention included. The run id names the row holding the outcome in
// every case but one: a run with the same destination, schedule and accounts already going in
// this process is refused (Conflict "this backup is already running", empty id, no row). The
// error is set also when the repository could not be opened and when the run "failed" (its text
// is the run's message).
struct SnapRunResult {
  std::string runId;
  std::optional<Error> error;
};
SnapRunResult runSnapshots(database::DB& db, const SnapRunTarget& target);
// runSnapshots in a task of its own; the run records its outcome in snapshot_runs.
void StartSnapshotRun(database::DB& db, SnapRunTarget target);

// One snapshot_schedules row.
struct SnapSchedule {
  std::string ID;
  std::string Name;
  std::string DestinationID;
  std::string Accounts;  // "all" or account ids joined by ","
  std::string Schedule;  // cron expression
  bool IncludeServer = false;
  bool Enabled = false;
  snapshot::Policy Policy;  // NOLINT(readability-identifier-naming)
};
Result<SnapSchedule> loadSnapSchedule(database::DB& db, std::string_view scheduleId);

// The user names of the account ids, same length and order; an id that cannot be looked up
// stands for itself.
std::vector<std::string> accountNames(database::DB& db, const std::vector<std::string>& accountIds);

// Retention of the run's accounts (and the server's snapshots with includeServer) under the
// destination's exclusive lock, then garbage collection; the summary for the run's message. Only
// snapshots made by the same schedule (scheduleId; empty: by no schedule) are forgotten, so a
// schedule never deletes what the command line, a manual run or another schedule made.
struct RetentionOutcome {
  std::string summary;
  std::optional<Error> error;
};
RetentionOutcome applyRetention(database::DB& db, std::string_view destinationId,
                                const std::vector<std::string>& accountIds, bool includeServer,
                                const snapshot::Policy& policy, std::string_view scheduleId);

// Starts, each in a task of its own, the run of every enabled snapshot schedule whose cron
// expression matches the tick time, and returns without waiting for them. The one-minute
// scheduler calls it on every tick.
void RunDueSnapshotSchedules(database::DB& db, std::chrono::system_clock::time_point tick);

}  // namespace korvel::snapshot
