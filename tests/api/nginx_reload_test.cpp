// The administrators' web-server reload through the real executable in the development form.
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
using testing::HttpReply;
using testing::PanelProcess;

// Checks who may trigger the web-server reload and what a successful one leaves behind. Each test
// starts its own panel process, sends real HTTP requests to it, then looks past the replies: at
// the process's standard output for the mock reload line and at its database for the audit row.
constexpr const char* kReloadPath = "/api/admin/nginx/reload";
constexpr const char* kClientPassword = "correct-horse-battery";

PanelProcess::Options withoutAdmin2FA() {
  PanelProcess::Options options;
  options.env.emplace_back("TERVANE_REQUIRE_ADMIN_2FA", "0");
  return options;
}

TEST(NginxReloadApiTest, AdministratorReloadsAndTheCallIsAudited) {
  PanelProcess panel(withoutAdmin2FA());
  ApiClient admin = testing::loginAdmin(panel);

  HttpReply reply = admin.post(kReloadPath);
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(testing::jsonOf(reply), nlohmann::json({{"message", "Nginx reloaded successfully"}}));
  EXPECT_NE(panel.stdoutText().find("[MOCK] Reloading Nginx service\n"), std::string::npos);

  auto db = testing::openPanelDb(panel);
  ASSERT_TRUE(db);
  const std::vector<testing::AuditRow> audited = testing::auditRows(*db, "POST /api/admin/nginx/reload");
  // Exactly one row: the login that came before must not be filed under this action, and the
  // reload must not be recorded twice.
  ASSERT_EQ(audited.size(), 1U);
  EXPECT_FALSE(audited[0].userId.empty());
}

TEST(NginxReloadApiTest, OnlyAnAdministratorReaches) {
  PanelProcess panel(withoutAdmin2FA());
  auto db = testing::openPanelDb(panel);
  ASSERT_TRUE(db);
  testing::addAccount(*db, "acc-1", "active");
  testing::addUser(*db, "u-client", "client1", "client", auth::HashPassword(kClientPassword).value(), "acc-1");
  ApiClient client(panel.port());
  ASSERT_EQ(client.login("client1", kClientPassword).status, 200);

  struct Case {
    const char* who;
    HttpReply reply;
    int status;
  };
  // The requests are sent while this array is being built, so the loop below only compares replies
  // already received.
  const Case cases[] = {
      {"nobody", ApiClient(panel.port()).post(kReloadPath), 401},
      {"client", client.post(kReloadPath), 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    EXPECT_EQ(c.reply.status, c.status) << c.reply.body;
    EXPECT_NE(testing::errorOf(c.reply), "<no error>");
  }

  // The CSRF header is required even of an administrator.
  ApiClient admin = testing::loginAdmin(panel);
  // The admin's cookies are copied into a bare request, so the session is valid and the missing
  // header alone can explain the 403.
  std::string cookies;
  for (const auto& [name, value] : admin.cookies()) cookies += name + "=" + value + "; ";
  HttpReply noHeader = testing::httpRequest(panel.port(), "POST", kReloadPath, {{"Cookie", cookies}});
  EXPECT_EQ(noHeader.status, 403);
  EXPECT_EQ(testing::errorOf(noHeader), "Missing CSRF header");

  // Checked last because the output accumulates: it covers the three refused requests together.
  EXPECT_EQ(panel.stdoutText().find("[MOCK] Reloading Nginx service"), std::string::npos);
}

}  // namespace
}  // namespace korvel
