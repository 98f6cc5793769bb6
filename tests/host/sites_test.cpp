// Journeys of an administrator and a client on the installed panel, checked as a site's visitor
// sees them through the host's nginx: an account's site with PHP and its own database, further
// domains and document roots, suspension, cron, and deletion.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/host_tier.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::HostAccount;
using testing::HostPanel;
using testing::HttpReply;
using testing::jsonOf;
using testing::visit;

// Changes are made through the panel's HTTP API and then judged from outside it, by requesting a
// page under the site's domain name or by asking the host's own tools. Each test builds its own
// HostPanel and then a HostAccount on it, so on leaving the test the account is destroyed while
// its panel still exists. The password below ties two places together: the API call that creates
// the database user and the PHP page that logs in as that user.
constexpr const char* kSitesDbPassword = "host-db-password-1";

// A page that reports who runs it and what it reads back from the account's database.
std::string sitesDatabasePage(const std::string& username) {
  // The API is asked for plain "app", but the page connects with the prefixed name, used for both
  // the user and the database: account "joe" gives "joe_app".
  const std::string name = username + "_app";
  // Repeated visits print the same text, since the table is created once and every row holds the
  // same value. The password goes unescaped into a single-quoted PHP string, so it must contain no
  // quote or backslash.
  return "<?php\n"
         "$db = new mysqli('localhost', '" +
         name + "', '" + kSitesDbPassword + "', '" + name +
         "');\n"
         "$db->query('CREATE TABLE IF NOT EXISTS notes (v VARCHAR(40))');\n"
         "$db->query(\"INSERT INTO notes VALUES ('saved through the panel')\");\n"
         "$row = $db->query('SELECT v FROM notes LIMIT 1')->fetch_row();\n"
         "echo 'user=', posix_getpwuid(posix_geteuid())['name'], ' row=', $row[0];\n";
}

TEST(HostSites, AnAccountServesStaticFilesAndPhpThatReadsItsOwnDatabase) {
  HostPanel panel;
  HostAccount account(panel);
  account.save("public_html/hello.html", "hello from " + account.username());
  testing::ApiClient& client = account.client();
  // No grant is requested between these calls and the visit, so a working page also shows that the
  // new user can create and use tables in the new database.
  ASSERT_EQ(client.post("/api/databases", R"({"name":"app"})").status, 201);
  HttpReply user =
      client.post("/api/databases/users", nlohmann::json{{"username", "app"}, {"password", kSitesDbPassword}}.dump());
  ASSERT_EQ(user.status, 201) << user.body;
  account.save("public_html/db.php", sitesDatabasePage(account.username()));

  testing::SiteReply page = visit(account.domain(), "/hello.html");
  EXPECT_EQ(page.status, 200) << page.error << page.body;
  EXPECT_EQ(page.body, "hello from " + account.username());
  testing::SiteReply php = visit(account.domain(), "/db.php");
  EXPECT_EQ(php.status, 200) << php.error << php.body;
  EXPECT_EQ(php.body, "user=" + account.username() + " row=saved through the panel");

  // A file name that climbs out of the home is refused and writes nothing.
  HttpReply climb = client.post("/api/files/save", R"({"path":"public_html/../../x.html","content":"x"})");
  EXPECT_EQ(climb.status, 403) << climb.body;
  EXPECT_EQ(testing::errorOf(climb), "access denied: path outside home directory");
  // From /home/<user>, the path goes down one folder and up two, which ends at /home/x.html.
  EXPECT_FALSE(fs::exists("/home/x.html"));
}

