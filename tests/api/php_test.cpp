// PHP versions, php.ini and WordPress through the real executable in the development form: the
// domain switch with what it stores and renders, php.ini's size and byte limits, the version list
// and the background installer with its one-at-a-time claim, and the WordPress input checks up
// to the download the development form refuses, then the uninstall of what a site names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/api_client.h"
#include "support/panel.h"
#include "support/panel_db.h"
#include "support/text_files.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::ApiClient;
using testing::errorOf;
using testing::HttpReply;
using testing::jsonOf;
using testing::PanelProcess;

// Exercises the PHP and WordPress routes against a panel process started afresh for each test.
// Requests go in over HTTP as an administrator or as alpha's client, and the outcome is checked in
// the reply and, where it matters, in the database, in files under the panel's folder or in the
// process's output. Most tests walk a table of cases in order on one panel, so a case sees what
// the earlier ones left behind. A WordPress install here ends in a 502 after its database names
// are recorded, and the uninstall test relies on that to get its starting rows.
constexpr const char* kPhpApiClientPassword = "client-password-1";

// alpha.example's account (alphaexamp) and beta.example's, an administrator with fresh
// authentication and alpha's client, also freshly authenticated.
class PhpApi : public ::testing::Test {
 protected:
  // The order matters: the administrator must be logged in before accounts can be made, and the
  // accounts must exist before alpha's client can log in. A failed ASSERT here makes GoogleTest
  // skip the test body, so the tests may use the four pointers without checking them.
  void SetUp() override {
    PanelProcess::Options options;
    options.env.emplace_back("TERVANE_REQUIRE_ADMIN_2FA", "0");
    panel_ = std::make_unique<PanelProcess>(options);
    admin_ = std::make_unique<ApiClient>(testing::loginAdmin(*panel_, testing::Reauth::yes));
    std::map<std::string, std::string> packages;
    // Maps each package name to its id. Looking up a name that is not listed would yield an empty
    // id, which would then be sent in the account request.
    for (const auto& p : jsonOf(admin_->get("/api/admin/packages"))) packages[p["name"]] = p["id"];
    // No username is sent, so the panel derives one from the domain: alpha.example becomes
    // alphaexamp and beta.example becomes betaexampl, the first ten letters without the dot. The
    // login below and the SQL in later tests depend on these names.
    for (const char* domain : {"alpha.example", "beta.example"}) {
      HttpReply made = admin_->post("/api/admin/accounts", nlohmann::json{{"email", std::string("owner@") + domain},
                                                                          {"password", kPhpApiClientPassword},
                                                                          {"domain", domain},
                                                                          {"packageId", packages["Business"]}}
                                                               .dump());
      ASSERT_EQ(made.status, 201) << made.body;
    }
    db_ = testing::openPanelDb(*panel_);
    ASSERT_TRUE(db_);
    client_ = std::make_unique<ApiClient>(panel_->port());
    ASSERT_EQ(client_->login("alphaexamp", kPhpApiClientPassword).status, 200);
    ASSERT_EQ(client_->reauth(kPhpApiClientPassword).status, 200);
  }

  std::string value(const std::string& sql) {
    auto row = db_->queryRow(sql);
    return row && *row ? (*row)->text(0) : std::string("<none>");
  }
  std::string domainId(const std::string& name) { return value("SELECT id FROM domains WHERE name = '" + name + "'"); }
  // The stored folder (relative to the panel's working folder in the development form).
  std::string storedRoot(const std::string& name) {
    return value("SELECT document_root FROM domains WHERE name = '" + name + "'");
  }
  // Works only while the stored folder is relative: joining an absolute path would discard the
  // panel's folder and point outside it.
  fs::path siteRoot(const std::string& name) { return panel_->dir() / storedRoot(name); }
  std::int64_t count(const std::string& sql) { return testing::countRows(*db_, sql); }

  // Declared first so that it is destroyed last: the database handle and both clients go before
  // the process they talk to.
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<ApiClient> admin_;
  std::unique_ptr<ApiClient> client_;
  std::unique_ptr<database::DB> db_;
};

