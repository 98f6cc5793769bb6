// The administrators' snapshot routes and the snapshot schedules through the real executable in
// the development form, over a real repository in a local destination folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/stream.h"
#include "snapshot/repo.h"
#include "snapshot/store.h"
#include "support/api_client.h"
#include "support/panel.h"
#include "support/panel_db.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::ApiClient;
using testing::errorOf;
using testing::HttpReply;
using testing::jsonOf;
using testing::PanelProcess;

// Exercises snapshot schedules, runs, browsing, download, deletion and cleanup through a panel
// whose destination is a local folder inside the panel's own directory. The fixture saves that
// destination first, and the tests pass its id in their requests. The schedule and run tests work
// through HTTP alone; since a run continues after the request that started it was answered, they
// poll the list of runs. The browsing test instead writes a repository into the same folder with
// the snapshot library and the panel's key, closes it, and then reads, deletes and cleans it
// through the routes.
class SnapshotsApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PanelProcess::Options options;
    options.env.emplace_back("TERVANE_REQUIRE_ADMIN_2FA", "0");
    panel_ = std::make_unique<PanelProcess>(options);
    admin_ = std::make_unique<ApiClient>(testing::loginAdmin(*panel_, testing::Reauth::yes));
    folder_ = panel_->dir() / "snapshots-dest";
    HttpReply saved =
        admin_->post("/api/admin/backups/destinations",
                     nlohmann::json{{"name", "local"}, {"kind", "local"}, {"remotePath", folder_}}.dump());
    // A fatal failure here skips the test body, so no test runs without a destination id.
    ASSERT_EQ(saved.status, 200) << saved.body;
    destination_ = jsonOf(saved)["id"];
  }

  // Starts from a body that is valid as it stands and overwrites only the keys given in more, so a
  // case breaks just the rule it names.
  nlohmann::json schedule(const nlohmann::json& more) const {
    nlohmann::json body{{"name", "nightly"}, {"destinationId", destination_}, {"schedule", "0 3 * * *"}};
    // Calling this with {} passes a JSON null, not an empty object, and update() throws on
    // anything but an object.
    if (more.is_object()) body.update(more);
    return body;
  }
  HttpReply saveSchedule(const nlohmann::json& body) {
    return admin_->post("/api/admin/snapshots/schedules", body.dump());
  }
  std::string newAccount() {
    const nlohmann::json packages = jsonOf(admin_->get("/api/admin/packages"));
    HttpReply made = admin_->post("/api/admin/accounts", nlohmann::json{{"email", "owner@shop.test"},
                                                                        {"password", "client-password-1"},
                                                                        {"domain", "shop.test"},
                                                                        {"packageId", packages.at(0)["id"]}}
                                                             .dump());
    // GoogleTest's ASSERT macros return without a value and cannot be used in a function that
    // returns one, so a failure is recorded and the id may come back empty.
    EXPECT_EQ(made.status, 201) << made.body;
    return jsonOf(made).value("id", "");
  }
  // Waits until the run has left "running" (the run goes on in a task of its own).
  nlohmann::json finishedRun(const std::string& runId) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const nlohmann::json& run : jsonOf(admin_->get("/api/admin/snapshots/runs"))) {
        // A run that is not listed yet is treated like one still running: the loop goes on until
        // the deadline.
        if (run["id"] == runId && run["status"] != "running") return run;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Records the failure without leaving the function, which still has to return a value.
    ADD_FAILURE() << "run " << runId << " did not finish";
    return nullptr;
  }

  // Declared first so that the process is destroyed after the client that talks to it.
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<ApiClient> admin_;
  fs::path folder_;
  std::string destination_;
};

