// The snapshot engine over a local destination: the per-destination lock, snapshot ids, server
// captures of real files (links, pipes, same-second rewrites, reuse), runs with their summaries
// and due schedules at a given tick.
#include "snapshot/engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/paths.h"
#include "database/backup_store.h"
#include "support/panel_db.h"
#include "support/temp_dir.h"
#include "system/host_form.h"

namespace korvel::handlers {
namespace {

namespace fs = std::filesystem;

// Gives each test its own database, a local destination dest-1 and a single server folder, all
// below dir_. The repository is not opened here, since runs open their own; tests that need one
// call repo() and close it themselves. Tests choose development mode or the server form, and
// TearDown returns to development mode.
class SnapEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir("korvel-snap-engine-");
    fs::create_directories(dir_.path() / "data");
    config::setDataDir((dir_.path() / "data").string());
    auto opened = database::DB::New((dir_.path() / "data" / "tervane.db").string());
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = std::move(*opened);
    ASSERT_NO_FATAL_FAILURE(testing::addLocalDestination(*db_, "dest-1", (dir_.path() / "repo").string()));
    savedDirs_ = snapshot::serverSnapshotDirs();
    // Only names the folder; a test that captures it has to create it.
    snapshot::serverSnapshotDirs() = {(dir_.path() / "etc" / "letsencrypt").string()};
  }
  void TearDown() override {
    snapshot::serverSnapshotDirs() = savedDirs_;
    system::setDevModeForTesting(true);
    db_.reset();
    config::setDataDir("./data");
  }

  // Gives null after reporting a failure, because a function with a return value cannot use
  // ASSERT; callers assert on the result before using it.
  std::unique_ptr<snapshot::Repo> repo() {
    snapshot::SnapDest dest;
    auto opened = snapshot::openRepo(*db_, "dest-1", dest);
    EXPECT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(dest.Kind, "local");
    return opened ? std::move(*opened) : nullptr;
  }

  std::string runRow(const std::string& id, std::string& message) {
    auto row = db_->queryRow("SELECT status, message FROM snapshot_runs WHERE id = ?", id);
    // Two things can be missing: the query may fail, or it may find no row. Both give an empty
    // status and leave message as it was.
    if (!row || !*row) return "";
    message = (*row)->text("message");
    return (*row)->text("status");
  }

  testing::TempDir dir_;
  std::unique_ptr<database::DB> db_;
  std::vector<std::string> savedDirs_;
};

// Truncates and rewrites the file in place, so an existing file keeps its inode.
void snapEngineWrite(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::trunc | std::ios::binary) << content;
}

// ScheduleID stays empty, which marks a run that belongs to no schedule; the schedule test sets it
// afterwards.
snapshot::SnapRunTarget snapEngineTarget(std::string destination, std::vector<std::string> ids, bool all,
                                         snapshot::Policy policy, std::string trigger) {
  snapshot::SnapRunTarget t;
  t.DestinationID = std::move(destination);
  t.AccountIDs = std::move(ids);
  t.All = all;
  t.Policy = policy;
  t.Trigger = std::move(trigger);
  return t;
}

// The pointer refers into m and is null when no node has the path, so tests use it for presence as
// well as for content.
const snapshot::Node* snapEngineNode(const snapshot::Manifest& m, const std::string& path) {
  for (const snapshot::Node& n : m.Nodes) {
    if (n.Path == path) return &n;
  }
  return nullptr;
}

TEST(SnapEngineLock, WriterPriorityAndReleaseFromAnotherThread) {
  snapshot::DestLock& lock = snapshot::destLock("lock-priority");
  // Asking twice for one name must give the same object, or two users of a destination would not
  // exclude each other.
  EXPECT_EQ(&lock, &snapshot::destLock("lock-priority"));
  lock.lock_shared();
  std::atomic<bool> writerIn{false};
  // Blocks in lock() while the main thread holds the lock shared, and so becomes the waiting
  // writer.
  std::thread writer([&] {
    lock.lock();
    writerIn = true;
    lock.unlock();
  });
  // Once the writer waits, a new reader is refused although only a reader holds the lock.
  while (lock.try_lock_shared()) lock.unlock_shared();
  // The loop ended because a writer waits, not because one is inside: the first shared hold has
  // not been released.
  EXPECT_FALSE(writerIn);
  EXPECT_FALSE(lock.try_lock());
  // The reader's hold ends on another thread, as a download's does after its last byte.
  std::thread([&] { lock.unlock_shared(); }).join();
  // Returns only once the writer has been let in, so a release from another thread that did not
  // count would hang here.
  writer.join();
  EXPECT_TRUE(writerIn);
  // With the writer gone, readers must be admitted again; a waiting mark left behind would refuse
  // them.
  EXPECT_TRUE(lock.try_lock_shared());
  lock.unlock_shared();
}

