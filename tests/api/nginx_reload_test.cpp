// The administrators' web-server reload through the real executable in the development form,
// with sessions written straight into the panel database of the test.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/session.h"
#include "database/db.h"
#include "support/panel.h"

namespace korvel {
namespace {

using testing::HttpReply;
using testing::PanelProcess;

constexpr const char* kReloadPath = "/api/admin/nginx/reload";

std::unique_ptr<database::DB> openPanelDb(const PanelProcess& panel) {
  auto db = database::DB::New((panel.dataDir() / "tervane.db").string());
  EXPECT_TRUE(db) << (db ? "" : db.error().message());
  return db ? std::move(*db) : nullptr;
}

// A login of the role (a client gets an active account of its own) and its session cookie.
std::string loggedIn(database::DB& db, const std::string& id, const std::string& role) {
  std::optional<std::string> account;
  if (role == "client") {
    account = id;
    EXPECT_TRUE(db.exec("INSERT OR IGNORE INTO packages (id, name) VALUES ('pkg', 'pkg')"));
    EXPECT_TRUE(
        db.exec("INSERT INTO accounts (id, username, email, domain, package_id, status) "
                "VALUES (?, ?, ?, ?, 'pkg', 'active')",
                id, id, id + "@example.test", id + ".example.test"));
  }
  EXPECT_TRUE(
      db.exec("INSERT INTO users (id, username, email, password_hash, role, account_id) "
              "VALUES (?, ?, ?, 'x', ?, ?)",
              id, id, id + "@example.test", role, account));
  auto created = auth::CreateSession(db, id, "127.0.0.1", "api-test", "", false, {});
  EXPECT_TRUE(created);
  return created ? "korvel_session=" + created->token : "";
}

HttpReply reload(const PanelProcess& panel, const std::string& cookie) {
  testing::HeaderList headers = {{"X-Requested-With", "korvel"}};
  if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
  return testing::httpRequest(panel.port(), "POST", kReloadPath, headers);
}

std::string errorOf(const HttpReply& reply) {
  auto body = nlohmann::json::parse(reply.body, nullptr, false);
  if (!body.is_object() || !body.contains("error") || !body["error"].is_string()) return "<no error>";
  return body["error"].get<std::string>();
}

TEST(NginxReloadApiTest, AdministratorReloadsAndTheCallIsAudited) {
  PanelProcess panel;
  auto db = openPanelDb(panel);
  ASSERT_TRUE(db);
  const std::string admin = loggedIn(*db, "api-admin", "superadmin");

  HttpReply reply = reload(panel, admin);
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(nlohmann::json::parse(reply.body, nullptr, false),
            nlohmann::json({{"message", "Nginx reloaded successfully"}}));
  EXPECT_NE(panel.stdoutText().find("[MOCK] Reloading Nginx service\n"), std::string::npos);

  auto rows = db->query("SELECT user_id, details FROM audit_logs WHERE action = ?",
                        std::string("POST /api/admin/nginx/reload"));
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1U);
  EXPECT_EQ((*rows)[0].text(0), "api-admin");
}

TEST(NginxReloadApiTest, OnlyAnAdministratorsSessionReaches) {
  PanelProcess panel;
  auto db = openPanelDb(panel);
  ASSERT_TRUE(db);
  const std::string client = loggedIn(*db, "apiclient", "client");

  struct Case {
    const char* who;
    std::string cookie;
    int status;
  };
  const Case cases[] = {{"nobody", "", 401}, {"client", client, 403}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    HttpReply reply = reload(panel, c.cookie);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_NE(errorOf(reply), "<no error>");
  }
  // The CSRF header is required even of an administrator.
  const std::string admin = loggedIn(*db, "api-admin", "superadmin");
  HttpReply noHeader = testing::httpRequest(panel.port(), "POST", kReloadPath, {{"Cookie", admin}});
  EXPECT_EQ(noHeader.status, 403);
  EXPECT_EQ(panel.stdoutText().find("[MOCK] Reloading Nginx service"), std::string::npos);
}

}  // namespace
}  // namespace korvel
