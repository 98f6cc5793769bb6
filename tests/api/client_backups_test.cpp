// The clients' backup routes through the real executable in the development form: the login's own
// account only, fresh authentication for restores, and the status of the client's own restores.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/api_client.h"
#include "support/panel.h"

namespace korvel {
namespace {

using testing::ApiClient;
using testing::errorOf;
using testing::HttpReply;
using testing::jsonOf;
using testing::PanelProcess;

// The same password is set on the new account by the administrator, used for the client's login
// and repeated for the fresh authentication before the restores.
constexpr const char* kClientBackupsPassword = "client-password-1";

// The steps depend on their order. The administrator creates the account, the client lists and
// restores under it, and the deletion comes last so that the same logged-in client can be seen
// losing its access.
TEST(ClientBackupsApiTest, OwnAccountOnlyAndRestoreStatus) {
  PanelProcess::Options options;
  options.env.emplace_back("TERVANE_REQUIRE_ADMIN_2FA", "0");
  PanelProcess panel(options);
  ApiClient admin = testing::loginAdmin(panel);
  const nlohmann::json packages = jsonOf(admin.get("/api/admin/packages"));
  HttpReply made = admin.post("/api/admin/accounts", nlohmann::json{{"email", "owner@shop.test"},
                                                                    {"password", kClientBackupsPassword},
                                                                    {"domain", "shop.test"},
                                                                    {"packageId", packages.at(0)["id"]}}
                                                         .dump());
  ASSERT_EQ(made.status, 201) << made.body;

  ApiClient client(panel.port());
  // The request above names no username, so the panel derives one from the domain: shop.test
  // without its dot gives shoptest.
  ASSERT_EQ(client.login("shoptest", kClientBackupsPassword).status, 200);
  HttpReply listed = client.get("/api/my-backups");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(jsonOf(listed), nlohmann::json::array());

  // The destination and the snapshot are well formed here, and the full and dns flags do not count
  // as a selection, so the refusal is about having nothing to restore.
  const nlohmann::json nothing{
      {"destinationId", "d"}, {"snapshotId", "20261201T030000Z"}, {"full", true}, {"dns", true}};
  ASSERT_EQ(client.reauth(kClientBackupsPassword).status, 200);
  struct ClientBackupsBadCase {
    nlohmann::json body;
    std::string error;
  };
  // No destination is set up in this test, yet each case gets the answer for its own body fault,
  // so the body is checked before the destination is looked up.
  for (const ClientBackupsBadCase& c : {
           ClientBackupsBadCase{nothing, "Nothing selected to restore"},
           ClientBackupsBadCase{{{"destinationId", "d"}, {"snapshotId", "yesterday"}, {"cron", true}},
                                "Invalid username or snapshot"},
           ClientBackupsBadCase{{{"destinationId", "d"}, {"snapshotId", "20261201T030000Z"}, {"paths", {"a/../.."}}},
                                "Invalid path"},
       }) {
    HttpReply refused = client.post("/api/my-backups/restore", c.body.dump());
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(errorOf(refused), c.error);
  }
  EXPECT_EQ(errorOf(client.get("/api/my-backups/restore-status?id=nope")), "Restore not found");

  // Another account's name in the body is replaced by the client's own.
  HttpReply started = client.post(
      "/api/my-backups/restore",
      nlohmann::json{
          {"destinationId", "nowhere"}, {"username", "admin"}, {"snapshotId", "20261201T030000Z"}, {"cron", true}}
          .dump());
  // A destination that does not exist still gets 200, because the restore runs after the reply and
  // its failure shows only in the status.
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(jsonOf(started)["message"], "Restore started");
  const std::string id = jsonOf(started)["id"];
  nlohmann::json status;
  // The steady clock keeps a change of the system time from stretching or cutting the wait. If the
  // 60 seconds run out, the last status read goes into the failure text below.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    HttpReply reply = client.get("/api/my-backups/restore-status?id=" + id);
    if (reply.status == 200) {
      status = jsonOf(reply);
      if (status["status"] != "running") break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status["status"], "failed") << status.dump();
  // Stopping at this step shows that the request passed the body checks and failed on the unknown
  // destination.
  EXPECT_EQ(status["currentStep"], "Destination");

  // The account gone: every route answers 403.
  ASSERT_EQ(admin.reauth(testing::initialAdminPassword(panel)).status, 200);
  ASSERT_EQ(admin.request("DELETE", "/api/admin/accounts/" + jsonOf(made)["id"].get<std::string>(), "").status, 200);
  for (const char* path : {"/api/my-backups", "/api/my-backups/browse", "/api/my-backups/download",
                           "/api/my-backups/restore-status?id=x"}) {
    const int code = client.get(path).status;
    // Either code counts as a refusal; the path is printed because the loop covers four routes.
    EXPECT_TRUE(code == 403 || code == 401) << path << " " << code;
  }
}

}  // namespace
}  // namespace korvel