TEST_F(SnapEngineTest, RetentionWaitsForAHeldRun) {
  // Stands for a run or download in progress, which holds the destination shared.
  auto run = snapshot::DestHold::shared("dest-1");
  ASSERT_TRUE(run);
  std::atomic<bool> retained{false};
  std::thread retention([&] {
    (void)applyRetention(*db_, "dest-1", {}, true, snapshot::Policy{1, 0, 0, 0}, "");
    // Set only after applyRetention has returned, so false means that it is still waiting for the
    // destination.
    retained = true;
  });
  while (snapshot::destLock("dest-1").try_lock_shared()) snapshot::destLock("dest-1").unlock_shared();
  // The loop above ends as soon as a new shared hold is refused, which shows retention waiting for
  // exclusive use.
  EXPECT_FALSE(retained);
  // A hold may also be given up by a thread other than the one that took it.
  std::thread([&] { run->release(); }).join();
  retention.join();
  EXPECT_TRUE(retained);
}

TEST_F(SnapEngineTest, DestinationsAndServerID) {
  auto missing = snapshot::loadSnapDest(*db_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "backup destination not found");

  // An id with capitals is not valid, so the stored value has to be replaced instead of used.
  ASSERT_TRUE(db_->SetSetting("snapshot_server_id", "Bad-Capitals"));
  const std::string id = snapshot::serverID(*db_);
  EXPECT_TRUE(snapshot::ValidServerID(id)) << id;
  EXPECT_NE(id, "Bad-Capitals");
  // The replacement is written back to the settings, and the next call must return it unchanged.
  EXPECT_EQ(db_->GetSetting("snapshot_server_id"), id);
  EXPECT_EQ(snapshot::serverID(*db_), id);
}

TEST_F(SnapEngineTest, SameSecondIdsAndFirstN) {
  auto r = repo();
  ASSERT_TRUE(r);
  // One fixed time for both ids, so the clash does not depend on how fast the test runs.
  const auto t = snapshot::SnapshotClock::now();
  const std::string a = uniqueSnapshotID(*r, "account", "alice", t);
  // No snapshot is saved between the two calls, so the first id must count as taken from the
  // moment it is handed out.
  const std::string b = uniqueSnapshotID(*r, "account", "alice", t);
  EXPECT_EQ(a, snapshot::NewSnapshotID(t));
  // The second id is the first plus a dash and four more characters, which makes five.
  ASSERT_EQ(b.size(), a.size() + 5);
  EXPECT_EQ(b.substr(0, a.size() + 1), a + "-");
  EXPECT_TRUE(snapshot::ValidSnapshotID(b));

  struct SnapEngineFirstNCase {
    std::size_t total;
    std::size_t n;
    std::size_t size;
    std::string last;
  };
  // A list within the limit comes back whole: 10 of 10 adds nothing. Beyond it one line counts the
  // rest, so 12 entries cut at 10 give 11, the last saying that 2 more exist.
  for (const SnapEngineFirstNCase& c : std::vector<SnapEngineFirstNCase>{
           {3, 10, 3, "p2"}, {10, 10, 10, "p9"}, {12, 10, 11, "… and 2 more"}, {25, 20, 21, "… and 5 more"}}) {
    std::vector<std::string> list;
    for (std::size_t i = 0; i < c.total; ++i) list.push_back("p" + std::to_string(i));
    const std::vector<std::string> cut = snapshot::firstN(list, c.n);
    EXPECT_EQ(cut.size(), c.size) << c.total;
    EXPECT_EQ(cut.back(), c.last) << c.total;
  }
  closeRepo(*r);
}