// One row of a request table, shared by several tests. The text is compared in full, except in the
// WordPress input test, where it only has to be the start of the error.
struct PhpApiReplyCase {
  const char* what;
  std::string body;
  int status;
  std::string text;  // the error, or the message of a 200
};

TEST_F(PhpApi, DomainSwitchRendersTheVersionsSocketAndStoresIt) {
  const std::string alpha = domainId("alpha.example");
  const std::vector<PhpApiReplyCase> cases = {
      {"a side-by-side version", R"({"version":"8.2"})", 200, "Domain php version successfully changed to PHP 8.2"},
      {"the host's own", R"({"version":"default"})", 200, "Domain php version successfully changed to PHP default"},
      {"not installed is fine", R"({"version":"7.4"})", 200, "Domain php version successfully changed to PHP 7.4"},
      {"empty", R"({"version":""})", 400, "Unsupported PHP version"},
      {"missing", R"({})", 400, "Unsupported PHP version"},
      {"unknown", R"({"version":"9.9"})", 400, "Unsupported PHP version"},
      {"path-like", R"({"version":"8.2/../../x"})", 400, "Unsupported PHP version"},
      {"not text", R"({"version":8.2})", 400, "Unsupported PHP version"},
      {"not JSON", R"({"version":)", 400, "Unsupported PHP version"},
  };
  // Holds the last accepted version. It goes from default to 8.2, back to default and then to 7.4,
  // and the six refusals that follow must all leave 7.4 in the database.
  std::string stored = "default";
  for (const PhpApiReplyCase& c : cases) {
    HttpReply reply = client_->post("/api/domains/" + alpha + "/php-version", c.body);
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    if (c.status == 200) {
      EXPECT_EQ(jsonOf(reply).value("message", ""), c.text) << c.what;
      // Parsed only after a 200, because some refused bodies are not valid JSON and would make the
      // parser throw.
      stored = nlohmann::json::parse(c.body)["version"];
    } else {
      EXPECT_EQ(errorOf(reply), c.text) << c.what;
    }
    EXPECT_EQ(value("SELECT php_version FROM domains WHERE id = '" + alpha + "'"), stored) << c.what;
  }
  // The administrator's route renders the version's socket into the site file.
  HttpReply admin = admin_->post("/api/admin/domains/" + alpha + "/php-version", R"({"version":"8.3"})");
  ASSERT_EQ(admin.status, 200) << admin.body;
  const std::string site = testing::readText(panel_->dataDir() / "nginx" / "alpha.example.conf");
  // The version appears in the site file without its dot, so 8.3 is looked for as php83.
  EXPECT_THAT(site, ::testing::HasSubstr("php83")) << site;
  // Another account's domain does not exist for this client.
  HttpReply other = client_->post("/api/domains/" + domainId("beta.example") + "/php-version", R"({"version":"8.2"})");
  // The answer is 404 and not 403, so the client is not told that the domain exists under another
  // account.
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(errorOf(other), "Domain not found");
  EXPECT_EQ(value("SELECT php_version FROM domains WHERE name = 'beta.example'"), "default");
}

