// Backup destinations, jobs, logs and runs through the real executable in the development form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/api_client.h"
#include "support/panel.h"
#include "support/panel_db.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::ApiClient;
using testing::errorOf;
using ::testing::HasSubstr;
using testing::HttpReply;
using testing::jsonOf;
using testing::PanelProcess;
using ::testing::StartsWith;

// Wordings expected in more than one place are constants; the rest stand beside their case. They
// are compared in full, so a changed wording in the panel fails these tests. This one also answers
// "/", "/srv/../etc" and a missing path, although the first two do begin with a slash.
const std::string kBackupsNotAbsolute = "local backup folder must be an absolute path such as /backup";
const std::string kBackupsBadSchedule =
    "Invalid schedule: use 5 cron fields (numbers, *, ranges, lists, steps \u2265 1)";
// The rule is stricter than its wording: "-a", "." and ".." use listed characters only and are
// still refused with this text.
const std::string kBackupsBadName = "Job name may contain letters, digits, dot, dash and underscore only";
// Expected when a job is created, when it is updated and when it is run.
const std::string kBackupsLocalRefused =
    "classic ZIP backups need an SFTP destination; use snapshot backups for local folders";

// Googletest builds a new fixture for each test, so each one starts its own panel process and rows
// do not carry over. Tests act over HTTP as the admin and use the direct database handle for what
// the API hides, such as the stored password, or to insert rows without going through the API.
class BackupsApiTest : public ::testing::Test {
 protected:
  // The order matters: the database is opened and the admin logged in against a panel that already
  // exists. A fatal failure here makes googletest skip the test body.
  void SetUp() override {
    PanelProcess::Options options;
    // Has to be in the options before the panel is constructed from them, because a process gets
    // its environment at its start.
    options.env.emplace_back("TERVANE_REQUIRE_ADMIN_2FA", "0");
    panel_ = std::make_unique<PanelProcess>(options);
    db_ = testing::openPanelDb(*panel_);
    // Fatal, because the helpers and tests dereference db_ without checking it again.
    ASSERT_TRUE(db_);
    admin_ = std::make_unique<ApiClient>(testing::loginAdmin(*panel_));
  }