TEST(HostSites, AddonDomainsSubdomainsDocumentRootsAndRenamesServeAtOnce) {
  HostPanel panel;
  HostAccount account(panel);
  testing::ApiClient& client = account.client();
  const std::string addon = account.username() + "-addon.test";
  const std::string sub = "blog." + account.domain();

  struct Added {
    std::string name;
    std::string type;
  };
  for (const Added& a : {Added{addon, "addon"}, Added{sub, "subdomain"}}) {
    SCOPED_TRACE(a.name);
    HttpReply made = client.post("/api/domains", nlohmann::json{{"name", a.name}, {"type", a.type}}.dump());
    ASSERT_EQ(made.status, 201) << made.body;
    // A domain's files live in the home folder named after it. The text carries the name too, so a
    // page served from another site fails the comparison.
    account.save(a.name + "/index.html", "site " + a.name);
    testing::SiteReply page = visit(a.name, "/");
    EXPECT_EQ(page.status, 200) << page.error << page.body;
    EXPECT_EQ(page.body, "site " + a.name);
  }

  // A sub-folder as the document root, made by the account before it is chosen.
  HttpReply folder =
      client.post("/api/files/create", nlohmann::json{{"path", addon}, {"name", "public"}, {"isDir", true}}.dump());
  ASSERT_EQ(folder.status, 201) << folder.body;
  // The index.html one level up still says "site ...", so the different text tells which of the
  // two roots answered.
  account.save(addon + "/public/index.html", "public of " + addon);
  // The subdir counts from the domain's own folder, not from the home.
  HttpReply moved = client.post("/api/domains/" + account.domainId(addon) + "/docroot", R"({"subdir":"public"})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  testing::SiteReply inner = visit(addon, "/");
  EXPECT_EQ(inner.status, 200) << inner.error << inner.body;
  EXPECT_EQ(inner.body, "public of " + addon);

  // A renamed domain answers under its new name at once, from its moved folder.
  const std::string renamed = account.username() + "-renamed.test";
  // The id is looked up by the old name, so this has to happen before the rename takes effect.
  HttpReply rename =
      client.post("/api/domains/" + account.domainId(addon) + "/rename", nlohmann::json{{"newName", renamed}}.dump());
  ASSERT_EQ(rename.status, 200) << rename.body;
  testing::SiteReply after = visit(renamed, "/");
  EXPECT_EQ(after.status, 200) << after.error << after.body;
  // The page was written before the rename and still names the old domain. Getting it here shows
  // that the chosen "public" root survived the move.
  EXPECT_EQ(after.body, "public of " + addon);
  EXPECT_NE(visit(addon, "/").body, "public of " + addon) << "the old name no longer serves the site";
}

TEST(HostSites, SuspensionAnswers503FromTheVeryNextRequestAndUnsuspensionServesAgain) {
  HostPanel panel;
  HostAccount account(panel);
  account.save("public_html/index.php", "<?php echo 'live ', PHP_VERSION;");
  // Proves the site works first, so that a 503 below can be put down to the suspension.
  ASSERT_EQ(visit(account.domain(), "/").status, 200);

  testing::ApiClient admin = panel.admin();
  const std::string base = "/api/admin/accounts/" + account.id();
  // The second round shows that an unsuspended account can be suspended and restored again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(admin.put(base + "/suspend", "{}").status, 200);
    testing::SiteReply suspended = visit(account.domain(), "/");
    EXPECT_EQ(suspended.status, 503) << suspended.error << suspended.body;

    // The suspended client cannot log in.
    testing::ApiClient locked(panel.port());
    HttpReply login = locked.login(account.username(), std::string(testing::kHostClientPassword));
    EXPECT_EQ(login.status, 403);
    EXPECT_EQ(testing::errorOf(login), "Hosting account is suspended");

    ASSERT_EQ(admin.put(base + "/unsuspend", "{}").status, 200);
    testing::SiteReply back = visit(account.domain(), "/");
    EXPECT_EQ(back.status, 200) << back.error << back.body;
    // Only the start is compared because the PHP version follows it. Unexecuted source would begin
    // with "<?php" and fail.
    EXPECT_TRUE(back.body.starts_with("live ")) << back.body;
  }
}

