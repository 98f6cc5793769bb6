// The restore routes through the real executable in the development form: their refusals with
// the documented texts, the restoration log as the routes answer it, and a restore task started
// by the route that ends in its log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/api_client.h"
#include "support/http_client.h"
#include "support/panel.h"
#include "support/panel_db.h"

namespace korvel {
namespace {

using testing::ApiClient;
using testing::errorOf;
using testing::HttpReply;
using testing::jsonOf;
using testing::PanelProcess;

// Drives the restore routes of a running panel over HTTP and compares status, error text and JSON.
// The fixture gives each test its own process, a database handle and a logged-in admin client.
// Refusals are checked from a table; the log's shape is checked by writing a row straight into the
// database and reading it back through the route, with no restore behind it. The last test saves a
// destination, starts a restore against it and polls the log until the status leaves "running".
const std::string kRestoreApiArchive = "2025-03-01/02-00-00/bob_daily_1740794400.zip.enc";

class RestoreApiTest : public ::testing::Test {
 protected:
  // GoogleTest skips the test body after a fatal failure here, so no test goes on without a
  // database handle.
  void SetUp() override {
    PanelProcess::Options options;
    // The variable has to be in the options before the process is constructed from them.
    options.env.emplace_back("TERVANE_REQUIRE_ADMIN_2FA", "0");
    panel_ = std::make_unique<PanelProcess>(options);
    db_ = testing::openPanelDb(*panel_);
    ASSERT_TRUE(db_);
    admin_ = std::make_unique<ApiClient>(testing::loginAdmin(*panel_));
  }

  // Declared first and so destroyed last: the client and the database handle go before the process
  // they belong to.
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<database::DB> db_;
  std::unique_ptr<ApiClient> admin_;
};

TEST_F(RestoreApiTest, RefusalsCarryTheirTexts) {
  struct RestoreApiCase {
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string error;  // "" when only the status is checked
  };
  // Four rows expect this text. No destination is saved in this test, so it is what a request
  // meets once its own fields have passed.
  const std::string noDestination = "no backup destination configured";
  // Neighbouring rows differ in one respect. The same archive is refused for alice with 400 but
  // gets as far as the missing destination for bob, and "bob_daily_x/" is refused although it
  // starts with bob's name. 2025-02-30 has the right shape but is no calendar day, while 2025-3-1
  // is a real day without the zero padding.
  const RestoreApiCase cases[] = {
      {"GET", "/api/admin/backups/restoration-logs", "", 404, "Restoration logs not found"},
      {"GET", "/api/admin/backups/restoration-logs?id=nope", "", 404, "Restoration logs not found"},
      {"GET", "/api/admin/backups/metadata", "", 400, "Query parameter 'file' is required"},
      {"GET", "/api/admin/backups/metadata?file=" + kRestoreApiArchive, "", 404, noDestination},
      {"GET", "/api/admin/backups/remote-files?accountId=all", "", 404, noDestination},
      // An account id that names no account lists nothing, not every account's archives.
      {"GET", "/api/admin/backups/remote-files?accountId=nope", "", 404, "Account not found"},
      {"POST", "/api/admin/backups/restore", "{}", 400, ""},
      {"POST", "/api/admin/backups/restore", "[1]", 400, ""},
      {"POST", "/api/admin/backups/restore", R"({"username":"Bad!","fileName":"x"})", 400, "Invalid username"},
      {"POST", "/api/admin/backups/restore", R"({"username":"alice","fileName":")" + kRestoreApiArchive + R"("})", 400,
       "Backup file does not belong to that account"},
      {"POST", "/api/admin/backups/restore", R"({"username":"bob","fileName":"bob_daily_x/"})", 400,
       "Backup file does not belong to that account"},
      {"POST", "/api/admin/backups/restore", R"({"username":"bob","fileName":")" + kRestoreApiArchive + R"("})", 404,
       noDestination},
      {"POST", "/api/admin/backups/restore-all", "{}", 400, ""},
      {"POST", "/api/admin/backups/restore-all", R"({"date":"2025-02-30"})", 400, "Date must be YYYY-MM-DD"},
      {"POST", "/api/admin/backups/restore-all", R"({"date":"2025-3-1"})", 400, "Date must be YYYY-MM-DD"},
      {"POST", "/api/admin/backups/restore-all", R"({"date":"2025-03-01"})", 404, noDestination},
  };
  for (const RestoreApiCase& c : cases) {
    // Any method other than GET is sent as a POST, so a row with another verb needs a new branch
    // here.
    const HttpReply reply = c.method == "GET" ? admin_->get(c.path) : admin_->post(c.path, c.body);
    // The rows have no label, so method, path and body identify the failing one; EXPECT lets the
    // remaining rows run.
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << reply.body;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(reply), c.error) << c.path << " " << c.body;
    }
  }
}

