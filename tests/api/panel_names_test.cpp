// Names the panel keeps for itself, through the real executable in the development form: no
// account's site takes a host name the panel answers under (nor one below it), on any path that
// gives an account a domain, and no account takes a name that would make MariaDB users of the
// panel its own, nor re-passwords or drops such a user through the WordPress installer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/api_client.h"
#include "support/panel.h"
#include "support/panel_db.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::ApiClient;
using testing::errorOf;
using testing::HttpReply;
using testing::jsonOf;
using testing::PanelProcess;

constexpr const char* kPanelNamesPassword = "client-password-1";
constexpr const char* kPanelNamesRefusal = "This name is reserved for the panel itself";

// A panel whose interface is served from panel.example.test and whose last certificate request
// was for acme.example.test (its ACME block in the nginx folder); one account on Business.
class PanelNamesApi : public ::testing::Test {
 protected:
  void SetUp() override {
    nginxDir_ = testing::TempDir("korvel-panelnames-");
    testing::writeText(nginxDir_.path() / "00-korvel-panel-acme.conf",
                       "# Managed by Korvel: ACME challenges for the panel hostname.\nserver {\n    listen 80;\n"
                       "    server_name acme.example.test;\n}\n");
    PanelProcess::Options options =
        PanelProcess::Options::withAdmin2FA(false, {{"TERVANE_FRONTEND_URL", "https://panel.example.test:8443"},
                                                    {"TERVANE_NGINX_DIR", nginxDir_.path().string()}});
    panel_ = std::make_unique<PanelProcess>(options);
    admin_ = std::make_unique<ApiClient>(testing::loginAdmin(*panel_, testing::Reauth::yes));
    for (const auto& p : jsonOf(admin_->get("/api/admin/packages"))) packages_[p["name"]] = p["id"];
    ASSERT_EQ(createAccount("", "alpha.example").status, 201);
    db_ = testing::openPanelDb(*panel_);
    ASSERT_TRUE(db_);
    client_ = std::make_unique<ApiClient>(panel_->port());
    ASSERT_EQ(client_->login("alphaexamp", kPanelNamesPassword).status, 200);
  }

  HttpReply createAccount(const std::string& username, const std::string& domain) {
    return admin_->post("/api/admin/accounts", nlohmann::json{{"username", username},
                                                              {"email", "owner@" + domain},
                                                              {"password", kPanelNamesPassword},
                                                              {"domain", domain},
                                                              {"packageId", packages_["Business"]}}
                                                   .dump());
  }
  std::string value(const std::string& sql) {
    auto row = db_->queryRow(sql);
    return row && *row ? (*row)->text(0) : std::string("<none>");
  }
  std::int64_t count(const std::string& sql) { return testing::countRows(*db_, sql); }

  testing::TempDir nginxDir_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<ApiClient> admin_;
  std::unique_ptr<ApiClient> client_;
  std::unique_ptr<database::DB> db_;
  std::map<std::string, std::string> packages_;
};

