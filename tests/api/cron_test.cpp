// Cron jobs through the real executable in the development form: both roles, the account
// resolution, the line rule and the delete rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/password.h"
#include "support/api_client.h"
#include "support/panel.h"
#include "support/panel_db.h"

namespace korvel {
namespace {

using testing::ApiClient;
using testing::errorOf;
using testing::HttpReply;
using testing::jsonOf;
using testing::PanelProcess;

constexpr const char* kCronClientPassword = "cron-client-pass";
// One text answers every schedule or command that breaks the line rule, so each bad case below
// carries a single fault; otherwise the text could not show which rule was at work.
const std::string kInvalidLine = "Invalid cron job: use a 5-field schedule and a single-line command.";

// Each test gets a fresh panel process with one account and two sessions, a client's and an
// administrator's. The process is declared before the sessions, so it is destroyed after them.
class CronApiTest : public ::testing::Test {
 protected:
  // The rows go straight into the panel's database, the account before the user that refers to it
  // and both before the login. The login name client1 differs from the account acc1 on purpose of
  // the checks on which of the two is reported. A fatal failure here skips the test body.
  void SetUp() override {
    PanelProcess::Options options;
    options.env.emplace_back("TERVANE_REQUIRE_ADMIN_2FA", "0");
    panel_ = std::make_unique<PanelProcess>(options);
    auto db = testing::openPanelDb(*panel_);
    ASSERT_TRUE(db);
    testing::addAccount(*db, "acc1", "active");
    testing::addUser(*db, "u-acc1", "client1", "client", auth::HashPassword(kCronClientPassword).value(), "acc1");
    client_ = std::make_unique<ApiClient>(panel_->port());
    ASSERT_EQ(client_->login("client1", kCronClientPassword).status, 200);
    admin_ = std::make_unique<ApiClient>(testing::loginAdmin(*panel_));
  }
  // The status is checked with EXPECT because the fatal ASSERT macros cannot be used in a function
  // that returns a value.
  std::vector<std::string> jobs(ApiClient& who, const std::string& path) {
    HttpReply reply = who.get(path);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return jsonOf(reply)["jobs"].get<std::vector<std::string>>();
  }

  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<ApiClient> client_;
  std::unique_ptr<ApiClient> admin_;
};

TEST_F(CronApiTest, ClientListsAddsAndDeletes) {
  nlohmann::json listed = jsonOf(client_->get("/api/cron"));
  EXPECT_EQ(listed["username"], "acc1");
  // The development form starts an account with this one job, so the later lists include it.
  EXPECT_EQ(listed["jobs"], nlohmann::json({"* * * * * /usr/bin/php /home/client1/test.php"}));

  HttpReply added = client_->post("/api/cron", R"({"schedule":"*/5   *  * * MON","command":"php  run.php"})");
  EXPECT_EQ(added.status, 201) << added.body;
  // Runs of spaces in the schedule shrink to one, but the command keeps its own: the two spaces
  // before run.php survive.
  EXPECT_EQ(jsonOf(added)["job"], "*/5 * * * MON php  run.php");
  EXPECT_THAT(panel_->stdoutText(), ::testing::HasSubstr("[MOCK] Saved crontab for acc1:\n# Mock Crontab\n"));
  EXPECT_EQ(jobs(*client_, "/api/cron"),
            (std::vector<std::string>{"* * * * * /usr/bin/php /home/client1/test.php", "*/5 * * * MON php  run.php"}));

  struct Case {
    std::string method, body;
    int status;
    std::string error;
  };
  // One character over the limit; the 2000 character command after the loop is accepted.
  const std::string longCommand(2001, 'x');
  // The schedules fail for four fields, six fields, a name in place of a field although the count
  // is five, and a field of 41 characters. A blank command breaks the line rule, while an absent
  // one gets its own text. The last delete differs from a stored job only by a leading space and
  // gets 404, so lines are compared exactly.
  const Case cases[] = {
      {"POST", R"({"schedule":"* * * *","command":"x"})", 400, kInvalidLine},
      {"POST", R"({"schedule":"* * * * * *","command":"x"})", 400, kInvalidLine},
      {"POST", R"({"schedule":"@daily * * * *","command":"x"})", 400, kInvalidLine},
      {"POST", nlohmann::json{{"schedule", std::string(41, '1') + " * * * *"}, {"command", "x"}}.dump(), 400,
       kInvalidLine},
      {"POST", R"({"schedule":"* * * * *","command":"a\nb"})", 400, kInvalidLine},
      {"POST", R"({"schedule":"* * * * *","command":"   "})", 400, kInvalidLine},
      {"POST", nlohmann::json{{"schedule", "* * * * *"}, {"command", longCommand}}.dump(), 400, kInvalidLine},
      {"POST", R"({"schedule":"* * * * *"})", 400, "Schedule and command are required"},
      {"DELETE", R"({})", 400, "Cron job line is required"},
      {"DELETE", R"({"job":" */5 * * * MON php  run.php"})", 404, "Cron job not found in crontab list"},
  };
  for (const Case& c : cases) {
    // The body is cut to 80 characters so that the long command does not fill the failure output.
    SCOPED_TRACE(c.method + " " + c.body.substr(0, 80));
    HttpReply reply = client_->request(c.method, "/api/cron", c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(errorOf(reply), c.error);
  }
  EXPECT_EQ(
      client_->post("/api/cron", nlohmann::json{{"schedule", "0 1 * * *"}, {"command", std::string(2000, 'y')}}.dump())
          .status,
      201);

  // Deleting the last jobs keeps the comment line alone.
  for (const std::string& job : jobs(*client_, "/api/cron")) {
    HttpReply deleted = client_->request("DELETE", "/api/cron", nlohmann::json{{"job", job}}.dump());
    EXPECT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(jsonOf(deleted)["message"], "Cron job deleted successfully");
  }
  EXPECT_TRUE(jobs(*client_, "/api/cron").empty());
  EXPECT_THAT(panel_->stdoutText(), ::testing::HasSubstr("[MOCK] Saved crontab for acc1:\n# Mock Crontab\n"));
}

TEST_F(CronApiTest, AdministratorNamesTheAccountByQueryOrBody) {
  // An administrator has no account of their own to fall back on, so a request without an account
  // and one with an unknown id get the same answer.
  HttpReply none = admin_->get("/api/admin/cron");
  EXPECT_EQ(none.status, 403);
  EXPECT_EQ(errorOf(none), "No hosting account associated with user");
  EXPECT_EQ(errorOf(admin_->get("/api/admin/cron?accountId=nope")), "No hosting account associated with user");

  HttpReply added =
      admin_->post("/api/admin/cron", R"({"accountId":"acc1","schedule":"0 2 * * *","command":"backup"})");
  EXPECT_EQ(added.status, 201) << added.body;
  // The job was added with the account in the body and is read back with the account in the query.
  // Both roles then see it in the same crontab.
  EXPECT_THAT(jobs(*admin_, "/api/admin/cron?accountId=acc1"), ::testing::Contains("0 2 * * * backup"));
  EXPECT_THAT(jobs(*client_, "/api/cron"), ::testing::Contains("0 2 * * * backup"));
  // The client is refused even for its own account, so the role decides here and not the
  // ownership.
  EXPECT_EQ(client_->get("/api/admin/cron?accountId=acc1").status, 403);
}

}  // namespace
}  // namespace korvel
