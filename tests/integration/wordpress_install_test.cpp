// The WordPress installer's Linux path as root on a real account user and a real MariaDB server:
// the release served by a local HTTPS server (self-signed, trusted only through the test's CA
// file), a stand-in wp that records its arguments and standard input, then the uninstall. Bad
// downloads and hostile archives end the install with their error and write nothing outside the
// site's folder.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/paths.h"
#include "database/db.h"
#include "handlers/domains.h"
#include "http/context.h"
#include "http/router.h"
#include "support/mariadb_server.h"
#include "support/panel_db.h"
#include "support/requests.h"
#include "support/spawned_process.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "support/text_files.h"
#include "system/host_form.h"
#include "system/mariadb.h"
#include "system/process.h"
#include "system/wordpress.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds the fixture releases with Python's tarfile: "good" (a folder per level, a sample
// wp-config.php, a symbolic link and a hard link that must not be made), "dotdot" (an entry that
// climbs out of the site folder after its first element) and "absolute".
constexpr std::string_view kWpInstallArchiveScript = R"PY(
import io, sys, tarfile
kind, out = sys.argv[1], sys.argv[2]
sample = b"""<?php
define( 'DB_NAME', 'database_name_here' );
define( 'DB_USER', 'username_here' );
define( 'DB_PASSWORD', 'password_here' );
define( 'DB_HOST', 'localhost' );
define( 'AUTH_KEY',         'put your unique phrase here' );
define( 'SECURE_AUTH_KEY',  'put your unique phrase here' );
define( 'LOGGED_IN_KEY',    'put your unique phrase here' );
define( 'NONCE_KEY',        'put your unique phrase here' );
define( 'AUTH_SALT',        'put your unique phrase here' );
define( 'SECURE_AUTH_SALT', 'put your unique phrase here' );
define( 'LOGGED_IN_SALT',   'put your unique phrase here' );
define( 'NONCE_SALT',       'put your unique phrase here' );
$table_prefix = 'wp_';
/* Add any custom values between this line and the "stop editing" line. */

/* That's all, stop editing! Happy publishing. */
"""
def add_dir(t, name):
    i = tarfile.TarInfo(name); i.type = tarfile.DIRTYPE; i.mode = 0o755; t.addfile(i)
def add_file(t, name, data):
    i = tarfile.TarInfo(name); i.size = len(data); i.mode = 0o644; t.addfile(i, io.BytesIO(data))
def add_link(t, name, target, kind=tarfile.SYMTYPE):
    i = tarfile.TarInfo(name); i.type = kind; i.linkname = target; t.addfile(i)
with tarfile.open(out, "w:gz") as t:
    add_dir(t, "wordpress/")
    add_file(t, "wordpress/index.php", b"<?php // front\n")
    add_file(t, "wordpress/wp-config-sample.php", sample)
    add_dir(t, "wordpress/wp-content")
    add_file(t, "wordpress/wp-content/index.php", b"<?php // silence\n")
    add_dir(t, "wordpress/wp-content/plugins")
    if kind == "good":
        add_link(t, "wordpress/passwd-link", "/etc/passwd")
        add_link(t, "wordpress/wp-content/up", "../../..")
        add_link(t, "wordpress/hard-link", "wordpress/index.php", tarfile.LNKTYPE)
    if kind == "dotdot":
        add_file(t, "wordpress/../../escaped.txt", b"out\n")
    if kind == "absolute":
        add_file(t, "/tmp/korvel-wp-absolute.txt", b"out\n")
)PY";

constexpr std::string_view kWpInstallServerScript = R"PY(
import http.server, os, ssl, sys
root, cert, key, portfile = sys.argv[1:5]
os.chdir(root)
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args): pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(portfile + ".tmp", "w") as f: f.write(str(server.server_address[1]))
os.rename(portfile + ".tmp", portfile)
server.serve_forever()
)PY";

constexpr std::string_view kWpInstallStandIn =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$*\" >> \"$(dirname \"$0\")/record/calls\"\n"
    "cat >> \"$(dirname \"$0\")/record/stdin\"\n"
    "exit 0\n";

constexpr std::string_view kWpInstallAdminPassword = "admin-secret-123";
constexpr std::string_view kWpInstallDBPassword = "db'pa\\ss-word";