TEST_F(SnapshotsApiTest, ScheduleSaveRules) {
  struct SnapshotScheduleCase {
    std::string label;
    nlohmann::json more;
    std::string error;
  };
  // The row with a bad schedule and a blank name expects the schedule's text, which fixes the
  // order of these two checks. The name of 101 bytes is one over the limit; its counterpart of 100
  // bytes is saved at the end of the test.
  const SnapshotScheduleCase cases[] = {
      {"name of 101 bytes", {{"name", std::string(101, 'n')}}, "Name is required"},
      {"name of spaces", {{"name", "   "}}, "Name is required"},
      {"four cron fields", {{"schedule", "0 3 * *"}}, "Invalid schedule: use 5 cron fields"},
      {"six cron fields", {{"schedule", "0 3 * * * *"}}, "Invalid schedule: use 5 cron fields"},
      {"cron checked before the name", {{"schedule", "x"}, {"name", " "}}, "Invalid schedule: use 5 cron fields"},
      {"unknown destination", {{"destinationId", "nope"}}, "backup destination not found"},
      {"unknown account", {{"accountIds", {"missing-id"}}}, "Account not found: missing-id"},
  };
  for (const SnapshotScheduleCase& c : cases) {
    HttpReply reply = saveSchedule(schedule(c.more));
    EXPECT_EQ(reply.status, 400) << c.label;
    EXPECT_EQ(errorOf(reply), c.error) << c.label;
  }
  // Blank values for the three required fields. Only the status is compared, as the fields do not
  // share one text.
  for (const char* missing : {"name", "destinationId", "schedule"}) {
    nlohmann::json body = schedule({});
    body[missing] = "";
    EXPECT_EQ(saveSchedule(body).status, 400) << missing;
  }
  // Has to come before the valid save below: an empty list shows that none of the refused bodies
  // left a row.
  EXPECT_EQ(jsonOf(admin_->get("/api/admin/snapshots/schedules")), nlohmann::json::array()) << "nothing was saved";
  EXPECT_EQ(saveSchedule(schedule({{"name", std::string(100, 'n')}})).status, 200) << "100 bytes is the limit";
}

TEST_F(SnapshotsApiTest, ScheduleSavedClampedListedUpdatedDeleted) {
  const std::string account = newAccount();
  // The two keep values lie outside the range on either side, so that one request shows both
  // limits: -5 becomes 0 and 99999 becomes 3650.
  HttpReply first = saveSchedule(schedule({{"name", "zeta"}, {"keepLast", -5}, {"keepDaily", 99999}}));
  ASSERT_EQ(first.status, 200) << first.body;
  const nlohmann::json saved = jsonOf(first);
  EXPECT_EQ(saved["keepLast"], 0);
  EXPECT_EQ(saved["keepDaily"], 3650);
  EXPECT_EQ(saved["enabled"], false) << "an absent flag is false, not the column default";
  EXPECT_EQ(saved["includeServer"], false);
  EXPECT_EQ(saved["keepWeekly"], 0);
  EXPECT_EQ(saved["lastRun"], nullptr);
  const std::string id = saved["id"];
  ASSERT_EQ(id.size(), 36U);

  // Saved second but expected first in the list, so the order of saving cannot pass for the
  // sorting by name.
  ASSERT_EQ(saveSchedule(schedule({{"name", "Alpha"}, {"accountIds", {account}}, {"enabled", true}})).status, 200);
  nlohmann::json listed = jsonOf(admin_->get("/api/admin/snapshots/schedules"));
  ASSERT_EQ(listed.size(), 2U);
  EXPECT_EQ(listed[0]["name"], "Alpha") << "byte order: capitals first";
  EXPECT_EQ(listed[0]["accountIds"], nlohmann::json::array({account}));
  EXPECT_EQ(listed[1]["accountIds"], nlohmann::json::array()) << "stored as all";
  EXPECT_EQ(listed[1]["keepDaily"], 3650);

  // PUT with the route's id, and POST carrying the id, both update; an unknown id changes nothing.
  HttpReply put = admin_->put("/api/admin/snapshots/schedules/" + id, schedule({{"name", "zeta-2"}}).dump());
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(jsonOf(put)["id"], id);
  // The list still has two entries afterwards, which shows that this POST changed the row and did
  // not add one.
  EXPECT_EQ(saveSchedule(schedule({{"id", id}, {"name", "zeta-3"}, {"keepMonthly", 2}})).status, 200);
  // Answered with 200 like a real update, so the status alone does not tell a caller that a row
  // was changed. The list below shows that no "ghost" was added.
  EXPECT_EQ(saveSchedule(schedule({{"id", "no-such-row"}, {"name", "ghost"}})).status, 200);
  listed = jsonOf(admin_->get("/api/admin/snapshots/schedules"));
  ASSERT_EQ(listed.size(), 2U);
  EXPECT_EQ(listed[1]["name"], "zeta-3");
  EXPECT_EQ(listed[1]["keepMonthly"], 2);

  HttpReply gone = admin_->request("DELETE", "/api/admin/snapshots/schedules/" + id, "");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(jsonOf(gone)["message"], "Schedule deleted");
  // Deleting the same id again gives the same answer, so a caller can repeat the request.
  EXPECT_EQ(jsonOf(admin_->request("DELETE", "/api/admin/snapshots/schedules/" + id, ""))["message"],
            "Schedule deleted");
  EXPECT_EQ(jsonOf(admin_->get("/api/admin/snapshots/schedules")).size(), 1U);
}