TEST_F(PhpApi, PhpIniStartsFromTheDefaultAndKeepsItsLimits) {
  const fs::path file = panel_->dir() / "data" / "php.ini";
  HttpReply first = admin_->get("/api/admin/php-ini");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string initial =
      "; Mock php.ini configuration file\nmemory_limit = 512M\nupload_max_filesize = 128M\npost_max_size = 128M\n";
  // The four lines are 34, 20, 27 and 21 bytes including their newlines, which makes 102.
  EXPECT_EQ(initial.size(), 102U);
  EXPECT_EQ(jsonOf(first)["config"], initial);
  // After the first GET the file on disk holds the same bytes as the reply, so what the
  // administrator sees is what is stored.
  EXPECT_EQ(testing::readText(file), initial);

  const std::string mebibyte(1048576, 'x');
  // The limit applies to the configuration text, not to the request: the JSON wrapper adds 13
  // bytes, so the accepted body is 1,048,589 bytes long. The NUL case passes its length of 13
  // explicitly, because without it the string would end at the NUL and become the harmless "a = 1"
  // line.
  const std::vector<PhpApiReplyCase> cases = {
      {"exactly 1 MiB", nlohmann::json{{"config", mebibyte}}.dump(), 200,
       "php.ini saved and PHP-FPM restarted successfully"},
      {"one byte more", nlohmann::json{{"config", mebibyte + "x"}}.dump(), 400, "Invalid configuration"},
      {"a NUL", nlohmann::json{{"config", std::string("a = 1\n\0b = 2\n", 13)}}.dump(), 400, "Invalid configuration"},
      {"empty", R"({"config":""})", 400, "Configuration content is required"},
      {"missing", R"({})", 400, "Configuration content is required"},
      {"not JSON", R"({"config")", 400, "Configuration content is required"},
      {"a small one", R"({"config":"memory_limit = 256M\n"})", 200, "php.ini saved and PHP-FPM restarted successfully"},
  };
  // Follows what the file should hold: 102 bytes at first, 1,048,576 after the first case, the
  // same through the five refusals, then 20 after the last case.
  std::string expected = initial;
  for (const PhpApiReplyCase& c : cases) {
    HttpReply reply = admin_->post("/api/admin/php-ini", c.body);
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body.substr(0, 200);
    if (c.status == 200) {
      EXPECT_EQ(jsonOf(reply).value("message", ""), c.text) << c.what;
      expected = nlohmann::json::parse(c.body)["config"];
    } else {
      EXPECT_EQ(errorOf(reply), c.text) << c.what;
    }
    // Comparing lengths keeps a failure from printing a mebibyte of text. The content of the final
    // save is compared in full after the loop.
    EXPECT_EQ(testing::readText(file).size(), expected.size()) << c.what << ": a refusal changes nothing";
  }
  EXPECT_EQ(jsonOf(admin_->get("/api/admin/php-ini"))["config"], "memory_limit = 256M\n");
  EXPECT_THAT(panel_->stdoutText(), ::testing::HasSubstr("[MOCK] php.ini saved and PHP-FPM restarted"));
  // Clients reach neither route.
  EXPECT_EQ(client_->get("/api/admin/php-ini").status, 403);
}