system::ProcessResult wpInstallTool(const std::string& tool, const std::vector<std::string>& args) {
  system::ProcessResult r;
  for (int attempt = 0; attempt < 50; ++attempt) {  // useradd/userdel may find the database locked
    system::Command c;
    c.program = tool;
    c.args = args;
    r = system::runProcess(c);
    if (r.ok() || r.output.find("lock") == std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  return r;
}

class WordPressInstallHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = testing::MariaDBServer::Start();
    if (started) mariadb_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete mariadb_;
    mariadb_ = nullptr;
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as an account user needs root";
    ASSERT_NE(mariadb_, nullptr) << "MariaDB test server did not start";
    dir_ = testing::TempDir("korvel-wpinst-");
    fs::permissions(dir_.path(), fs::perms(0755));
    previousData_ = config::dataDir();
    previousHomeBase_ = config::homeBase();
    config::setDataDir((dir_.path() / "data").string());
    fs::create_directories(dir_.path() / "homes");
    config::setHomeBase((dir_.path() / "homes").string());
    system::setDevModeForTesting(false);
    previousWp_ = system::wordPressSettings();

    std::random_device device;
    user_ = "kvwp" + std::to_string(std::uniform_int_distribution<unsigned>(100000, 999999)(device));
    home_ = dir_.path() / "homes" / user_;
    system::ProcessResult added = wpInstallTool(
        "useradd", {"--create-home", "--home-dir", home_.string(), "--shell", "/usr/sbin/nologin", user_});
    ASSERT_TRUE(added.ok()) << added.output;
    made_ = true;
    const passwd* entry = ::getpwnam(user_.c_str());
    ASSERT_NE(entry, nullptr);
    uid_ = entry->pw_uid;
    root_ = home_ / "public_html";

    system::SetMySQLClient({.connectionArgs = mariadb_->clientArgs()});
    auto db = database::DB::New((dir_.path() / "data" / "panel.db").string());
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    ASSERT_TRUE(system::SetupMariaDBAdmin());
    ASSERT_TRUE(db_->exec("INSERT INTO packages (id, name) VALUES ('p', 'p')"));
    ASSERT_TRUE(
        db_->exec("INSERT INTO accounts (id, username, email, domain, package_id) VALUES ('acc', ?, 'e', "
                  "'wp.test', 'p')",
                  user_));
    ASSERT_TRUE(
        db_->exec("INSERT INTO domains (id, account_id, name, type, document_root) VALUES ('dom', 'acc', "
                  "'wp.test', 'primary', ?)",
                  root_.string()));

    startServer();
    fs::create_directories(dir_.path() / "bin" / "record");
    fs::permissions(dir_.path() / "bin" / "record", fs::perms::all);
    testing::writeText(dir_.path() / "bin" / "wp", std::string(kWpInstallStandIn));
    fs::permissions(dir_.path() / "bin" / "wp", fs::perms(0755));
    system::WordPressSettings wp;
    wp.baseURL = "https://localhost:" + port_;
    wp.caFile = (dir_.path() / "ca.pem").string();
    wp.wpProgram = (dir_.path() / "bin" / "wp").string();
    system::setWordPressSettings(wp);
  }

  void TearDown() override {
    server_.reset();
    if (mariadb_ != nullptr && !user_.empty()) {
      (void)mariadb_->rootSQL(
          fmt::format("DROP DATABASE IF EXISTS {0}_shop; DROP USER IF EXISTS '{0}_shopuser'@'localhost'; "
                      "DROP USER IF EXISTS '{0}_shopuser'@'127.0.0.1';",
                      user_));
    }
    system::SetMySQLClient({});
    system::setWordPressSettings(previousWp_);
    db_.reset();
    if (made_) wpInstallTool("userdel", {user_});
    config::setDataDir(previousData_);
    config::setHomeBase(previousHomeBase_);
    system::decideHostForm();
  }

  void startServer() {
    const testing::PemPair pem = testing::makeCertificate({.dnsNames = {"localhost"}});
    testing::writeText(dir_.path() / "ca.pem", pem.certificate);
    testing::writeText(dir_.path() / "key.pem", pem.privateKey);
    testing::writeText(dir_.path() / "server.py", std::string(kWpInstallServerScript));
    testing::writeText(dir_.path() / "archive.py", std::string(kWpInstallArchiveScript));
    fs::create_directories(dir_.path() / "www");
    auto started = testing::SpawnedProcess::Start(
        {"/usr/bin/python3", (dir_.path() / "server.py").string(), (dir_.path() / "www").string(),
         (dir_.path() / "ca.pem").string(), (dir_.path() / "key.pem").string(), (dir_.path() / "port").string()},
        dir_.path() / "server.log");
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
    for (int i = 0; i < 600 && !fs::exists(dir_.path() / "port"); ++i) std::this_thread::sleep_for(50ms);
    port_ = testing::readText(dir_.path() / "port");
    ASSERT_FALSE(port_.empty()) << testing::readText(dir_.path() / "server.log");
  }

  // Publishes a fixture release of that kind with its checksum (or a wrong one).
  void publish(const std::string& kind, bool rightSum = true) {
    system::Command c;
    c.program = "/usr/bin/python3";
    c.args = {(dir_.path() / "archive.py").string(), kind, (dir_.path() / "www" / "latest.tar.gz").string()};
    system::ProcessResult made = system::runProcess(c);
    ASSERT_TRUE(made.ok()) << made.output;
    const std::string bytes = testing::readText(dir_.path() / "www" / "latest.tar.gz");
    testing::writeText(dir_.path() / "www" / "latest.tar.gz.sha1",
                       rightSum ? system::sha1Hex(bytes) : system::sha1Hex(bytes + "x"));
  }

  http::Response call(const std::string& method, const std::string& body) {
    handlers::DomainHandler handler(*db_, config_);
    auto router = http::Router::create({});
    EXPECT_TRUE(router);
    auto asClient = [&handler, &method](http::Context& ctx) -> Result<void> {
      ctx.set(http::ctxkey::role, "client");
      ctx.set(http::ctxkey::accountId, "acc");
      return method == "POST" ? handler.InstallWordPress(ctx) : handler.UninstallWordPress(ctx);
    };
    (*router)->root().handle(method, "/api/domains/:id/wordpress", asClient);
    http::Request request = testing::makeRequest(method, "/api/domains/dom/wordpress");
    request.body = http::RequestBody::fromMemory(body);
    request.headers.add("Content-Type", "application/json");
    http::Response response;
    (*router)->serve(request, response);
    return response;
  }

  std::string installBody() const {
    return nlohmann::json{{"dbName", "shop"},
                          {"dbUser", "shopuser"},
                          {"dbPassword", kWpInstallDBPassword},
                          {"title", "Shop 'n' more"},
                          {"adminUser", "boss"},
                          {"adminPassword", kWpInstallAdminPassword},
                          {"adminEmail", "boss@wp.test"}}
        .dump();
  }

  std::string rootSQL(const std::string& sql) {
    auto out = mariadb_->rootSQL(sql);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : std::string();
  }

  // What PHP itself reads from the written wp-config.php.
  std::string phpDefines() {
    system::Command c;
    c.program = "php8.2";
    c.args = {"-r",
              "include $argv[1]; $salts = [AUTH_KEY, SECURE_AUTH_KEY, LOGGED_IN_KEY, NONCE_KEY, AUTH_SALT, "
              "SECURE_AUTH_SALT, LOGGED_IN_SALT, NONCE_SALT]; echo DB_NAME, '|', DB_USER, '|', DB_PASSWORD, '|', "
              "DB_HOST, '|', implode(',', array_unique(array_map('strlen', $salts))), '|', "
              "count(array_unique($salts)), '|', FS_METHOD, '|', var_export(DISALLOW_FILE_EDIT, true);",
              (root_ / "wp-config.php").string()};
    system::ProcessResult r = system::runProcess(c);
    EXPECT_TRUE(r.ok()) << r.output;
    return r.output;
  }

  static testing::MariaDBServer* mariadb_;
  testing::TempDir dir_;
  fs::path home_;
  fs::path root_;
  std::string user_;
  uid_t uid_ = 0;
  bool made_ = false;
  std::string port_;
  std::string previousData_;
  std::string previousHomeBase_;
  system::WordPressSettings previousWp_;
  config::Config config_;
  std::unique_ptr<database::DB> db_;
  std::unique_ptr<testing::SpawnedProcess> server_;
};