TEST_F(SnapshotsApiTest, RunsStartedByHandAndBySchedule) {
  EXPECT_EQ(admin_->post("/api/admin/snapshots/schedules/none/run").status, 404);
  EXPECT_EQ(errorOf(admin_->post("/api/admin/snapshots/schedules/none/run")), "Schedule not found");

  struct SnapshotRunCase {
    std::string label;
    nlohmann::json body;
    int status;
    std::string error;
  };
  // An unknown destination is a 404 here, whereas saving a schedule with one is a 400; the text is
  // the same.
  const SnapshotRunCase refused[] = {
      {"nothing chosen", {{"destinationId", destination_}}, 400, "Choose accounts, all accounts, or the server"},
      {"unknown destination", {{"destinationId", "nope"}, {"all", true}}, 404, "backup destination not found"},
      {"missing account", {{"destinationId", destination_}, {"accountIds", {"x1"}}}, 400, "Account not found: x1"},
  };
  for (const SnapshotRunCase& c : refused) {
    HttpReply reply = admin_->post("/api/admin/snapshots/run", c.body.dump());
    EXPECT_EQ(reply.status, c.status) << c.label;
    EXPECT_EQ(errorOf(reply), c.error) << c.label;
  }

  // A disabled schedule still runs by hand; the run carries the schedule's name.
  const nlohmann::json saved = jsonOf(saveSchedule(schedule({{"name", "by-hand"}})));
  HttpReply started = admin_->post("/api/admin/snapshots/schedules/" + saved["id"].get<std::string>() + "/run");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(jsonOf(started)["message"], "Backup started");
  // The answer only says that the run has started, so its result is read after waiting for it to
  // finish.
  const nlohmann::json run = finishedRun(jsonOf(started)["runId"]);
  // The trigger stays "manual" although the run belongs to a schedule, because it was started by a
  // request.
  EXPECT_EQ(run["trigger"], "manual");
  EXPECT_EQ(run["scheduleName"], "by-hand");
  EXPECT_EQ(run["status"], "success") << run.dump();
  EXPECT_NE(run["finishedAt"], nullptr);
  // The result is also kept on the schedule. This is the only schedule in this panel, hence index
  // 0.
  const nlohmann::json after = jsonOf(admin_->get("/api/admin/snapshots/schedules"));
  EXPECT_EQ(after.at(0)["lastStatus"], "success");
  EXPECT_NE(after.at(0)["lastRun"], nullptr);

  HttpReply manual =
      admin_->post("/api/admin/snapshots/run", nlohmann::json{{"destinationId", destination_}, {"all", true}}.dump());
  ASSERT_EQ(manual.status, 200) << manual.body;
  const nlohmann::json plain = finishedRun(jsonOf(manual)["runId"]);
  // A run without a schedule answers with empty strings here, not with null.
  EXPECT_EQ(plain["scheduleId"], "");
  EXPECT_EQ(plain["scheduleName"], "");
}