TEST_F(PanelNamesApi, NoDomainTakesTheNamesThePanelAnswersUnder) {
  const std::string alpha = value("SELECT id FROM accounts WHERE username = 'alphaexamp'");
  struct PanelNameCase {
    std::string name;
    bool asAdmin;
    int status;
  };
  for (const PanelNameCase& c : std::vector<PanelNameCase>{
           {"panel.example.test", false, 403},
           {" WWW.Panel.Example.TEST ", false, 403},
           {"acme.example.test", false, 403},
           {"deep.shop.panel.example.test", true, 403},
           {"acme.example.test", true, 403},
           // Names beside or above the panel's are ordinary sites.
           {"mypanel.example.test", false, 201},
           {"example.test", false, 201},
       }) {
    nlohmann::json body{{"name", c.name}, {"type", "subdomain"}};
    if (c.asAdmin) body["accountId"] = alpha;
    HttpReply reply =
        (c.asAdmin ? *admin_ : *client_).post(c.asAdmin ? "/api/admin/domains" : "/api/domains", body.dump());
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    if (c.status == 403) {
      EXPECT_EQ(errorOf(reply), kPanelNamesRefusal) << c.name;
    }
  }
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM domains WHERE name LIKE '%.panel.example.test' OR name IN ('panel.example.test', "
            "'acme.example.test')"),
      0);

  // A rename, by the client or an administrator, is held to the same rule.
  const std::string site = value("SELECT id FROM domains WHERE name = 'mypanel.example.test'");
  for (ApiClient* who : {client_.get(), admin_.get()}) {
    const std::string prefix = who == admin_.get() ? "/api/admin" : "/api";
    HttpReply renamed = who->post(prefix + "/domains/" + site + "/rename", R"({"newName":"Panel.Example.Test"})");
    EXPECT_EQ(renamed.status, 403) << renamed.body;
    EXPECT_EQ(errorOf(renamed), kPanelNamesRefusal);
  }
  EXPECT_EQ(value("SELECT name FROM domains WHERE id = '" + site + "'"), "mypanel.example.test");

  // Nor is a new account given one as its primary domain.
  HttpReply account = createAccount("", "www.panel.example.test");
  EXPECT_EQ(account.status, 403) << account.body;
  EXPECT_EQ(errorOf(account), kPanelNamesRefusal);
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts"), 1);
}

TEST_F(PanelNamesApi, NoAccountTakesANameThatOwnsThePanelsMariaDBUsers) {
  // "korvel" would own korvel_admin through its prefix; the chooser moves on to a free name.
  HttpReply made = createAccount("korvel", "kv.example");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(jsonOf(made).value("username", ""), "korvel1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE username = 'korvel'"), 0);
}

// An account named korvel from before the name was reserved: its WordPress installer must neither
// give the client korvel_admin with the client's password, nor drop it on uninstall.
TEST_F(PanelNamesApi, WordPressNeverTakesOrDropsThePanelsMariaDBAdministrator) {
  ASSERT_EQ(createAccount("kvold", "kv.example").status, 201);
  ASSERT_TRUE(db_->exec("UPDATE accounts SET username = 'korvel' WHERE username = 'kvold'"));
  ASSERT_TRUE(
      db_->exec("UPDATE domains SET document_root = replace(document_root, '/kvold/', '/korvel/') "
                "WHERE name = 'kv.example'"));
  const std::string site = value("SELECT id FROM domains WHERE name = 'kv.example'");
  const std::string path = "/api/admin/domains/" + site + "/wordpress";

  HttpReply installed = admin_->post(path, nlohmann::json{{"dbName", "shop"},
                                                          {"dbUser", "admin"},
                                                          {"dbPassword", "client-chosen-1"},
                                                          {"title", "Shop"},
                                                          {"adminUser", "site.admin"},
                                                          {"adminPassword", "abcdefghijkl"},
                                                          {"adminEmail", "a@b.example"}}
                                               .dump());
  EXPECT_EQ(installed.status, 409) << installed.body;
  EXPECT_EQ(errorOf(installed), "Database user already exists");
  EXPECT_EQ(count("SELECT COUNT(*) FROM database_users WHERE username = 'korvel_admin'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM databases WHERE name = 'korvel_shop'"), 0) << "refused before any change";

  // Even recorded for the account (as the installer once did), the uninstaller leaves it.
  ASSERT_TRUE(
      db_->exec("INSERT OR IGNORE INTO database_users (id, account_id, username) "
                "SELECT 'kadm', id, 'korvel_admin' FROM accounts WHERE username = 'korvel'"));
  const fs::path root = panel_->dir() / value("SELECT document_root FROM domains WHERE name = 'kv.example'");
  testing::writeText(root / "wp-config.php", "define( 'DB_USER', 'korvel_admin' );\n");
  HttpReply removed = admin_->request("DELETE", path, "");
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM database_users WHERE username = 'korvel_admin'"), 1);
}

}  // namespace
}  // namespace korvel