TEST_F(SnapEngineTest, ServerCaptureOfRealFiles) {
  // The server form is needed here for the capture to read real files.
  system::setDevModeForTesting(false);
  const fs::path le = dir_.path() / "etc" / "letsencrypt";
  snapEngineWrite(le / "live" / "a.pem", "certificate one");
  snapEngineWrite(le / "live" / "b.pem", std::string(5 << 20, 'x'));  // read in pieces, not at once
  // The target need not be readable or even exist: the link is stored as a link, with its text and
  // without a blob.
  fs::create_symlink("/etc/shadow", le / "shadow-link");
  // Opening a pipe for reading blocks until a writer comes, so the capture has to recognise it by
  // type and leave it out.
  ASSERT_EQ(::mkfifo((le / "pipe").c_str(), 0600), 0);
  snapEngineWrite(dir_.path() / "data" / "secret.key", "secret");
  // Old modification times: only what the local cache keeps can show a later same-size rewrite.
  const struct timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
  for (const char* name : {"a.pem", "b.pem"}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, (le / "live" / name).c_str(), old, 0), 0);
  }

  auto r = repo();
  ASSERT_TRUE(r);
  auto first = createServerSnapshot(*db_, *r, "dest-1");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Status, "complete");
  // The panel's own files appear under korvel/ names, while walked files keep their absolute
  // paths.
  EXPECT_TRUE(snapEngineNode(*first, "korvel/tervane.db"));
  EXPECT_TRUE(snapEngineNode(*first, "korvel/secret.key"));
  EXPECT_FALSE(snapEngineNode(*first, "korvel/backup_ssh_ed25519"));  // missing: skipped silently
  EXPECT_FALSE(snapEngineNode(*first, (le / "pipe").string()));
  const snapshot::Node* link = snapEngineNode(*first, (le / "shadow-link").string());
  ASSERT_TRUE(link);
  EXPECT_EQ(link->Type, "l");
  EXPECT_EQ(link->Link, "/etc/shadow");
  EXPECT_TRUE(link->Blob.empty());
  // Walk order: the folder first, then its entries in byte order.
  std::vector<std::string> order;
  for (const snapshot::Node& n : first->Nodes) order.push_back(n.Path);
  // The panel's files come ahead of the walked folder. The walk goes depth first: the entries of
  // live follow it directly, before shadow-link, its sibling. The pipe would stand between them
  // and is missing.
  const std::vector<std::string> want = {"korvel/tervane.db",
                                         "korvel/secret.key",
                                         le.string(),
                                         (le / "live").string(),
                                         (le / "live" / "a.pem").string(),
                                         (le / "live" / "b.pem").string(),
                                         (le / "shadow-link").string()};
  EXPECT_EQ(order, want);
  EXPECT_GT(first->Stats.NewBytes, 0);

  // Rewritten at the same size with the same modification time: read again, new content stored.
  struct stat before {};
  // Taken before the rewrite so that both times can be put back to the nanosecond afterwards.
  ASSERT_EQ(::stat((le / "live" / "a.pem").c_str(), &before), 0);
  // Both texts have 15 characters, so the size does not change.
  snapEngineWrite(le / "live" / "a.pem", "certificate two");
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  // utimensat can set access and modification time but not the change time, which moves on with
  // the rewrite.
  ASSERT_EQ(::utimensat(AT_FDCWD, (le / "live" / "a.pem").c_str(), times, 0), 0);

  auto second = createServerSnapshot(*db_, *r, "dest-1");
  ASSERT_TRUE(second) << second.error().message();
  // The earlier snapshot at this destination becomes the parent of the next one.
  EXPECT_EQ(second->Parent, first->ID);
  const snapshot::Node* a1 = snapEngineNode(*first, (le / "live" / "a.pem").string());
  const snapshot::Node* a2 = snapEngineNode(*second, (le / "live" / "a.pem").string());
  ASSERT_TRUE(a1 && a2);
  // Equal times with different blobs show that the content was read again and not carried over
  // from the parent.
  EXPECT_EQ(a1->MTime, a2->MTime);
  EXPECT_NE(a1->Blob, a2->Blob);
  // b.pem and secret.key are unchanged and taken over; the database copy is a new file.
  EXPECT_EQ(second->Stats.ReusedFiles, 2);
  // Reads the content back through the repository, since a new blob id alone does not show that
  // the right bytes were stored.
  auto blob = r->OpenBlob(a2->Blob);
  ASSERT_TRUE(blob);
  StringWriter text;
  ASSERT_TRUE(copyStream(text, **blob));
  EXPECT_EQ(text.text(), "certificate two");

  // Each capture also adds its row to the index in the database, and the second must not replace
  // the first.
  auto rows = db_->query("SELECT snap_id FROM snapshot_index WHERE kind = 'server' ORDER BY snap_id");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2U);
  closeRepo(*r);
}