  // One route serves both creation and update: a body with an "id" addresses an existing row. The
  // reply comes back unchecked so that refusals can be tested with it too.
  HttpReply saveDestination(const nlohmann::json& body) {
    return admin_->post("/api/admin/backups/destinations", body.dump());
  }
  // Saves and returns the answer's id.
  std::string newDestination(const nlohmann::json& body) {
    // ASSERT macros cannot be used in a function that returns a value, so a failed save is only
    // recorded here and the caller carries on, with an empty id if the answer holds none.
    HttpReply reply = saveDestination(body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return jsonOf(reply).value("id", "");
  }
  // The statement needs one placeholder, bound to the id, and the wanted text as its first column.
  // Both the query result and the row inside it are checked before use. A missing row returns "",
  // which could equal an expected empty value, but the recorded failure still fails the test.
  std::string storedText(const std::string& sql, const std::string& id) {
    auto row = db_->queryRow(sql, id);
    EXPECT_TRUE(row && *row);
    return row && *row ? (*row)->text(0) : "";
  }
  HttpReply createJob(const nlohmann::json& body) { return admin_->post("/api/admin/backups/jobs", body.dump()); }
  // Waits until the newest log row of the job has left "running".
  nlohmann::json finishedLog(const std::string& jobId) {
    // A run happens in the background, so its end can only be seen by polling. The steady clock
    // keeps the 120 second limit independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      // The route lists logs of all jobs, hence the filter on jobId. An entry that is still
      // "running" is passed over and asked for again 100 ms later.
      for (const nlohmann::json& entry : jsonOf(admin_->get("/api/admin/backups/logs"))) {
        if (entry["jobId"] == jobId && entry["status"] != "running") return entry;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the run of " << jobId << " did not finish";
    return nullptr;
  }

  // Members are destroyed in reverse order, so the client and the database handle go away before
  // the panel they talk to.
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<database::DB> db_;
  std::unique_ptr<ApiClient> admin_;
};

// Refusals come first and the row count proves that none was stored; the accepted saves after that
// add up to the three rows of the final listing.
TEST_F(BackupsApiTest, DestinationSaveRules) {
  // Lies beside the panel's data folder, not in it: a backup folder inside the data folder is
  // refused further down, while folders below this base must be accepted.
  const fs::path base = panel_->dir() / "backups";
  fs::create_directories(base);
  // The text of base/to-etc/x looks harmless, so the expected "/etc" error can only come from
  // resolving the link before the folder is judged.
  fs::create_directory_symlink("/etc", base / "to-etc");
  struct Case {
    std::string label;
    nlohmann::json body;
    int status;
    std::string error;  // when not 200
  };
  // Valid except for the missing password. Cases that test another field add "pw" so that the
  // password rule does not answer in its place.
  const nlohmann::json sftp = {{"name", "remote"}, {"host", "backup.example.test"}, {"username", "bk"}};
  // Takes the body by value, so the shared one stays unchanged. Keys in the second argument
  // replace or extend it: port 70000 and "pw" added to the three sftp fields give a body of five.
  auto with = [](nlohmann::json body, const nlohmann::json& more) {
    body.update(more);
    return body;
  };
  // Some inputs sit just past a rule: three spaces count as no password, and 70000 is above the
  // highest port, 65535. "/srv/../etc" gets the absolute-path text rather than the one about /etc,
  // because the dots alone are enough to refuse it.
  const Case cases[] = {
      {"blank password", with(sftp, {{"password", "   "}}), 400,
       "Password is required for a new storage destination (or choose SSH key login)"},
      {"no name", {{"host", "h"}}, 400, "name is required"},
      {"no username", with(sftp, {{"username", ""}, {"password", "pw"}}), 400,
       "Username is required for an SFTP destination"},
      {"bad host", with(sftp, {{"host", "a b"}, {"password", "pw"}}), 400,
       "Invalid host, port, username or remote path"},
      {"bad port", with(sftp, {{"port", 70000}, {"password", "pw"}}), 400,
       "Invalid host, port, username or remote path"},
      {"user with space", with(sftp, {{"username", "a b"}, {"password", "pw"}}), 400,
       "Invalid host, port, username or remote path"},
      {"relative remote path", with(sftp, {{"remotePath", "backups"}, {"password", "pw"}}), 400,
       "Invalid host, port, username or remote path"},
      {"dots in remote path", with(sftp, {{"remotePath", "/a/../b"}, {"password", "pw"}}), 400,
       "Invalid host, port, username or remote path"},
      {"md5 key", with(sftp, {{"hostKey", "MD5:ab:cd"}, {"password", "pw"}}), 400,
       "Host key must be a SHA256:\u2026 fingerprint"},
      {"local in /etc",
       {{"name", "l"}, {"kind", "local"}, {"remotePath", "/etc/backups"}},
       400,
       "local backup folder cannot be inside /etc"},
      {"local in /home",
       {{"name", "l"}, {"kind", "local"}, {"remotePath", "/home/x"}},
       400,
       "local backup folder cannot be inside /home"},
      {"local through a link into /etc",
       {{"name", "l"}, {"kind", "local"}, {"remotePath", (base / "to-etc/x").string()}},
       400,
       "local backup folder cannot be inside /etc"},
      {"local relative", {{"name", "l"}, {"kind", "local"}, {"remotePath", "relative/path"}}, 400, kBackupsNotAbsolute},
      {"local root", {{"name", "l"}, {"kind", "local"}, {"remotePath", "/"}}, 400, kBackupsNotAbsolute},
      {"local dots", {{"name", "l"}, {"kind", "local"}, {"remotePath", "/srv/../etc"}}, 400, kBackupsNotAbsolute},
      {"local empty", {{"name", "l"}, {"kind", "local"}}, 400, kBackupsNotAbsolute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HttpReply reply = saveDestination(c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(errorOf(reply), c.error);
  }
  // Only the beginning of the message is compared, since the folder it names depends on where this
  // panel was started.
  HttpReply inData =
      saveDestination({{"name", "l"}, {"kind", "local"}, {"remotePath", (panel_->dataDir() / "backups").string()}});
  EXPECT_EQ(inData.status, 400);
  EXPECT_THAT(errorOf(inData), StartsWith("local backup folder cannot be inside "));
  EXPECT_EQ(testing::countRows(*db_, "SELECT COUNT(*) FROM backup_destinations"), 0);

  // Key login needs no password; kind and auth fall back to "sftp" and "password".
  HttpReply keyed = saveDestination(with(sftp, {{"auth", "key"}, {"kind", "ftp"}, {"port", 0}}));
  ASSERT_EQ(keyed.status, 200) << keyed.body;
  const nlohmann::json k = jsonOf(keyed);
  EXPECT_EQ(k["kind"], "sftp");
  EXPECT_EQ(k["auth"], "key");
  // Port 0 counts as not given and becomes 22, unlike 70000, which is refused. The remote path was
  // left out and becomes "/".
  EXPECT_EQ(k["port"], 22);
  EXPECT_EQ(k["remotePath"], "/");
  EXPECT_EQ(storedText("SELECT password FROM backup_destinations WHERE id = ?", k["id"]), "");
  HttpReply oddAuth = saveDestination(with(sftp, {{"auth", "token"}, {"password", "pw"}}));
  ASSERT_EQ(oddAuth.status, 200) << oddAuth.body;
  EXPECT_EQ(jsonOf(oddAuth)["auth"], "password");
  // The answer blanks the password even right after saving it, so only the database can show that
  // it was stored, and the prefix that it was not stored as plain text.
  EXPECT_EQ(jsonOf(oddAuth)["password"], "");
  EXPECT_THAT(storedText("SELECT password FROM backup_destinations WHERE id = ?", jsonOf(oddAuth)["id"]),
              StartsWith("enc:v1:"));

  // A local folder: fixed connection fields, the folder made with mode 0700.
  const fs::path folder = base / "local" / "nightly";
  // Neither "local" nor "nightly" exists yet, so the save has to create both levels. The host,
  // password and host key sent along must be dropped.
  HttpReply local = saveDestination({{"name", "disk"},
                                     {"kind", "local"},
                                     {"remotePath", folder.string()},
                                     {"host", "elsewhere"},
                                     {"password", "ignored"},
                                     {"hostKey", "SHA256:x"}});
  ASSERT_EQ(local.status, 200) << local.body;
  const nlohmann::json l = jsonOf(local);
  EXPECT_EQ(l["host"], "localhost");
  EXPECT_EQ(l["port"], 22);
  EXPECT_EQ(l["username"], "root");
  EXPECT_EQ(l["auth"], "password");
  EXPECT_EQ(l["hostKey"], "");
  EXPECT_EQ(storedText("SELECT password FROM backup_destinations WHERE id = ?", l["id"]), "");
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask removes the file type but keeps the setuid, setgid and sticky bits, so the mode must
  // be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700U);
  // The save must not leave a file of this name behind in the backup folder.
  EXPECT_FALSE(fs::exists(folder / ".korvel_write_test"));

  const nlohmann::json listed = jsonOf(admin_->get("/api/admin/backups/destinations"));
  // The key login, the password login and the local folder. Only the second has a stored password,
  // so it is the row that gives the blank-password check below its weight.
  ASSERT_EQ(listed.size(), 3U);
  EXPECT_EQ(listed[0]["name"], "disk");
  for (const nlohmann::json& d : listed) EXPECT_EQ(d["password"], "");
}

TEST_F(BackupsApiTest, DestinationUpdateKeepsPasswordAndPinUnlessTheHostChanges) {
  const std::string id = newDestination({{"name", "remote"},
                                         {"host", "one.example.test"},
                                         {"username", "bk"},
                                         {"password", "first"},
                                         {"hostKey", "SHA256:pinned"}});
  // The stored form, not the password itself. Later comparisons only ask whether this text
  // changed.
  const std::string sealed = storedText("SELECT password FROM backup_destinations WHERE id = ?", id);
  struct Step {
    std::string label;
    nlohmann::json change;
    std::string hostKey;
    bool passwordKept;
  };
  // The steps build on each other in one row. The fourth moves the host from one to two, which
  // clears the pin but leaves the password column alone. By the fifth the stored host is already
  // two and the pin empty, so the key sent is simply taken.
  const Step steps[] = {
      {"name only", {{"name", "renamed"}}, "SHA256:pinned", true},
      {"blank password", {{"password", "   "}}, "SHA256:pinned", true},
      {"new password", {{"password", "second"}}, "SHA256:pinned", false},
      {"other host", {{"host", "two.example.test"}}, "", true},
      {"key sent", {{"host", "two.example.test"}, {"hostKey", "SHA256:again"}}, "SHA256:again", true},
  };
  std::string before = sealed;
  // "before" moves along with each step: after "new password" the reference is the stored form of
  // "second", no longer the first one.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.label);
    // Each body starts again from host one and has no password, so a missing password must keep
    // the stored one just as a blank one does.
    nlohmann::json body = {{"id", id}, {"name", "remote"}, {"host", "one.example.test"}, {"username", "bk"}};
    body.update(s.change);
    HttpReply reply = saveDestination(body);
    // Fatal, because the following steps rely on the row this one leaves behind.
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(jsonOf(reply)["hostKey"], s.hostKey);
    EXPECT_EQ(storedText("SELECT host_key FROM backup_destinations WHERE id = ?", id), s.hostKey);
    const std::string now = storedText("SELECT password FROM backup_destinations WHERE id = ?", id);
    EXPECT_EQ(now == before, s.passwordKept);
    before = now;
  }
  // An unknown id changes nothing and still succeeds.
  EXPECT_EQ(saveDestination({{"id", "nope"}, {"name", "x"}, {"host", "h"}, {"username", "u"}}).status, 200);
  // Still one row: the unknown id was not turned into a new destination.
  EXPECT_EQ(testing::countRows(*db_, "SELECT COUNT(*) FROM backup_destinations"), 1);
}

TEST_F(BackupsApiTest, DestinationDeleteCountsJobsAndSnapshotSchedules) {
  const std::string id =
      newDestination({{"name", "remote"}, {"host", "h.example.test"}, {"username", "bk"}, {"password", "pw"}});
  ASSERT_TRUE(
      db_->exec("INSERT INTO backup_jobs (id, name, account_id, destination_id, directory, schedule) "
                "VALUES ('j1', 'n', 'all', ?, '', '0 2 * * *')",
                id));
  // With the job above this makes 1 + 2 = 3 users of the destination, the number in the expected
  // error. One kind alone would not show that both tables are counted.
  for (const char* sid : {"s1", "s2"}) {
    ASSERT_TRUE(db_->exec(
        "INSERT INTO snapshot_schedules (id, name, destination_id, schedule) VALUES (?, 'snap', ?, '0 3 * * *')", sid,
        id));
  }
  HttpReply used = admin_->request("DELETE", "/api/admin/backups/destinations/" + id, "");
  EXPECT_EQ(used.status, 400);
  EXPECT_EQ(errorOf(used), "Cannot delete destination: 3 backup schedule(s) use it. Reassign or delete them first.");
  ASSERT_TRUE(db_->exec("DELETE FROM snapshot_schedules"));
  ASSERT_TRUE(db_->exec("DELETE FROM backup_jobs"));
  // The real id goes first, now that nothing uses it. The unknown id must get the same success
  // answer, so repeating a delete does no harm.
  for (const std::string& target : {id, std::string("nope")}) {
    HttpReply gone = admin_->request("DELETE", "/api/admin/backups/destinations/" + target, "");
    EXPECT_EQ(gone.status, 200) << gone.body;
    EXPECT_EQ(jsonOf(gone)["message"], "Destination deleted successfully");
  }
  EXPECT_EQ(testing::countRows(*db_, "SELECT COUNT(*) FROM backup_destinations"), 0);
}

TEST_F(BackupsApiTest, ConnectionTestAndRemoteDeleteWithoutAServer) {
  // A loopback port with nothing behind it: every connection is refused at once.
  const std::string id = newDestination(
      {{"name", "remote"}, {"host", "127.0.0.1"}, {"port", 1}, {"username", "bk"}, {"password", "stored-secret"}});
  const std::string local =
      newDestination({{"name", "disk"}, {"kind", "local"}, {"remotePath", (panel_->dir() / "local-backups").string()}});
  const std::string required = "Host, username, and password (or SSH key login) are required to test SFTP connection";
  struct Case {
    std::string label;
    nlohmann::json body;
    int status;
    std::string error;  // prefix
    std::string message;
  };
  // With the id alone, host, port, user and password come from the stored row; reaching "ssh
  // connection failed" shows that the password was found. Changing one of host, user or port gives
  // the "required" error instead, because the password is then withheld. The key login has neither
  // id nor password and still gets as far as connecting.
  const Case cases[] = {
      {"nothing", nlohmann::json::object(), 400, required, ""},
      {"no password", {{"host", "127.0.0.1"}, {"username", "bk"}}, 400, required, ""},
      {"stored password reused for the same server", {{"id", id}}, 400, "ssh connection failed", ""},
      // The stored password goes to no other server, user or port.
      {"other host", {{"id", id}, {"host", "elsewhere.example.test"}}, 400, required, ""},
      {"other user", {{"id", id}, {"username", "someone"}}, 400, required, ""},
      {"other port", {{"id", id}, {"port", 2}}, 400, required, ""},
      {"key login",
       {{"host", "127.0.0.1"}, {"port", 1}, {"username", "bk"}, {"auth", "key"}},
       400,
       "ssh connection failed",
       ""},
      {"stored local folder", {{"id", local}}, 200, "", "Local folder is writable"},
      {"local folder",
       {{"kind", "local"}, {"remotePath", "/proc/x"}},
       400,
       "local backup folder cannot be inside /proc",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HttpReply reply = admin_->post("/api/admin/backups/destinations/test", c.body.dump());
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 200) {
      EXPECT_EQ(jsonOf(reply)["message"], c.message);
      continue;
    }
    EXPECT_THAT(errorOf(reply), StartsWith(c.error));
    // Leaves the cases that got as far as connecting. No server answered, so there is no host key
    // to report, but the field must still be there and empty.
    if (c.error != required && !c.error.starts_with("local")) {
      EXPECT_EQ(jsonOf(reply)["hostKey"], "");
    }
  }

  // The destination exists, yet the error speaks of the path and not of ssh: the path is refused
  // before a connection is tried.
  HttpReply badPath = admin_->request("DELETE", "/api/admin/backups/remote-files",
                                      nlohmann::json{{"path", "../x"}, {"destinationId", id}}.dump());
  EXPECT_EQ(badPath.status, 500);
  EXPECT_EQ(errorOf(badPath), "Failed to delete backup: invalid backup path");
  // Without a destinationId the panel chooses one itself. A local folder is stored as well, so the
  // ssh error shows that the SFTP destination was picked.
  HttpReply refused = admin_->request("DELETE", "/api/admin/backups/remote-files",
                                      nlohmann::json{{"path", "2025-03-01/02-00-00"}}.dump());
  EXPECT_EQ(refused.status, 500);
  EXPECT_THAT(errorOf(refused), StartsWith("Failed to delete backup: ssh connection failed"));
  EXPECT_EQ(admin_->request("DELETE", "/api/admin/backups/remote-files", "{}").status, 400);
  // The local folder stays in the table, so the 404 below means that it does not count as a
  // destination for remote files.
  ASSERT_TRUE(db_->exec("DELETE FROM backup_destinations WHERE kind = 'sftp'"));
  HttpReply none = admin_->request("DELETE", "/api/admin/backups/remote-files", R"({"path":"a/b"})");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(errorOf(none), "no backup destination configured");
}

TEST_F(BackupsApiTest, JobRulesAndListing) {
  testing::addAccount(*db_, "acc1", "active");
  struct Case {
    std::string label;
    nlohmann::json body;
    std::string error;
  };
  // Complete without a destination, which is optional, so each case below fails for the one field
  // it changes or leaves out.
  const nlohmann::json good = {{"name", "nightly"}, {"accountId", "all"}, {"schedule", "0 2 * * *"}};
  auto with = [](nlohmann::json body, const nlohmann::json& more) {
    body.update(more);
    return body;
  };
  // "public_html/..x" is refused although "..x" is not the parent folder, so the rule is stricter
  // than a search for ".." segments. The number 5 as a name must give a type error and not be
  // turned into text.
  const Case cases[] = {
      {"four fields", with(good, {{"schedule", "0 2 * *"}}), kBackupsBadSchedule},
      {"step of zero", with(good, {{"schedule", "*/0 2 * * *"}}), kBackupsBadSchedule},
      {"slash in name", with(good, {{"name", "a/b"}}), kBackupsBadName},
      {"leading dash", with(good, {{"name", "-a"}}), kBackupsBadName},
      {"dot", with(good, {{"name", "."}}), kBackupsBadName},
      {"two dots", with(good, {{"name", ".."}}), kBackupsBadName},
      {"unknown account", with(good, {{"accountId", "ghost"}}), "Account not found"},
      {"dots in directory", with(good, {{"directory", "public_html/..x"}}), "Invalid directory"},
      {"no schedule", {{"name", "n"}, {"accountId", "all"}}, "schedule is required"},
      {"number as name", with(good, {{"name", 5}}), "name must be a string"},
      {"unknown destination", with(good, {{"destinationId", "ghost"}}), "Backup destination not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HttpReply reply = createJob(c.body);
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(errorOf(reply), c.error);
  }
  EXPECT_EQ(testing::countRows(*db_, "SELECT COUNT(*) FROM backup_jobs"), 0);

  // No destination yet: the job keeps an empty one; dbInclude omitted stores 0.
  HttpReply first = createJob(with(good, {{"retentionCount", -3}}));
  ASSERT_EQ(first.status, 201) << first.body;
  const nlohmann::json j1 = jsonOf(first);
  EXPECT_EQ(j1["destinationId"], "");
  // The negative count sent, -3, is stored as 0 and not refused.
  EXPECT_EQ(j1["retentionCount"], 0);
  EXPECT_EQ(j1["dbInclude"], 0);
  EXPECT_EQ(j1["nextRun"], nullptr);
  // Joins two columns because storedText returns a single one; "0/0" is retention count, then
  // database flag.
  EXPECT_EQ(storedText("SELECT retention_count || '/' || db_include FROM backup_jobs WHERE id = ?", j1["id"]), "0/0");

  const std::string dest =
      newDestination({{"name", "remote"}, {"host", "h.example.test"}, {"username", "bk"}, {"password", "pw"}});
  HttpReply second = createJob({{"name", "acc1-files"},
                                {"accountId", "acc1"},
                                {"schedule", "30 1 * * 1-5"},
                                {"dbInclude", 1},
                                {"directory", "/public_html"}});
  ASSERT_EQ(second.status, 201) << second.body;
  const std::string j2 = jsonOf(second)["id"];
  // No destination was sent, but one exists by now, so the job gets it; the first job, created
  // before it, stayed empty.
  EXPECT_EQ(jsonOf(second)["destinationId"], dest);

  const nlohmann::json all = jsonOf(admin_->get("/api/admin/backups/jobs"));
  ASSERT_EQ(all.size(), 2U);
  EXPECT_EQ(all[0]["name"], "acc1-files");
  EXPECT_EQ(all[0]["destinationName"], "remote");
  EXPECT_EQ(all[0]["dbInclude"], 1);
  // MatchesRegex must match the whole text. It accepts Z or a numeric offset, so the test does not
  // depend on the time zone of the machine.
  EXPECT_THAT(
      all[0]["createdAt"].get<std::string>(),
      ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})"));
  // The filter compares the job's own account: the "all" job is left out, although it would cover
  // acc1 too.
  const nlohmann::json mine = jsonOf(admin_->get("/api/admin/backups/jobs?accountId=acc1"));
  ASSERT_EQ(mine.size(), 1U);
  EXPECT_EQ(mine[0]["id"], j2);

  // An empty destination on update keeps the stored one.
  HttpReply updated =
      admin_->put("/api/admin/backups/jobs/" + j2,
                  nlohmann::json{{"name", "renamed"}, {"accountId", "acc1"}, {"schedule", "0 4 * * *"}}.dump());
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(jsonOf(updated)["id"], j2);
  // The name has changed while the destination, missing from the update, is still the old one.
  EXPECT_EQ(storedText("SELECT name || '|' || destination_id FROM backup_jobs WHERE id = ?", j2), "renamed|" + dest);
  EXPECT_EQ(admin_->put("/api/admin/backups/jobs/nope", good.dump()).status, 200);

  // Deleting a job takes its logs with it.
  ASSERT_TRUE(
      db_->exec("INSERT INTO backup_logs (id, job_id, timestamp, status, size_bytes, log_message) "
                "VALUES ('l1', ?, '2025-03-07 14:05:09', 'success', 5, 'done')",
                j2));
  const nlohmann::json logs = jsonOf(admin_->get("/api/admin/backups/logs"));
  ASSERT_EQ(logs.size(), 1U);
  // The job was renamed before this log row was inserted, and the row holds only the job id, so
  // the name must come from the job.
  EXPECT_EQ(logs[0]["jobName"], "renamed");
  // Stored with a space between date and time, returned with a "T". Only the beginning is compared
  // because a zone follows.
  EXPECT_THAT(logs[0]["timestamp"].get<std::string>(), StartsWith("2025-03-07T14:05:09"));
  HttpReply deleted = admin_->request("DELETE", "/api/admin/backups/jobs/" + j2, "");
  EXPECT_EQ(jsonOf(deleted)["message"], "Backup job deleted");
  EXPECT_EQ(jsonOf(admin_->get("/api/admin/backups/logs")), nlohmann::json::array());
  EXPECT_EQ(admin_->request("DELETE", "/api/admin/backups/jobs/nope", "").status, 200);
}

TEST_F(BackupsApiTest, RunsWithoutAccountsAndOnALocalFolder) {
  HttpReply missing = admin_->post("/api/admin/backups/jobs/nope/run");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(errorOf(missing), "Backup job not found");

  // Nothing is contacted when no account is active.
  const std::string remote =
      newDestination({{"name", "remote"}, {"host", "127.0.0.1"}, {"port", 1}, {"username", "bk"}, {"password", "pw"}});
  // The one account is suspended, so a job for "all" finds nothing to back up. Port 1 would refuse
  // a connection, so a "success" below also shows that none was needed.
  testing::addAccount(*db_, "sleeping", "suspended");
  HttpReply none = createJob({{"name", "all-nightly"},
                              {"accountId", "all"},
                              {"schedule", "0 2 * * *"},
                              {"destinationId", remote},
                              {"retentionCount", 1}});
  ASSERT_EQ(none.status, 201) << none.body;
  const std::string noneId = jsonOf(none)["id"];
  HttpReply started = admin_->post("/api/admin/backups/jobs/" + noneId + "/run");
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(jsonOf(started)["message"], "Backup job execution started in background");
  // The start request answers before the run is over, so the result is read from the log once it
  // has left "running".
  const nlohmann::json log = finishedLog(noneId);
  EXPECT_EQ(log["status"], "success");
  EXPECT_EQ(log["logMessage"], "Encrypted backup uploaded for 0/0 account(s) (0.00 MB)");
  EXPECT_EQ(log["sizeBytes"], 0);
  // Index 0 is enough, as this is the only job so far. A newly created job has a null nextRun, so
  // the run must have set it.
  EXPECT_NE(jsonOf(admin_->get("/api/admin/backups/jobs"))[0]["nextRun"], nullptr);
  // The job keeps one backup, so pruning could come into play; with no account to handle it must
  // not report an error.
  EXPECT_THAT(panel_->stdoutText(), ::testing::Not(HasSubstr("[PRUNING ERROR]")));

  // A local folder cannot take classic archives: such a job is refused when saved, and one saved
  // on it before is refused when run rather than reported as started.
  const std::string local =
      newDestination({{"name", "disk"}, {"kind", "local"}, {"remotePath", (panel_->dir() / "local-backups").string()}});
  const nlohmann::json onDisk = {
      {"name", "to-disk"}, {"accountId", "all"}, {"schedule", "0 2 * * *"}, {"destinationId", local}};
  HttpReply refused = createJob(onDisk);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(errorOf(refused), kBackupsLocalRefused);
  // The stored job is valid and points to the SFTP destination; the update would move it to the
  // local folder and must be refused like a new job.
  HttpReply moved = admin_->put("/api/admin/backups/jobs/" + noneId, onDisk.dump());
  EXPECT_EQ(moved.status, 400) << moved.body;
  EXPECT_EQ(errorOf(moved), kBackupsLocalRefused);
  const std::string diskId = "disk-job";
  // Written straight to the table, since the API has just refused this very job.
  ASSERT_TRUE(
      db_->exec("INSERT INTO backup_jobs (id, name, account_id, destination_id, directory, schedule, db_include, "
                "retention_count) VALUES (?, 'to-disk', 'all', ?, '', '0 2 * * *', 0, 0)",
                diskId, local));
  HttpReply run = admin_->post("/api/admin/backups/jobs/" + diskId + "/run");
  EXPECT_EQ(run.status, 400) << run.body;
  EXPECT_EQ(errorOf(run), kBackupsLocalRefused);
  // COALESCE turns NULL into "" for storedText. An empty value shows that the refused run did not
  // schedule a next one.
  EXPECT_EQ(storedText("SELECT COALESCE(next_run, '') FROM backup_jobs WHERE id = ?", diskId), "");
}

}  // namespace
}  // namespace korvel