TEST(HostSites, ACronJobSavedThroughThePanelRunsAsTheAccountUnderTheHostsCron) {
  HostPanel panel;
  HostAccount account(panel);
  const std::string out = account.home() + "/cron-ran.txt";
  // The shell creates the file before id writes to it, so the wait below also needs a size above
  // zero. A job saved just after a minute begins waits almost 60 seconds, which leaves about 15 of
  // the 75 for it to run.
  HttpReply added = account.client().post(
      "/api/cron", nlohmann::json{{"schedule", "* * * * *"}, {"command", "id -un > $HOME/cron-ran.txt"}}.dump());
  ASSERT_EQ(added.status, 201) << added.body;
  // cron starts jobs at the top of each minute.
  ASSERT_TRUE(testing::waitFor([&] { return fs::exists(out) && fs::file_size(out) > 0; }, std::chrono::seconds(75)))
      << "the job did not run";
  struct stat info {};
  ASSERT_EQ(::stat(out.c_str(), &info), 0);
  // The owner shows who created the file, the content who ran the command; both tools end their
  // output with a newline.
  EXPECT_EQ(testing::hostRun({"stat", "-c", "%U", out}), account.username() + "\n");
  EXPECT_EQ(testing::hostRun({"cat", out}), account.username() + "\n");
}

TEST(HostSites, DeletionLeavesNothingOfTheAccountOnTheHost) {
  HostPanel panel;
  HostAccount account(panel);
  const std::string name = account.username();
  account.save("public_html/index.html", "gone soon " + name);
  testing::ApiClient& client = account.client();
  ASSERT_EQ(client.post("/api/databases", R"({"name":"app"})").status, 201);
  ASSERT_EQ(
      client.post("/api/databases/users", nlohmann::json{{"username", "app"}, {"password", kSitesDbPassword}}.dump())
          .status,
      201);
  // The job only has to exist, so that the crontab check after the deletion has something to find.
  ASSERT_EQ(client.post("/api/cron", R"({"schedule":"0 3 * * *","command":"true"})").status, 201);
  ASSERT_EQ(visit(account.domain(), "/").body, "gone soon " + name);

  // Read while the user still exists, because the name no longer resolves to a uid after the
  // deletion.
  const std::string uid = testing::hostRun({"id", "-u", name});
  ASSERT_FALSE(uid.empty());
  HttpReply deleted = account.remove();
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  // A 200 alone is not enough, as the reply can still carry warnings.
  EXPECT_FALSE(jsonOf(deleted).contains("warnings")) << deleted.body;

  int code = 0;
  // getent exits with a non-zero code when the name is not found.
  testing::hostRun({"getent", "passwd", name}, &code);
  EXPECT_NE(code, 0) << "system user " << name << " remains";
  testing::hostRun({"getent", "group", name}, &code);
  EXPECT_NE(code, 0) << "group " << name << " remains";
  for (const std::string& path : {"/home/" + name, "/etc/nginx/conf.d/" + account.domain() + ".conf",
                                  "/etc/php/8.2/fpm/pool.d/korvel-" + name + ".conf",
                                  "/var/spool/cron/crontabs/" + name, "/etc/letsencrypt/live/" + account.domain()}) {
    // symlink_status does not follow links, so even a dangling link counts as left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path << " remains";
  }
  // The prefix match covers "<name>_app" and anything else made under the account's name.
  EXPECT_EQ(testing::mariadbQuery("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE '" +
                                  name + "%'"),
            "");
  EXPECT_EQ(testing::mariadbQuery("SELECT User FROM mysql.user WHERE User LIKE '" + name + "%'"), "");
  // The uid is cut at its newline, "1001\n" becoming "1001", since pgrep needs the bare number.
  EXPECT_EQ(testing::hostRun({"pgrep", "-U", uid.substr(0, uid.find('\n'))}, &code), "")
      << "processes of the account remain";
  EXPECT_NE(visit(account.domain(), "/").body, "gone soon " + name) << "the domain still serves its pages";
}

}  // namespace
}  // namespace korvel