// A repository written here with the panel's own key stands in for one a run filled, so that
// browsing and downloading see real files, folders and links.
TEST_F(SnapshotsApiTest, ListBrowseDownloadDeleteCleanup) {
  HttpReply key = admin_->get("/api/admin/snapshots/recovery-key");
  ASSERT_EQ(key.status, 200) << key.body;
  const std::string server = jsonOf(key)["serverId"];
  EXPECT_EQ(jsonOf(admin_->get("/api/admin/snapshots/ssh-key"))["serverId"], server) << "one id, kept";
  // Sized from the file, so the length check below fails for a key file that is longer than 32
  // bytes as well as for a shorter one.
  std::string keyBytes(fs::file_size(panel_->dataDir() / "backup.key"), '\0');
  std::ifstream(panel_->dataDir() / "backup.key", std::ios::binary).read(keyBytes.data(), 32);
  ASSERT_EQ(keyBytes.size(), 32U);
  // Only a view of keyBytes, which must stay alive and unchanged while the span is used.
  const std::span<const unsigned char> keySpan(reinterpret_cast<const unsigned char*>(keyBytes.data()), 32);
  EXPECT_EQ(jsonOf(key)["recoveryKey"], snapshot::FormatRecoveryKey(keySpan));

  const std::string content = "hello \"snapshot\"\n";
  {
    auto store = snapshot::NewLocalStore(folder_.string());
    ASSERT_TRUE(store) << store.error().message();
    std::shared_ptr<snapshot::Store> shared = std::move(*store);
    auto repo = snapshot::OpenRepo(shared, keySpan, server, "host", true);
    ASSERT_TRUE(repo) << repo.error().message();
    // The content is read twice, once for its id and once to store it. Each pass gets a reader of
    // its own that starts at the first byte.
    StringReader forId(content);
    auto id = (*repo)->BlobID(forId);
    ASSERT_TRUE(id);
    StringReader forPut(content);
    ASSERT_TRUE((*repo)->PutBlobKnownID(id->first, forPut));
    snapshot::Manifest m;
    m.Kind = "account";
    m.ID = "20261201T030000Z";
    m.Username = "shopuser";
    m.Server = server;
    // Derived from the id so that the two agree: 20261201T030000Z is 03:00:00 UTC on 1 December
    // 2026.
    m.CreatedAt = *snapshot::SnapshotTime(m.ID);
    m.Status = "complete";
    // The cron text holds only white space, which the browse route must report as no cron jobs.
    m.Meta = {{"domains", {{{"name", "shop.test"}}}}, {"cronJobs", "  \n"}};
    auto node = [](std::string path, std::string type, std::int64_t size, std::string blob, std::string link) {
      snapshot::Node n;
      n.Path = std::move(path);
      n.Type = std::move(type);
      n.Mode = 0644;
      n.Size = size;
      n.MTime = 1700000000;
      n.Blob = std::move(blob);
      n.Link = std::move(link);
      return n;
    };
    // One node of each kind. The file name contains a quote, a backslash and a control byte, to
    // test both the lookup and the download header; the link has a target but no blob.
    m.Nodes = {node("public_html", "d", 0, "", ""),
               node("public_html/a\"b\\c\x01.txt", "f", static_cast<std::int64_t>(content.size()), id->first, ""),
               node("public_html/link", "l", 0, "", "/etc/shadow")};
    // Refers to the same blob as the file, so the repository holds a single one. The size of 5
    // differs from the 17 bytes of the content, and the browse route is expected to show the 5
    // recorded here.
    m.Databases = {snapshot::DBDump{"shopuser_db", id->first, 5}};
    ASSERT_TRUE((*repo)->SaveManifest(m));
    ASSERT_TRUE(shared->Close());
  }

  const std::string base = "/api/admin/snapshots?destinationId=" + destination_;
  EXPECT_EQ(errorOf(admin_->get("/api/admin/snapshots")), "destinationId is required");
  // The repository was written without the panel, which knows nothing of it until a request with
  // refresh=1 reads the destination.
  EXPECT_EQ(jsonOf(admin_->get(base))["accounts"], nlohmann::json::array()) << "the index is only a cache";
  EXPECT_EQ(admin_->get("/api/admin/snapshots?destinationId=nope&refresh=1").status, 502);
  HttpReply refreshed = admin_->get(base + "&refresh=1");
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  const nlohmann::json listed = jsonOf(refreshed);
  ASSERT_EQ(listed["accounts"].size(), 1U) << listed.dump();
  EXPECT_EQ(listed["accounts"][0]["username"], "shopuser");
  EXPECT_EQ(listed["accounts"][0]["accountId"], "") << "no such account here";
  EXPECT_EQ(listed["accounts"][0]["snapshots"][0]["id"], "20261201T030000Z");
  EXPECT_EQ(listed["server"], nlohmann::json::array());

  const std::string query = "destinationId=" + destination_ + "&snapshotId=20261201T030000Z";
  // The snapshot in the query exists, so the refusal is due to the username alone.
  EXPECT_EQ(errorOf(admin_->get("/api/admin/snapshots/browse?username=../x&" + query)), "Invalid username");
  EXPECT_EQ(admin_->get("/api/admin/snapshots/browse?username=other&" + query).status, 404);
  // An empty path and a single slash both mean the top of the snapshot.
  for (const char* top : {"", "/"}) {
    const nlohmann::json root =
        jsonOf(admin_->get("/api/admin/snapshots/browse?username=shopuser&path=" + std::string(top) + "&" + query));
    // The manifest has three nodes, but only the direct children of the folder are listed, and two
    // of them lie inside public_html.
    ASSERT_EQ(root["items"].size(), 1U) << root.dump();
    EXPECT_EQ(root["items"][0]["name"], "public_html");
    EXPECT_EQ(root["dbUsers"], nullptr);
    EXPECT_EQ(root["domains"], nlohmann::json::array({"shop.test"}));
    EXPECT_EQ(root["hasCron"], false) << "white space only";
    EXPECT_EQ(root["databases"], nlohmann::json::array({{{"name", "shopuser_db"}, {"size", 5}}}));
    EXPECT_EQ(root["snapshot"]["problems"], nullptr);
  }
  const nlohmann::json inner =
      jsonOf(admin_->get("/api/admin/snapshots/browse?username=shopuser&path=/public_html/&" + query));
  // Slashes at both ends of the requested path are dropped in the answer.
  EXPECT_EQ(inner["path"], "public_html");
  ASSERT_EQ(inner["items"].size(), 2U);
  // The target is shown as the text stored in the manifest.
  EXPECT_EQ(inner["items"][1]["link"], "/etc/shadow");

  // Ends with the path parameter so that each request below only appends its own path.
  const std::string download = "/api/admin/snapshots/download?username=shopuser&" + query + "&path=";
  // %22, %5C and %01 are the quote, the backslash and the control byte of the stored name, so the
  // lookup has to use the decoded path.
  HttpReply file = admin_->get(download + "public_html/a%22b%5Cc%01.txt");
  ASSERT_EQ(file.status, 200) << file.body;
  EXPECT_EQ(file.body, content);
  // The three special bytes each become an underscore, which keeps the quoted file name in the
  // header intact.
  EXPECT_EQ(file.header("Content-Disposition"), "attachment; filename=\"a_b_c_.txt\"");
  // A folder, a link and a path that does not exist all get the same answer: only regular files
  // can be downloaded.
  for (const char* notFile : {"public_html", "public_html/link", "missing"}) {
    EXPECT_EQ(errorOf(admin_->get(download + notFile)), "File not in snapshot") << notFile;
  }
  // The shared lock went with the last byte: an exclusive deletion does not wait for it.
  HttpReply deleted = admin_->post(
      "/api/admin/snapshots/delete",
      nlohmann::json{{"destinationId", destination_}, {"username", "shopuser"}, {"snapshotId", "20261201T030000Z"}}
          .dump());
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(jsonOf(deleted)["message"], "Snapshot deleted. Space is freed at the next cleanup.");
  // Asked without refresh, so the deletion must have updated the index and not just the
  // repository.
  EXPECT_EQ(jsonOf(admin_->get(base))["accounts"], nlohmann::json::array());
  EXPECT_EQ(
      admin_
          ->post("/api/admin/snapshots/delete",
                 nlohmann::json{{"destinationId", destination_}, {"username", "../x"}, {"snapshotId", "1"}}.dump())
          .status,
      400);

  HttpReply cleaned =
      admin_->post("/api/admin/snapshots/cleanup", nlohmann::json{{"destinationId", destination_}}.dump());
  ASSERT_EQ(cleaned.status, 200) << cleaned.body;
  EXPECT_EQ(jsonOf(cleaned)["missing"], 0);
  // Its only manifest is gone, so nothing refers to the blob any more. The count is one because
  // the file and the database dump shared it.
  EXPECT_EQ(jsonOf(cleaned)["blobsKept"], 1) << "within the grace period";
}

}  // namespace
}  // namespace korvel