TEST_F(RestoreApiTest, TheLogIsAnsweredWithItsStoredTimeAsUTCText) {
  // The two NULL columns are the point of this row: the route has to answer them as empty strings,
  // not as null.
  ASSERT_TRUE(db_->exec(
      "INSERT INTO restoration_logs (id, timestamp, restore_type, target, status, current_step, log_output) VALUES "
      "('r1', '2025-03-01 14:05:09', 'granular', 'bob', 'running', NULL, NULL)"));
  const HttpReply reply = admin_->get("/api/admin/backups/restoration-logs?id=r1");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Comparing the whole object also catches a missing or an additional key; the order of the keys
  // does not matter.
  EXPECT_EQ(jsonOf(reply), (nlohmann::json{{"id", "r1"},
                                           {"timestamp", "2025-03-01T14:05:09Z"},
                                           {"restoreType", "granular"},
                                           {"target", "bob"},
                                           {"status", "running"},
                                           {"currentStep", ""},
                                           {"logOutput", ""}}));
}

TEST_F(RestoreApiTest, ARestoreWhoseDownloadFailsEndsFailedWithTwoLines) {
  const std::uint16_t closed = testing::freePort();
  // Without a saved destination the restore would be refused with 404 and no task would start.
  // Saving is expected to succeed although the port is meant to have no listener.
  const HttpReply saved = admin_->post(
      "/api/admin/backups/destinations",
      nlohmann::json{{"name", "nowhere"}, {"host", "127.0.0.1"}, {"port", closed}, {"username", "u"}, {"password", "p"}}
          .dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  const HttpReply started = admin_->post("/api/admin/backups/restore",
                                         nlohmann::json{{"username", "bob"}, {"fileName", kRestoreApiArchive}}.dump());
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(jsonOf(started).value("message", ""), "Restoration task started");
  const std::string id = jsonOf(started).value("id", "");
  // A reply without an id yields "" above and stops here, before the loop polls for nothing.
  ASSERT_EQ(id.size(), 36U);

  nlohmann::json log;
  // The steady clock keeps the limit independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    const HttpReply reply = admin_->get("/api/admin/backups/restoration-logs?id=" + id);
    // Any other status is retried, so a log that cannot be read yet does not fail the test.
    if (reply.status == 200) {
      log = jsonOf(reply);
      // If the deadline passes first, the last log read still says "running" and the check for
      // "failed" reports it.
      if (log.value("status", "") != "running") break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(log.value("status", ""), "failed");
  EXPECT_EQ(log.value("currentStep", ""), "Download Failed");
  EXPECT_EQ(log.value("restoreType", ""), "granular");
  EXPECT_EQ(log.value("target", ""), "bob");
  const std::string text = log.value("logOutput", "");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  // The match starts at the closing bracket, which leaves the text before it open, and ends with
  // the line feed, which pins the end of the line.
  EXPECT_THAT(text, ::testing::HasSubstr("] Downloading (and decrypting) the archive...\n"));
}

}  // namespace
}  // namespace korvel