// The development form keeps homes under ./data/home/: an account whose home is there has its files
// captured (no database dumps, there being no MariaDB); one without a home captures nothing.
TEST_F(SnapEngineTest, DevelopmentFormCapturesHomesThatExist) {
  system::setDevModeForTesting(true);
  // The home lies below the working directory, outside the temporary folder, so the process id
  // keeps parallel test runs apart.
  const std::string withHome = "snapdevhome" + std::to_string(::getpid());
  const fs::path home = fs::path("data") / "home" / withHome;
  fs::create_directories(home / "public_html");
  std::ofstream(home / "public_html" / "index.html") << "hello";
  // Removes the home even when an assertion returns early. The overload with an error code does
  // not throw from the destructor, and copying is disabled because a destroyed copy would delete
  // the folder too soon.
  struct SnapEngineDevHomeCleanup {
    fs::path path;
    explicit SnapEngineDevHomeCleanup(fs::path p) : path(std::move(p)) {}
    SnapEngineDevHomeCleanup(const SnapEngineDevHomeCleanup&) = delete;
    SnapEngineDevHomeCleanup& operator=(const SnapEngineDevHomeCleanup&) = delete;
    ~SnapEngineDevHomeCleanup() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } cleanup{home};

  struct SnapEngineDevHomeCase {
    std::string account;
    std::vector<std::string> paths;
  };
  // Paths of an account snapshot are relative to its home. An account without a home gives an
  // empty snapshot that still counts as complete.
  const std::vector<SnapEngineDevHomeCase> cases = {
      {withHome, {"public_html", "public_html/index.html"}},
      {"nohome", {}},
  };
  auto r = repo();
  ASSERT_TRUE(r);
  for (const SnapEngineDevHomeCase& c : cases) {
    testing::addAccount(*db_, c.account, "active");
    auto m = createAccountSnapshot(*db_, *r, "dest-1", c.account);
    ASSERT_TRUE(m) << c.account << ": " << m.error().message();
    std::vector<std::string> paths;
    for (const snapshot::Node& node : m->Nodes) paths.push_back(node.Path);
    EXPECT_EQ(paths, c.paths) << c.account;
    EXPECT_EQ(m->Status, "complete") << c.account;
    EXPECT_TRUE(m->Databases.empty()) << c.account;
  }
  closeRepo(*r);
}

TEST_F(SnapEngineTest, RunsAndTheirSummaries) {
  system::setDevModeForTesting(true);
  testing::addAccount(*db_, "alice", "active");
  testing::addAccount(*db_, "bob", "active");
  // A suspended account is not part of a run over all accounts; the check at the end expects no
  // snapshot of it.
  testing::addAccount(*db_, "carol", "suspended");

  struct SnapEngineRunCase {
    std::string name;
    snapshot::SnapRunTarget target;
    std::string status;
    std::string messageStart;
    bool error;
  };
  // The cases share one database and run in this order. The last depends on the first: bob already
  // has one snapshot from the run over all accounts, so keeping 1 after his second removes exactly
  // one.
  const std::vector<SnapEngineRunCase> cases = {
      {"all active accounts", snapEngineTarget("dest-1", {}, true, {}, "manual"), "success",
       "2 account snapshot(s) complete; 0.0 MB new data", false},
      {"unknown destination", snapEngineTarget("missing", {"alice"}, false, {}, "manual"), "failed",
       "backup destination not found", true},
      {"every account fails", snapEngineTarget("dest-1", {"ghost", "../x"}, false, {}, "cli"), "failed",
       "0 account snapshot(s) complete; 0.0 MB new data. Problems: ghost: hosting account not found | ../x: hosting "
       "account not found",
       true},
      {"one of two fails", snapEngineTarget("dest-1", {"alice", "ghost"}, false, {}, "manual"), "warning",
       "1 account snapshot(s) complete; 0.0 MB new data. Problems: ghost: hosting account not found", false},
      {"retention after a run", snapEngineTarget("dest-1", {"bob"}, false, {1, 0, 0, 0}, "manual"), "success",
       "1 account snapshot(s) complete; 0.0 MB new data. 1 old snapshot(s) removed", false},
  };
  for (const SnapEngineRunCase& c : cases) {
    const snapshot::SnapRunResult result = snapshot::runSnapshots(*db_, c.target);
    // Even a run with an unknown destination gets an id and a row, so its failure can be looked up
    // later.
    ASSERT_FALSE(result.runId.empty()) << c.name;
    // An error is returned only when no account succeeded; a run with some successes is a warning
    // in its row and no error for the caller.
    EXPECT_EQ(result.error.has_value(), c.error) << c.name;
    std::string message;
    EXPECT_EQ(runRow(result.runId, message), c.status) << c.name;
    EXPECT_EQ(message.substr(0, c.messageStart.size()), c.messageStart) << c.name << ": " << message;
    if (result.error) {
      // The caller and the stored row must give the same text.
      EXPECT_EQ(result.error->message(), message) << c.name;
    }
  }
  auto kept = db_->query("SELECT snap_id FROM snapshot_index WHERE username = 'bob'");
  ASSERT_TRUE(kept);
  // One remains of the two made for bob, by the first case and by the last.
  EXPECT_EQ(kept->size(), 1U);
  auto carol = db_->query("SELECT snap_id FROM snapshot_index WHERE username = 'carol'");
  ASSERT_TRUE(carol);
  EXPECT_TRUE(carol->empty());
}