testing::MariaDBServer* WordPressInstallHost::mariadb_ = nullptr;

TEST_F(WordPressInstallHost, InstallsTheCheckedReleaseAsTheUserAndUninstallRemovesIt) {
  publish("good");
  testing::writeText(root_ / "index.html", "<p>placeholder</p>\n");
  ASSERT_EQ(::chown(root_.c_str(), uid_, uid_), 0);
  ASSERT_EQ(::chown((root_ / "index.html").c_str(), uid_, uid_), 0);

  http::Response installed = call("POST", installBody());
  EXPECT_EQ(installed.status, 200) << testing::bodyOf(installed);
  EXPECT_EQ(nlohmann::json::parse(testing::bodyOf(installed)).value("message", ""),
            "WordPress installed successfully! Custom Korvel plugins have been installed and activated.");

  // The release, as the account's user, without its links.
  for (const char* rel : {"index.php", "wp-content/index.php", "wp-config-sample.php", "wp-config.php"}) {
    struct stat info {};
    ASSERT_EQ(::lstat((root_ / rel).c_str(), &info), 0) << rel;
    EXPECT_EQ(info.st_uid, uid_) << rel;
    EXPECT_EQ(info.st_mode & 07777, std::string_view(rel) == "wp-config.php" ? 0600U : 0640U) << rel;
  }
  // The site root and what is unpacked into it carry the web server's group, which reads them.
  const gid_t web = ::getgrnam("www-data")->gr_gid;
  struct stat folder {};
  ASSERT_EQ(::stat((root_ / "wp-content").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 02750U);
  EXPECT_EQ(folder.st_gid, web);
  ASSERT_EQ(::stat(root_.c_str(), &folder), 0);
  EXPECT_EQ(folder.st_gid, web);
  EXPECT_EQ(folder.st_mode & 02050, 02050U);
  ASSERT_EQ(::stat((root_ / "wp-content/index.php").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_gid, web);
  EXPECT_TRUE(fs::exists(root_ / "index.html")) << "other files stay";
  for (const char* rel : {"passwd-link", "wp-content/up", "hard-link"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / rel))) << rel;
  }

  // wp-config.php: the values as PHP reads them, eight distinct 64-character salts, and the added
  // lines straight above the marker.
  EXPECT_EQ(phpDefines(),
            fmt::format("{0}_shop|{0}_shopuser|{1}|localhost|64|8|direct|true", user_, kWpInstallDBPassword));
  const std::string config = testing::readText(root_ / "wp-config.php");
  EXPECT_THAT(config, ::testing::HasSubstr(std::string(system::kWPConfigExtraLines) +
                                           "/* That's all, stop editing! Happy publishing. */"));
  EXPECT_THAT(config, ::testing::Not(::testing::HasSubstr("put your unique phrase here")));

  // The database and its user exist, and the user reaches the database with the password.
  EXPECT_EQ(rootSQL(fmt::format("SHOW DATABASES LIKE '{}_shop'", user_)), user_ + "_shop\n");
  auto login =
      mariadb_->loginSQL(user_ + "_shopuser", kWpInstallDBPassword, "SELECT DATABASE(); USE " + user_ + "_shop;");
  EXPECT_TRUE(login) << (login ? "" : login.error().message());
  EXPECT_EQ(testing::countRows(*db_, "SELECT COUNT(*) FROM databases WHERE account_id = 'acc'"), 1);

  const std::string calls = testing::readText(dir_.path() / "bin" / "record" / "calls");
  EXPECT_EQ(calls, fmt::format("core install --url=https://wp.test --title=Shop 'n' more --admin_user=boss "
                               "--admin_email=boss@wp.test --skip-email --prompt=admin_password --path={0}\n"
                               "plugin activate korvel-page-cache --path={0}\n"
                               "plugin activate korvel-spa-plugin --path={0}\n",
                               root_.string()));
  EXPECT_EQ(testing::readText(dir_.path() / "bin" / "record" / "stdin"), std::string(kWpInstallAdminPassword) + "\n");
  for (const char* slug : {"korvel-page-cache", "korvel-spa-plugin"}) {
    struct stat plugin {};
    ASSERT_EQ(::lstat((root_ / "wp-content" / "plugins" / slug).c_str(), &plugin), 0) << slug;
    EXPECT_TRUE(S_ISDIR(plugin.st_mode)) << slug;
    EXPECT_EQ(plugin.st_mode & 07777, 0755U) << slug;
    EXPECT_EQ(plugin.st_uid, uid_) << slug;
  }

  // A second install finds the site and changes nothing.
  http::Response again = call("POST", installBody());
  EXPECT_EQ(again.status, 409);

  http::Response removed = call("DELETE", "");
  EXPECT_EQ(removed.status, 200) << testing::bodyOf(removed);
  EXPECT_TRUE(fs::is_directory(root_));
  EXPECT_TRUE(fs::is_empty(root_));
  EXPECT_EQ(rootSQL(fmt::format("SHOW DATABASES LIKE '{}_shop'", user_)), "");
  EXPECT_EQ(rootSQL(fmt::format("SELECT COUNT(*) FROM mysql.user WHERE user = '{}_shopuser'", user_)), "0\n");
  EXPECT_EQ(testing::countRows(*db_, "SELECT COUNT(*) FROM databases"), 0);
  EXPECT_EQ(testing::countRows(*db_, "SELECT COUNT(*) FROM database_users"), 0);
}