TEST_F(PhpApi, VersionListAndInstallerClaimEachVersionOnce) {
  HttpReply listed = admin_->get("/api/admin/php/versions");
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::vector<std::string> order;
  for (const auto& entry : jsonOf(listed)) {
    order.push_back(entry["version"]);
    EXPECT_EQ(entry["status"], entry["version"] == "8.1" ? "installed" : "not_installed") << entry.dump();
    EXPECT_FALSE(entry.contains("logError"));
    // Only the length is fixed, since the time itself differs from run to run.
    EXPECT_EQ(entry["updatedAt"].get<std::string>().size(), 19U) << entry.dump();
  }
  EXPECT_EQ(order, (std::vector<std::string>{"7.4", "8.0", "8.1", "8.2", "8.3", "8.4"}));
  // Listing has not filled the table: it holds a single row for 8.1, and the other five versions
  // are reported as not_installed without a row of their own.
  EXPECT_EQ(value("SELECT group_concat(version || ':' || status) FROM php_installs"), "8.1:installed");

  // "default" is accepted by the domain switch but refused here, since it names no version to
  // install. A body that cannot be parsed gets the same answer as an empty version, while a
  // version already present is a conflict, 409 and not 400.
  const std::vector<PhpApiReplyCase> refusals = {
      {"default", R"({"version":"default"})", 400, "Unsupported PHP Version. Choose from 7.4 to 8.4."},
      {"unknown", R"({"version":"5.6"})", 400, "Unsupported PHP Version. Choose from 7.4 to 8.4."},
      {"empty", R"({"version":""})", 400, "PHP Version parameter is required"},
      {"not JSON", R"(version=8.2)", 400, "PHP Version parameter is required"},
      {"already on the host", R"({"version":"8.1"})", 409, "PHP version is already installed"},
  };
  for (const PhpApiReplyCase& c : refusals) {
    HttpReply reply = admin_->post("/api/admin/php/versions/install", c.body);
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    EXPECT_EQ(errorOf(reply), c.text) << c.what;
  }

  // Eight requests for one version at once: one installer starts, the others are told so.
  std::vector<std::future<HttpReply>> racing;
  // The async policy gives each request its own thread. Without it the library could defer the
  // calls and run them one after another inside get(), and nothing would race.
  for (int i = 0; i < 8; ++i) {
    racing.push_back(std::async(std::launch::async, [this] {
      return admin_->post("/api/admin/php/versions/install", R"({"version":"8.2"})");
    }));
  }
  // Which request wins does not matter, only that one gets a 200 and the other seven a 409.
  int started = 0;
  for (auto& f : racing) {
    HttpReply reply = f.get();
    if (reply.status == 200) {
      ++started;
      EXPECT_EQ(jsonOf(reply).value("message", ""), "PHP version installation started in background");
    } else {
      EXPECT_EQ(reply.status, 409) << reply.body;
      EXPECT_EQ(errorOf(reply), "PHP version is already installing");
    }
  }
  EXPECT_EQ(started, 1);
  // The development installer finishes after a few seconds; wait for it by the list.
  std::string status;
  // Up to 300 rounds with a pause of 100 ms allow at least 30 seconds, and the loop ends as soon
  // as the list says installed. If that never happens, status keeps the last state seen and the
  // check below prints it.
  for (int i = 0; i < 300 && status != "installed"; ++i) {
    for (const auto& entry : jsonOf(admin_->get("/api/admin/php/versions"))) {
      if (entry["version"] == "8.2") status = entry["status"];
    }
    if (status != "installed") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, "installed");
  // The refusal changes from "already installing" to "already installed" once the background work
  // is done.
  EXPECT_EQ(errorOf(admin_->post("/api/admin/php/versions/install", R"({"version":"8.2"})")),
            "PHP version is already installed");
}

// A body that passes every input check. The passwords sit exactly on their minimums, 10 bytes for
// the database and 12 for the administrator, so one byte less is enough for a refusal.
nlohmann::json phpApiWordPressBody() {
  return {{"dbName", "shop"},           {"dbUser", "shopuser"},      {"dbPassword", "0123456789"},
          {"title", "My shop"},         {"adminUser", "site.admin"}, {"adminPassword", "abcdefghijkl"},
          {"adminEmail", "a@b.example"}};
}