// A schedule's retention forgets only the snapshots its own runs made: those of the command line,
// of manual runs and of other schedules stay, whatever their number.
TEST_F(SnapEngineTest, ScheduleRetentionForgetsOnlyItsOwnSnapshots) {
  system::setDevModeForTesting(true);
  testing::addAccount(*db_, "bob", "active");
  // Makes one snapshot of bob and reports a failed run without stopping the test; the counts below
  // would then be wrong as well.
  const auto run = [&](std::string scheduleId, snapshot::Policy policy, std::string trigger) {
    snapshot::SnapRunTarget target = snapEngineTarget("dest-1", {"bob"}, false, policy, std::move(trigger));
    target.ScheduleID = std::move(scheduleId);
    const snapshot::SnapRunResult result = snapshot::runSnapshots(*db_, target);
    EXPECT_FALSE(result.error) << result.error->message();
  };
  for (int i = 0; i < 4; ++i) run("", {}, "cli");
  run("other", {}, "schedule");
  // Each nightly run keeps only the newest nightly snapshot, so the second and the third run each
  // remove one.
  for (int i = 0; i < 3; ++i) run("nightly", {1, 0, 0, 0}, "schedule");

  auto r = repo();
  ASSERT_TRUE(r);
  const std::vector<std::string> ids = r->ListSnapshots("account", "bob").value();
  // Eight snapshots were made (4 + 1 + 3) and two nightly ones removed. If retention counted them
  // all together, keeping 1 would leave a single one.
  EXPECT_EQ(ids.size(), 6U);
  std::map<std::string, int> madeBy;
  for (const std::string& id : ids) {
    const Result<snapshot::Manifest> manifest = r->LoadManifest("account", "bob", id);
    ASSERT_TRUE(manifest) << manifest.error().message();
    // The manifest records the schedule that made it, and this is empty for the command line runs.
    ++madeBy[manifest->Schedule];
  }
  closeRepo(*r);
  EXPECT_EQ(madeBy, (std::map<std::string, int>{{"", 4}, {"nightly", 1}, {"other", 1}}));
}

// A run of every account whose account list cannot be read fails, instead of passing as a run of
// no account.
TEST_F(SnapEngineTest, AnUnreadableAccountListFailsTheRun) {
  system::setDevModeForTesting(true);
  testing::addAccount(*db_, "alice", "active");
  // Renaming the column leaves the accounts in place but makes a query by status fail, which
  // differs from a list that is merely empty.
  ASSERT_TRUE(db_->exec("ALTER TABLE accounts RENAME COLUMN status TO status_gone"));
  const snapshot::SnapRunResult result = snapshot::runSnapshots(*db_, snapEngineTarget("dest-1", {}, true, {}, "cli"));
  ASSERT_TRUE(result.error);
  std::string message;
  EXPECT_EQ(runRow(result.runId, message), "failed");
  // The database's own complaint about the column has to reach the run's message.
  EXPECT_THAT(message, ::testing::HasSubstr("status"));
}

