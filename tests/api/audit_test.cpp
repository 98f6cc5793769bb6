// The audit trail of the real executable: every mutating API request leaves one row in the
// panel database and one JSON line on standard output; reading requests and requests the CSRF
// check refuses leave nothing.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/db.h"
#include "support/panel.h"

namespace korvel {
namespace {

using testing::HttpReply;
using testing::PanelProcess;

std::vector<nlohmann::json> auditLines(const PanelProcess& panel) {
  std::vector<nlohmann::json> out;
  std::istringstream in(panel.stdoutText());
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("{\"audit\":")) continue;
    out.push_back(nlohmann::json::parse(line)["audit"]);
  }
  return out;
}

std::vector<std::string> auditRows(const PanelProcess& panel) {
  auto db = database::DB::New((panel.dataDir() / "tervane.db").string());
  EXPECT_TRUE(db);
  std::vector<std::string> out;
  if (!db) return out;
  auto rows = (*db)->query(
      "SELECT action || ' | ' || COALESCE(target_id,'') || ' | ' || details FROM audit_logs "
      "WHERE action NOT LIKE 'CLI %' ORDER BY created_at");
  EXPECT_TRUE(rows);
  if (rows) {
    for (const auto& row : *rows) out.push_back(row.text(0));
  }
  return out;
}

TEST(AuditApiTest, MutatingRequestsAreRecordedTwiceAndOthersNotAtAll) {
  PanelProcess panel;
  const testing::HeaderList csrf = {{"X-Requested-With", "korvel"}};

  // Refused by the session middleware after the audit step: recorded with its status.
  HttpReply reply = testing::httpRequest(panel.port(), "POST", "/api/auth/logout?path=%FF%FE", csrf);
  EXPECT_EQ(reply.status, 401);
  // Refused by the CSRF check before the audit step, and reading requests: not recorded.
  EXPECT_EQ(testing::httpRequest(panel.port(), "POST", "/api/auth/logout").status, 403);
  testing::httpGet(panel.port(), "/api/auth/me");
  testing::httpRequest(panel.port(), "HEAD", "/api/auth/me");

  const std::vector<std::string> rows = auditRows(panel);
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0], "POST /api/auth/logout | path=\xEF\xBF\xBD\xEF\xBF\xBD | result=error 401 user= impersonator=");

  const std::vector<nlohmann::json> lines = auditLines(panel);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0]["action"], "POST /api/auth/logout");
  EXPECT_EQ(lines[0]["result"], "error 401");
  EXPECT_EQ(lines[0]["ip"], "127.0.0.1");
  EXPECT_FALSE(lines[0].contains("userId"));
}

}  // namespace
}  // namespace korvel