struct WpInstallBadCase {
  const char* what;
  std::string kind;
  bool rightSum;
  std::uint64_t maxBytes;
  int status;
  std::string error;
};

// A user someone made on the server by hand under the account's prefix is no one's to take over:
// the installer neither sets its password nor records it.
TEST_F(WordPressInstallHost, AUserMadeOnTheServerByHandKeepsItsPassword) {
  publish("good");
  const std::string legacy = user_ + "_legacy";
  rootSQL(fmt::format("CREATE USER '{}'@'localhost' IDENTIFIED BY 'set-by-hand-1';", legacy));
  const std::string hashQuery = fmt::format(
      "SELECT JSON_VALUE(Priv, '$.authentication_string') FROM mysql.global_priv WHERE User = '{}';", legacy);
  const std::string before = rootSQL(hashQuery);
  ASSERT_FALSE(before.empty());

  nlohmann::json body = nlohmann::json::parse(installBody());
  body["dbUser"] = "legacy";
  http::Response refused = call("POST", body.dump());
  EXPECT_EQ(refused.status, 409) << testing::bodyOf(refused);
  EXPECT_EQ(nlohmann::json::parse(testing::bodyOf(refused)).value("error", ""), "Database user already exists");
  EXPECT_EQ(rootSQL(hashQuery), before);
  EXPECT_EQ(testing::countRows(*db_, "SELECT COUNT(*) FROM database_users"), 0);
  EXPECT_FALSE(fs::exists(root_ / "wp-config.php"));
  rootSQL(fmt::format("DROP USER '{}'@'localhost';", legacy));
}

