/*
 * Carries out snapshot runs and the retention that follows them. runSnapshots claims a key in a
 * process-wide set, records the run, captures accounts and optionally the server under the
 * destination's shared lock, then lets applyRetention take the same lock exclusively, and finally
 * stores the outcome. The capture block must therefore end before retention starts.
 * RunDueSnapshotSchedules and StartSnapshotRun only hand a target to runSnapshots on a background
 * task, so a failed run shows in its stored row and not to their callers.
 */
#include <fmt/format.h>

#include <exception>
#include <set>
#include <system_error>

#include "common/background.h"
#include "common/log.h"
#include "common/text.h"
#include "database/snapshot_schedule_store.h"
#include "database/snapshot_store.h"
#include "database/uuid.h"
#include "snapshot/engine.h"
#include "system/cronexpr.h"
#include "system/safety.h"

namespace korvel::snapshot {
namespace {

constexpr double kSnapRunsMiB = 1048576.0;
// Passed to Repo::GC, which spares unreferenced blobs, unfinished uploads and scratch entries that
// are younger than this.
constexpr std::chrono::hours kSnapRunsGCGrace{24};

// Keys of the runs going in this process: destination|schedule|account ids.
std::mutex& snapRunsMu() {
  static std::mutex mu;
  return mu;
}
// Callers hold snapRunsMu() while they touch the returned set.
std::set<std::string>& snapRunsRunning() {
  static std::set<std::string> running;
  return running;
}

// Holds a run key in the running set for its life.
class SnapRunsKeyHold {
 public:
  // Does not insert the key itself. Build it only after a successful insert: a hold made for a
  // rejected duplicate would erase the key of the run that is still going.
  explicit SnapRunsKeyHold(std::string key) : key_(std::move(key)) {}
  SnapRunsKeyHold(const SnapRunsKeyHold&) = delete;
  SnapRunsKeyHold& operator=(const SnapRunsKeyHold&) = delete;
  ~SnapRunsKeyHold() {
    const std::lock_guard lock(snapRunsMu());
    snapRunsRunning().erase(key_);
  }