TEST_F(SnapEngineTest, RunKeyRefusesASecondRun) {
  system::setDevModeForTesting(true);
  testing::addAccount(*db_, "alice", "active");
  // A held exclusive lock keeps the first run waiting after it has taken its key.
  auto cleanup = snapshot::DestHold::exclusive("dest-1");
  ASSERT_TRUE(cleanup);
  const snapshot::SnapRunTarget target = snapEngineTarget("dest-1", {"alice"}, false, {}, "manual");
  // Written by the thread and read only after the join below, so no lock is needed.
  snapshot::SnapRunResult first;
  std::thread running([&] { first = snapshot::runSnapshots(*db_, target); });
  // Waits for the row of the first run. The test relies on the key being taken before that row is
  // written, so the second call is certain to meet it.
  for (;;) {
    auto rows = db_->query("SELECT id FROM snapshot_runs");
    if (rows && !rows->empty()) break;
    std::this_thread::yield();
  }
  const snapshot::SnapRunResult second = snapshot::runSnapshots(*db_, target);
  ASSERT_TRUE(second.error);
  EXPECT_EQ(second.error->message(), "this backup is already running");
  // A refused run leaves no trace: it has no id here, and the table still holds one row at the
  // end.
  EXPECT_TRUE(second.runId.empty());
  // Must come before the join, since the first run cannot finish while this hold lasts.
  cleanup->release();
  running.join();
  EXPECT_FALSE(first.error);
  auto rows = db_->query("SELECT id FROM snapshot_runs");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1U);
}

TEST_F(SnapEngineTest, DueSchedulesAtTheTick) {
  system::setDevModeForTesting(true);
  testing::addAccount(*db_, "alice", "active");
  // Three schedules around one tick at 3:30: due matches and is enabled, other is set one minute
  // later, and off matches but is disabled. The empty account list of due stands for all accounts.
  ASSERT_TRUE(db_->exec(
      "INSERT INTO snapshot_schedules (id, name, destination_id, accounts, schedule, include_server, keep_last, "
      "keep_daily, keep_weekly, keep_monthly, enabled) VALUES "
      "('due', 'due', 'dest-1', '', '30 3 * * *', 0, 0, 0, 0, 0, 1), "
      "('other', 'other', 'dest-1', 'alice', '31 3 * * *', 0, 0, 0, 0, 0, 1), "
      "('off', 'off', 'dest-1', 'alice', '30 3 * * *', 0, 0, 0, 0, 0, 0)"));
  auto schedule = snapshot::loadSnapSchedule(*db_, "due");
  ASSERT_TRUE(schedule) << schedule.error().message();
  EXPECT_TRUE(schedule->Enabled);
  EXPECT_EQ(schedule->Policy.KeepDaily, 0);

  std::tm tm{};
  tm.tm_year = 126;
  // Months count from 0 and years from 1900, so 11 is December.
  tm.tm_mon = 11;
  tm.tm_mday = 17;
  tm.tm_hour = 3;
  tm.tm_min = 30;
  // A negative value lets mktime work out daylight saving itself, so the tick is 3:30 local time
  // in whatever zone the test runs.
  tm.tm_isdst = -1;
  const auto tick = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  snapshot::RunDueSnapshotSchedules(*db_, tick);
  // The run is a task of its own; its schedule row shows when it has finished.
  for (;;) {
    auto row = db_->queryRow("SELECT last_status FROM snapshot_schedules WHERE id = 'due'");
    // Waiting for the status also keeps the database open until the task has stopped using it.
    if (row && *row && !(*row)->text("last_status").empty()) break;
    std::this_thread::yield();
  }
  // The column name trigger is an SQL keyword and therefore stands in quotes.
  auto runs = db_->query("SELECT schedule_id, \"trigger\", status, target FROM snapshot_runs");
  ASSERT_TRUE(runs);
  // Fatal because the lines below index the first row; a second row would mean that other or off
  // had run too.
  ASSERT_EQ(runs->size(), 1U);
  EXPECT_EQ((*runs)[0].text("schedule_id"), "due");
  EXPECT_EQ((*runs)[0].text("trigger"), "schedule");
  EXPECT_EQ((*runs)[0].text("status"), "success");
  EXPECT_EQ((*runs)[0].text("target"), "all accounts");
}

}  // namespace
}  // namespace korvel::handlers