TEST_F(WordPressInstallHost, BadDownloadsAndHostileArchivesStopTheInstallInsideTheRoot) {
  const std::vector<WpInstallBadCase> cases = {
      {"checksum mismatch", "good", false, 64 << 20, 502,
       "WordPress download failed: the release archive does not match its published checksum"},
      {"over the size cap", "good", true, 100, 502, "WordPress download failed: "},
      {"an entry climbing out", "dotdot", true, 64 << 20, 500,
       "WordPress setup failed: access denied: path outside home directory"},
      {"an absolute entry", "absolute", true, 64 << 20, 500,
       "WordPress setup failed: access denied: path outside home directory"},
  };
  for (const WpInstallBadCase& c : cases) {
    publish(c.kind, c.rightSum);
    system::WordPressSettings wp = system::wordPressSettings();
    wp.maxArchiveBytes = c.maxBytes;
    system::setWordPressSettings(wp);
    http::Response reply = call("POST", installBody());
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << testing::bodyOf(reply);
    EXPECT_THAT(testing::errorOf(reply), ::testing::StartsWith(c.error)) << c.what;
    EXPECT_FALSE(fs::exists(root_ / "wp-config.php")) << c.what;
    EXPECT_FALSE(fs::exists(home_ / "escaped.txt")) << c.what;
    EXPECT_FALSE(fs::exists(dir_.path() / "homes" / "escaped.txt")) << c.what;
    // Whatever was unpacked before the refusal stays, as for any failure after the database step.
    fs::remove(root_ / "index.php");
  }
  EXPECT_FALSE(fs::exists(fs::path("/tmp/korvel-wp-absolute.txt")));

  // A link the account planted in its site folder is not followed: the release is not written
  // into the folder it points at.
  fs::remove_all(root_);
  for (const fs::path& folder : {root_, home_ / "elsewhere"}) {
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), uid_, uid_), 0);
  }
  fs::create_symlink(home_ / "elsewhere", root_ / "wp-content");
  ASSERT_EQ(::lchown((root_ / "wp-content").c_str(), uid_, uid_), 0);
  publish("good");
  http::Response linked = call("POST", installBody());
  EXPECT_EQ(linked.status, 500) << testing::bodyOf(linked);
  EXPECT_THAT(testing::errorOf(linked), ::testing::HasSubstr("a symbolic link is in the way"));
  EXPECT_TRUE(fs::is_empty(home_ / "elsewhere"));
}

}  // namespace
}  // namespace korvel