 private:
  std::string key_;
};

// The snapshots among ids that the schedule made (scheduleId empty: that no schedule made). One
// whose manifest cannot be read is not known to be the schedule's, so it is kept.
std::vector<std::string> snapRunsMadeBy(snapshot::Repo& repo, std::string_view kind, std::string_view username,
                                        const std::vector<std::string>& ids, std::string_view scheduleId) {
  std::vector<std::string> own;
  for (const std::string& id : ids) {
    const Result<snapshot::Manifest> manifest = repo.LoadManifest(kind, username, id);
    if (manifest && manifest->Schedule == scheduleId) own.push_back(id);
  }
  return own;
}

}  // namespace

std::vector<std::string> accountNames(database::DB& db, const std::vector<std::string>& accountIds) {
  database::SnapshotStore store(db);
  std::vector<std::string> names;
  names.reserve(accountIds.size());
  for (const std::string& id : accountIds) {
    // A failed lookup and an account without a stored name both fall back to the id, so the result
    // has one entry per input, in the same order. The error path of runSnapshots relies on this
    // when it calls front() on a one-id lookup.
    const std::optional<std::string> name = store.AccountUsername(id).value_or(std::nullopt);
    names.push_back(name.value_or(id));
  }
  return names;
}

Result<SnapSchedule> loadSnapSchedule(database::DB& db, std::string_view scheduleId) {
  const database::SnapshotScheduleEntry row = TRY(database::SnapshotScheduleStore(db).Get(scheduleId));
  SnapSchedule s;
  s.ID = row.ID;
  s.Name = row.Name;
  s.DestinationID = row.DestinationID;
  s.Accounts = row.Accounts;
  s.Schedule = row.Schedule;
  s.IncludeServer = row.IncludeServer;
  s.Enabled = row.Enabled;
  // Filled by position, so the order must match the fields of Policy; they share one type, and a
  // swap would compile unnoticed.
  s.Policy = snapshot::Policy{row.KeepLast, row.KeepDaily, row.KeepWeekly, row.KeepMonthly};
  return s;
}

// The outcome takes several forms: a lock or open failure gives an error alone, a stopped
// collection gives a summary alone, and missing blobs give both. The caller must not hold the
// destination's shared lock.
RetentionOutcome applyRetention(database::DB& db, std::string_view destinationId,
                                const std::vector<std::string>& accountIds, bool includeServer,
                                const snapshot::Policy& policy, std::string_view scheduleId) {
  auto hold = DestHold::exclusive(destinationId);
  if (!hold) return {"", hold.error()};
  SnapDest dest;
  auto opened = openRepo(db, destinationId, dest);
  if (!opened) return {"", opened.error()};
  snapshot::Repo& repo = **opened;
  database::SnapshotStore store(db);
  std::int64_t removed = 0;
  // Only the given schedule's snapshots count against the policy. With KeepLast 2 and the other
  // counts 0, a place holding three snapshots of this schedule and five manual ones loses just the
  // oldest of the three. A place that cannot be listed is skipped.
  auto forgetStep = [&](std::string_view kind, std::string_view username) {
    auto ids = repo.ListSnapshots(kind, username);
    if (!ids) return;
    const std::vector<std::string> own = snapRunsMadeBy(repo, kind, username, *ids, scheduleId);
    for (const std::string& id : snapshot::Forget(own, policy, snapshot::RetentionZone::Local())) {
      // The index row goes only after the repository has deleted the snapshot, so one that could
      // not be deleted stays listed and is not counted.
      if (!repo.DeleteSnapshot(kind, username, id)) continue;
      ++removed;
      (void)store.DeleteIndex(destinationId, kind, username, id);
    }
  };
  for (const std::string& name : accountNames(db, accountIds)) {
    // The name decides whose snapshots are deleted, and accountNames may have put an id in its
    // place, so one that fails the check is passed over.
    if (system::CheckUsername(name)) forgetStep("account", name);
  }
  if (includeServer) forgetStep("server", "");
  snapshot::GCResult gc;
  // Runs after the deletions because it marks blobs from the manifests that remain; blobs shared
  // with a kept snapshot survive.
  auto collected = repo.GC(kSnapRunsGCGrace, gc);
  closeRepo(repo);
  // Not reported as an error: the old snapshots are already gone, and their blobs merely stay
  // until a later collection succeeds.
  if (!collected) {
    return {fmt::format("{} old snapshot(s) removed; cleanup postponed: {}", removed, collected.error().message()),
            std::nullopt};
  }
  // For example, 1572864 bytes freed prints as 1.5 MB.
  std::string summary = fmt::format("{} old snapshot(s) removed, {:.1f} MB freed", removed,
                                    static_cast<double>(gc.BytesFreed) / kSnapRunsMiB);
  if (gc.Missing > 0) {
    return {summary, Error(ErrorKind::Internal, fmt::format("{} file(s) referenced by snapshots are missing from the "
                                                            "destination; affected snapshots cannot fully restore",
                                                            gc.Missing))};
  }
  return {summary, std::nullopt};
}

SnapRunResult runSnapshots(database::DB& db, const SnapRunTarget& target) {
  // Destination d1, schedule s1 and accounts a and b give "d1|s1|a,b"; a run without a schedule
  // over the same accounts gives "d1||a,b" and is not blocked by it.
  const std::string key = target.DestinationID + "|" + target.ScheduleID + "|" + text::join(target.AccountIDs, ",");
  {
    const std::lock_guard lock(snapRunsMu());
    // Testing and claiming happen in one insert under the lock, so of two simultaneous starts one
    // goes on. The other returns without a run id and leaves no run row.
    if (!snapRunsRunning().insert(key).second) {
      return {"", Error(ErrorKind::Conflict, "this backup is already running")};
    }
  }
  const SnapRunsKeyHold keyHold(key);
  database::SnapshotStore store(db);
  const std::string runId = target.RunID.empty() ? database::newUUID() : target.RunID;
  std::string targetText = target.All ? "all accounts" : text::join(accountNames(db, target.AccountIDs), ", ");
  if (target.IncludeServer) targetText += " + server";
  (void)store.InsertRun(runId, target.ScheduleID, target.DestinationID, target.Trigger, targetText, database::now());

  // Every return after the row is inserted goes through this, otherwise the run would never get an
  // outcome.
  auto finish = [&](std::string_view status, const std::string& message, std::int64_t newBytes) {
    auto written = store.FinishRun(runId, target.ScheduleID, database::now(), status, message, newBytes);
    if (!written) log::printf("snapshot run {}: its outcome could not be stored: {}", runId, written.error().message());
  };

  std::vector<std::string> problems;
  std::vector<std::string> accounts;
  int complete = 0;
  int partial = 0;
  std::int64_t newBytes = 0;
  if (target.All) {
    // Read when the run starts. Retention below works on this same list, so accounts absent from
    // it lose no snapshots in this run.
    auto active = store.ActiveAccountIDs();
    if (!active) {
      finish("failed", active.error().message(), 0);
      return {runId, active.error()};
    }
    accounts = std::move(*active);
  } else {
    accounts = target.AccountIDs;
  }
  {
    // Declared before the repository and its closer, so that on leaving the block the store closes
    // first and the lock goes last.
    auto hold = DestHold::shared(target.DestinationID);
    if (!hold) {
      finish("failed", hold.error().message(), 0);
      return {runId, hold.error()};
    }
    SnapDest dest;
    auto opened = openRepo(db, target.DestinationID, dest);
    if (!opened) {
      hold->release();
      finish("failed", opened.error().message(), 0);
      return {runId, opened.error()};
    }
    snapshot::Repo& repo = **opened;
    // The store is closed (and the lock released by the hold) on every way out of this block.
    struct SnapRunsCloser {
      snapshot::Repo& repo;
      explicit SnapRunsCloser(snapshot::Repo& r) : repo(r) {}
      SnapRunsCloser(const SnapRunsCloser&) = delete;
      SnapRunsCloser& operator=(const SnapRunsCloser&) = delete;
      ~SnapRunsCloser() { closeRepo(repo); }
    } closer{repo};

    for (const std::string& accountId : accounts) {
      auto manifest = createAccountSnapshot(db, repo, target.DestinationID, accountId, target.ScheduleID);
      if (!manifest) {
        problems.push_back(accountNames(db, {accountId}).front() + ": " + manifest.error().message());
        continue;
      }
      newBytes += manifest->Stats.NewBytes;
      // A partial snapshot still counts as made, but its first three problems are reported and
      // turn the run into a warning.
      if (manifest->Status == "partial") {
        ++partial;
        problems.push_back(manifest->Username + ": " + text::join(firstN(manifest->Problems, 3), "; "));
      } else {
        ++complete;
      }
    }
    if (target.IncludeServer) {
      auto manifest = createServerSnapshot(db, repo, target.DestinationID, target.ScheduleID);
      if (!manifest) {
        problems.push_back("server: " + manifest.error().message());
      } else {
        newBytes += manifest->Stats.NewBytes;
      }
    }
  }

  std::string message = fmt::format("{} account snapshot(s) complete", complete);
  if (partial > 0) message += fmt::format(", {} partial", partial);
  message += fmt::format("; {:.1f} MB new data", static_cast<double>(newBytes) / kSnapRunsMiB);
  std::string status = "success";
  if (!problems.empty()) {
    // With three accounts, one captured and two failing is a warning, while all three failing is
    // "failed", even if the server snapshot worked. A run without accounts ends as a warning when
    // it has problems.
    status = (complete + partial > 0 || accounts.empty()) ? "warning" : "failed";
    message += ". Problems: " + text::join(firstN(problems, 10), " | ");
  }
  // A failed run deletes nothing, so old snapshots are not aged out while no new ones arrive. An
  // empty policy skips the blob collection too.
  if (!target.Policy.Empty() && status != "failed") {
    RetentionOutcome kept =
        applyRetention(db, target.DestinationID, accounts, target.IncludeServer, target.Policy, target.ScheduleID);
    if (kept.error) {
      if (!kept.summary.empty()) message += ". " + kept.summary;
      message += ". Check: " + kept.error->message();
      status = "warning";
    } else if (!kept.summary.empty()) {
      message += ". " + kept.summary;
    }
  }
  finish(status, message, newBytes);
  // Warnings return no error; their details are only in the stored message.
  if (status == "failed") return {runId, Error(ErrorKind::Internal, message)};
  return {runId, std::nullopt};
}

void RunDueSnapshotSchedules(database::DB& db, std::chrono::system_clock::time_point tick) {
  database::SnapshotStore store(db);
  auto schedules = store.EnabledSchedules();
  if (!schedules) return;
  std::vector<std::string> due;
  for (const auto& [id, expression] : *schedules) {
    if (system::MatchCron(expression, tick)) due.push_back(id);
  }
  for (const std::string& id : due) {
    // The full row is read here, after matching, so a schedule that has vanished in between is
    // skipped.
    auto schedule = loadSnapSchedule(db, id);
    if (!schedule) continue;
    SnapRunTarget target;
    target.ScheduleID = schedule->ID;
    target.DestinationID = schedule->DestinationID;
    target.IncludeServer = schedule->IncludeServer;
    target.Policy = schedule->Policy;
    target.Trigger = "schedule";
    if (schedule->Accounts.empty() || schedule->Accounts == "all") {
      target.All = true;
    } else {
      std::string_view rest = schedule->Accounts;
      // "7,12" yields "7", then "12": at the last piece find returns npos, and substr takes all
      // that remains.
      for (;;) {
        const std::size_t comma = rest.find(',');
        target.AccountIDs.emplace_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    try {
      // The outcome is in the run row.
      startBackgroundTask("snapshot-run", [&db, target = std::move(target)] { (void)runSnapshots(db, target); });
    } catch (const std::system_error&) {  // NOLINT(bugprone-empty-catch): no thread, no run this minute
    }
  }
}

// The task keeps a reference to db, which must outlive it. Unlike the scheduled path, a
// std::system_error from starting the task is not caught here.
void StartSnapshotRun(database::DB& db, SnapRunTarget target) {
  // The run records its own outcome in snapshot_runs; nothing is left to report here.
  startBackgroundTask("snapshot-run", [&db, target = std::move(target)] { (void)runSnapshots(db, target); });
}

}  // namespace korvel::snapshot