TEST_F(PhpApi, WordPressInputChecksComeBeforeAnyChange) {
  const std::string alpha = domainId("alpha.example");
  // Replaces a single member of the valid body, so a refusal can only come from that member.
  auto with = [](const char* key, const std::string& v) {
    nlohmann::json body = phpApiWordPressBody();
    body[key] = v;
    return body.dump();
  };
  const std::string kInvalid = "Invalid site title, admin user or e-mail";
  // The passwords with a line break are long enough, 11 and 13 bytes, so it is the control
  // character that gets them refused. For the administrator's password the reply still uses the
  // wording about length.
  const std::vector<PhpApiReplyCase> cases = {
      {"missing member", R"({"dbName":"shop"})", 400,
       "Database credentials and administrator setup parameters are required"},
      {"empty member", with("title", ""), 400, "Database credentials and administrator setup parameters are required"},
      {"database name", with("dbName", "bad-name"), 400, "Database name: "},
      {"database user", with("dbUser", std::string(40, 'u')), 400, "Database user: "},
      {"db password of 9 bytes", with("dbPassword", "123456789"), 400,
       "Database password must be at least 10 characters"},
      {"db password with LF", with("dbPassword", "0123456789\n"), 400,
       "Database password contains unsupported characters"},
      {"admin password of 11 bytes", with("adminPassword", "abcdefghijk"), 400,
       "WordPress admin password must be at least 12 characters"},
      {"admin password with CR", with("adminPassword", "abcdefghijkl\r"), 400,
       "WordPress admin password must be at least 12 characters"},
      {"title of 101 bytes", with("title", std::string(101, 't')), 400, kInvalid},
      {"title with LF", with("title", "a\nb"), 400, kInvalid},
      {"admin user of 61", with("adminUser", std::string(61, 'a')), 400, kInvalid},
      {"admin user with a space", with("adminUser", "site admin"), 400, kInvalid},
      {"admin user as an option", with("adminUser", "--x y"), 400, kInvalid},
      {"e-mail", with("adminEmail", "not-an-address"), 400, kInvalid},
  };
  for (const PhpApiReplyCase& c : cases) {
    HttpReply reply = client_->post("/api/domains/" + alpha + "/wordpress", c.body);
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    // Only the start is compared because the database name and user errors go on with a detail
    // that the table leaves open.
    EXPECT_THAT(errorOf(reply), ::testing::StartsWith(c.text)) << c.what;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM databases"), 0) << "a refusal records nothing";
  // An underscore is a wildcard in LIKE, so it is escaped to match literally. This counts only
  // names of the form alphaexamp_something, and a user called plain alphaexamp is left out.
  EXPECT_EQ(count("SELECT COUNT(*) FROM database_users WHERE username LIKE 'alphaexamp\\_%' ESCAPE '\\'"), 0);
}

TEST_F(PhpApi, WordPressInstallStopsAtTheDownloadAndBlocksOnlyOnPhpFiles) {
  const std::string alpha = domainId("alpha.example");
  const fs::path root = siteRoot("alpha.example");
  const std::string path = "/api/domains/" + alpha + "/wordpress";
  const std::string kDownload = "WordPress download failed: WordPress install is only available on the server";

  // An index.html does not block; the names carry the account's prefix once.
  testing::writeText(root / "index.html", "<p>hello</p>\n");
  nlohmann::json body = phpApiWordPressBody();
  // The database name already carries the prefix while the user name does not. Both must be stored
  // with it exactly once, as alphaexamp_shop and alphaexamp_shopuser.
  body["dbName"] = "alphaexamp_shop";
  HttpReply first = client_->post(path, body.dump());
  EXPECT_EQ(first.status, 502) << first.body;
  EXPECT_EQ(errorOf(first), kDownload);
  // The rows are there although the request failed: the names are recorded before the download is
  // tried and stay when it fails.
  EXPECT_EQ(value("SELECT name FROM databases"), "alphaexamp_shop");
  EXPECT_EQ(value("SELECT group_concat(username) FROM database_users WHERE username LIKE 'alphaexamp\\_%' ESCAPE '\\'"),
            "alphaexamp_shopuser");
  // The same names again keep their rows.
  EXPECT_EQ(client_->post(path, phpApiWordPressBody().dump()).status, 502);
  // The second request says "shop" where the first said "alphaexamp_shop". Both lead to the same
  // row, so a repeated install can go ahead after a failed one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM databases"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM database_users WHERE username LIKE 'alphaexamp\\_%' ESCAPE '\\'"), 1);

  for (const char* blocker : {"index.php", "wp-config.php"}) {
    testing::writeText(root / blocker, "<?php\n");
    HttpReply blocked = client_->post(path, phpApiWordPressBody().dump());
    EXPECT_EQ(blocked.status, 409) << blocker;
    EXPECT_EQ(errorOf(blocked),
              "This folder already contains website files. Please clear the folder before installing WordPress.");
    // Removed so that the next round is judged on its own file alone. The index.html from above is
    // still there in both rounds.
    fs::remove(root / blocker);
  }
}

TEST_F(PhpApi, UninstallDropsOnlyTheAccountsRecordedNamesAndEmptiesTheRoot) {
  const std::string alpha = domainId("alpha.example");
  const fs::path root = siteRoot("alpha.example");
  // The 502 is expected: the attempt leaves alphaexamp_shop and alphaexamp_shopuser recorded,
  // which the cases below try to drop.
  ASSERT_EQ(client_->post("/api/domains/" + alpha + "/wordpress", phpApiWordPressBody().dump()).status, 502);
  // This row has alpha's prefix but belongs to beta's account, so a check on the prefix alone
  // would wrongly drop it. It brings the number of databases to two.
  ASSERT_TRUE(
      db_->exec("INSERT INTO databases (id, account_id, name) SELECT 'o', id, 'alphaexamp_other' FROM accounts "
                "WHERE username = 'betaexampl'"));
  struct Case {
    const char* what;
    std::string config;
    std::int64_t databasesLeft;
    std::int64_t usersLeft;
  };
  // Order matters, because the first two cases must leave both recorded names for the third to
  // remove. There the second DB_NAME replaces alphaexamp_nothing, so alphaexamp_shop goes and only
  // beta's row remains. Its spacing and line break also show that a define need not be written on
  // one line.
  const std::vector<Case> cases = {
      {"a database without the account's prefix", "define( 'DB_NAME', 'shop' );\ndefine( 'DB_USER', 'x_user' );\n", 2,
       1},
      {"a name recorded for another account", "define('DB_NAME', \"alphaexamp_other\");", 2, 1},
      {"the account's own names, the later define winning",
       "define('DB_NAME', 'alphaexamp_nothing');\ndefine(\n  'DB_NAME' ,  'alphaexamp_shop' );\n"
       "define('DB_USER', 'alphaexamp_shopuser');\n",
       1, 0},
  };
  for (const Case& c : cases) {
    // Refilled in every round, since the uninstall before it emptied the folder. The nested folder
    // and the dot file check that removal is recursive and includes hidden entries.
    fs::create_directories(root / "wp-content" / "plugins");
    testing::writeText(root / "wp-config.php", c.config);
    testing::writeText(root / ".htaccess", "x");
    HttpReply reply = client_->request("DELETE", "/api/domains/" + alpha + "/wordpress", "");
    EXPECT_EQ(reply.status, 200) << c.what << ": " << reply.body;
    // The message is the same in every case, even when no database was dropped, so only the counts
    // below tell the cases apart.
    EXPECT_EQ(jsonOf(reply).value("message", ""),
              "WordPress uninstalled. Files, database and database user were removed.");
    EXPECT_EQ(count("SELECT COUNT(*) FROM databases"), c.databasesLeft) << c.what;
    EXPECT_EQ(count("SELECT COUNT(*) FROM database_users WHERE username = 'alphaexamp_shopuser'"), c.usersLeft)
        << c.what;
    // The folder itself must survive, as the site is still served from it; only its contents go.
    EXPECT_TRUE(fs::is_directory(root)) << c.what;
    EXPECT_TRUE(fs::is_empty(root)) << c.what;
  }
  EXPECT_THAT(panel_->stdoutText(), ::testing::HasSubstr("DROP DATABASE"));

  // A served folder that is the home itself is refused and keeps its files.
  const fs::path home = root.parent_path();
  // Confirms that the parent really is the account's home before the site is pointed at it.
  ASSERT_EQ(home.filename(), "alphaexamp");
  // Takes the parent of the stored, relative path, so the new value keeps the form the panel
  // itself writes.
  ASSERT_TRUE(db_->exec("UPDATE domains SET document_root = ? WHERE id = ?",
                        fs::path(storedRoot("alpha.example")).parent_path().string(), alpha));
  testing::writeText(home / "keep.txt", "x");
  HttpReply refused = client_->request("DELETE", "/api/domains/" + alpha + "/wordpress", "");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(errorOf(refused), "Invalid document root folder");
  // The refusal has to come before any deletion, otherwise this file would be gone in spite of the
  // 403.
  EXPECT_TRUE(fs::exists(home / "keep.txt"));
}

}  // namespace
}  // namespace korvel
