// The databases area and the phpMyAdmin sign-on against a real MariaDB server of the test's own:
// adoption of what was made outside the panel, ownership by the longest prefix, a failed creation
// that must not lose data, the sign-on script under php8.2, and the temporary users' end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "config/paths.h"
#include "database/database_store.h"
#include "database/db.h"
#include "handlers/databases.h"
#include "http/context.h"
#include "support/mariadb_server.h"
#include "support/nginx_server.h"
#include "support/requests.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "support/text_files.h"
#include "system/host_form.h"
#include "system/mariadb.h"
#include "system/nginx.h"
#include "system/phpfpm.h"
#include "system/phpmyadmin.h"
#include "system/process.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// One MariaDB server serves the whole suite, while folder, settings and panel database are new for
// each test. What a test leaves in MariaDB is still there for the next one, so set-up drops the
// usual databases and the tests drop other objects that would get in the way.
class DatabasesOnMariaDB : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = testing::MariaDBServer::Start();
    // A failed start leaves the pointer null, and each test then fails at the first line of SetUp.
    // The released server belongs to this class until TearDownTestSuite deletes it.
    if (started) server_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "MariaDB test server did not start";
    dir_ = testing::TempDir("korvel-dbapi-");
    previousData_ = config::dataDir();
    config::setDataDir((dir_.path() / "data").string());
    previousDev_ = system::devMode();
    system::setDevModeForTesting(false);
    previousPMA_ = system::pmaSettings();
    // A copy of the current settings with two fields changed. The sign-on files go under the
    // test's folder, where the tests look for them by token.
    system::PMASettings pma = previousPMA_;
    pma.signonDir = (dir_.path() / "signon").string();
    pma.poolUser = "korvel-no-such-pool-user";
    system::setPMASettings(pma);
    // Has to come before SetupMariaDBAdmin, which would otherwise run against the host's default
    // server instead of the test's own.
    system::SetMySQLClient({.connectionArgs = server_->clientArgs()});
    auto db = database::DB::New((dir_.path() / "data" / "panel.db").string());
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    ASSERT_TRUE(system::SetupMariaDBAdmin());
    ASSERT_TRUE(db_->exec("INSERT INTO packages (id, name) VALUES ('p', 'p')"));
    // The two names are chosen to overlap: bob_x_shop begins with "bob_" as well as with "bob_x_",
    // so a plain prefix test would give it to both accounts.
    for (const char* name : {"bob", "bob_x"}) addAccount(name);
    // An earlier test may have left these in the shared server.
    root("DROP DATABASE IF EXISTS bob_shop; DROP DATABASE IF EXISTS bob_x_shop; DROP DATABASE IF EXISTS bob_kept;");
  }
  void TearDown() override {
    system::SetMySQLClient({});
    system::setPMASettings(previousPMA_);
    system::setDevModeForTesting(previousDev_);
    // The database is closed while its folder still exists; the folder goes later, together with
    // the fixture.
    db_.reset();
    config::setDataDir(previousData_);
  }

  // The "id-" in front of the name is relied on by call(), which builds the account id in the same
  // way.
  void addAccount(const std::string& name) {
    ASSERT_TRUE(db_->exec("INSERT INTO accounts (id, username, email, domain, package_id) VALUES (?, ?, 'e', ?, 'p')",
                          "id-" + name, name, name + ".test"));
  }
  // Runs SQL as the server's root and returns the output with its line feeds, so a count of none
  // reads "0\n". An error is recorded as a failure and gives an empty text, and the test goes on.
  static std::string root(std::string_view sql) {
    auto out = server_->rootSQL(sql);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : std::string();
  }

  using Route = Result<void> (handlers::DBHandler::*)(http::Context&);
  // One request through the handler as the account's client.
  http::Response call(Route method, const std::string& httpMethod, const std::string& account,
                      const std::string& body = "") {
    return send(method, httpMethod, "client", "id-" + account, body);
  }
  // One request as an administrator who acts as nobody.
  http::Response callAsAdministrator(Route method, const std::string& httpMethod, const std::string& body) {
    return send(method, httpMethod, "superadmin", "", body);
  }
  // Builds a fresh request, context and handler each time, so nothing but the databases carries
  // over from one call to the next.
  http::Response send(Route method, const std::string& httpMethod, const std::string& role,
                      const std::string& accountId, const std::string& body) {
    http::Request request = testing::makeRequest(httpMethod, "/api/databases");
    request.body = http::RequestBody::fromMemory(body);
    request.headers.add("Content-Type", "application/json");
    http::Response response;
    http::Context ctx(request, response, "127.0.0.1");
    ctx.set(http::ctxkey::role, role);
    // For the administrator the key is left unset altogether, which is not the same as setting it
    // to an empty text.
    if (!accountId.empty()) ctx.set(http::ctxkey::accountId, accountId);
    handlers::DBHandler handler(*db_, config::Config{});
    ctx.finish((handler.*method)(ctx));
    return response;
  }
  // Joins the first column of the rows and puts a space after each value, so one row reads
  // "bob_shop " and no rows give an empty text.
  std::string names(const std::string& sql) {
    std::string out;
    auto rows = db_->query(sql);
    EXPECT_TRUE(rows) << sql;
    if (rows) {
      for (const database::Row& r : *rows) out += r.text(0) + " ";
    }
    return out;
  }

  static testing::MariaDBServer* server_;
  testing::TempDir dir_;
  std::string previousData_;
  bool previousDev_ = false;
  system::PMASettings previousPMA_;
  std::unique_ptr<database::DB> db_;
};

testing::MariaDBServer* DatabasesOnMariaDB::server_ = nullptr;

// The databases are made directly in the server, and listing is what brings them into the panel's
// table. bob's list must hold bob_shop alone, as bob_x_shop goes to the longer name. For the same
// reason bob's request for "x_new" fails: it would become bob_x_new, which falls under "bob_x_".
TEST_F(DatabasesOnMariaDB, AdoptsServerObjectsByTheLongestPrefix) {
  using H = handlers::DBHandler;
  root("CREATE DATABASE bob_shop; CREATE DATABASE bob_x_shop;");
  EXPECT_EQ(call(&H::List, "GET", "bob").status, 200);
  EXPECT_EQ(names("SELECT name FROM databases WHERE account_id = 'id-bob' ORDER BY name"), "bob_shop ");
  http::Response x = call(&H::List, "GET", "bob_x");
  EXPECT_EQ(nlohmann::json::parse(testing::bodyOf(x))["databases"][0]["name"], "bob_x_shop");
  // Dropped outside the panel: the row stays.
  root("DROP DATABASE bob_shop;");
  EXPECT_EQ(call(&H::List, "GET", "bob").status, 200);
  EXPECT_EQ(names("SELECT name FROM databases WHERE account_id = 'id-bob'"), "bob_shop ");
  // bob cannot make a name that is bob_x's.
  EXPECT_EQ(call(&H::CreateDatabase, "POST", "bob", R"({"name":"x_new"})").status, 400);
}

// Two failures at different points: the first comes before anything is created, the second after
// the MariaDB database exists but before the panel has its row. The clean-up for the second must
// not be applied to the first, or the table with the 7 would be lost.
TEST_F(DatabasesOnMariaDB, APreExistingDatabaseSurvivesAFailedCreate) {
  using H = handlers::DBHandler;
  root("CREATE DATABASE bob_kept; CREATE TABLE bob_kept.t (v INT); INSERT INTO bob_kept.t VALUES (7);");
  http::Response taken = call(&H::CreateDatabase, "POST", "bob", R"({"name":"kept"})");
  EXPECT_EQ(taken.status, 409) << testing::bodyOf(taken);
  EXPECT_EQ(root("SELECT v FROM bob_kept.t;"), "7\n");

  // An insert that fails after a real creation drops only what this request made.
  ASSERT_TRUE(
      db_->exec("CREATE TRIGGER databases_refuse BEFORE INSERT ON databases BEGIN SELECT RAISE(ABORT, 'no'); END"));
  // The trigger sits in the panel's SQLite database, so MariaDB creates bob_shop and then the
  // insert of its row aborts. The count of 0 below shows that the new database was dropped again.
  http::Response failed = call(&H::CreateDatabase, "POST", "bob", R"({"name":"shop"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(testing::errorOf(failed), "Failed to save database metadata");
  EXPECT_EQ(root("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'bob_shop';"), "0\n");
  EXPECT_EQ(root("SELECT v FROM bob_kept.t;"), "7\n");
}

// A name that already exists in MariaDB gives 409, and the old password must still work
// afterwards, which shows that the account was not altered on the way to the refusal.
TEST_F(DatabasesOnMariaDB, AUserMadeByHandIsNotTakenOver) {
  using H = handlers::DBHandler;
  root("CREATE USER 'bob_hand'@'localhost' IDENTIFIED BY 'hand-made-1';");
  http::Response taken = call(&H::CreateDatabaseUser, "POST", "bob", R"({"username":"hand","password":"0123456789"})");
  EXPECT_EQ(taken.status, 409);
  EXPECT_TRUE(server_->loginSQL("bob_hand", "hand-made-1", "SELECT 1;"));
  http::Response made = call(&H::CreateDatabaseUser, "POST", "bob", R"({"username":"app","password":"0123456789"})");
  EXPECT_EQ(made.status, 201) << testing::bodyOf(made);
  EXPECT_TRUE(server_->loginSQL("bob_app", "0123456789", "SELECT 1;"));
  // Set-up drops databases but not users, and the server outlives this test. Users are separate
  // for each host, so bob_app is dropped for both localhost and 127.0.0.1.
  root(
      "DROP USER IF EXISTS 'bob_hand'@'localhost'; DROP USER IF EXISTS 'bob_app'@'localhost'; "
      "DROP USER IF EXISTS 'bob_app'@'127.0.0.1';");
}

// Runs the sign-on script for one token as the web server would hand it the query parameter.
system::ProcessResult runSignOnScript(const fs::path& script, const fs::path& sessions, const std::string& token) {
  system::Command c;
  c.program = "php8.2";
  // -n keeps the host's php.ini out, and the session path makes the script's session files
  // readable for the test. Token and script path travel as arguments, so a token with odd
  // characters is plain data and never part of the PHP code.
  c.args = {"-n",
            "-d",
            "session.save_path=" + sessions.string(),
            "-r",
            "$_GET = ['token' => $argv[1]]; require $argv[2];",
            token,
            script.string()};
  c.timeout = std::chrono::seconds(30);
  return system::runProcess(c);
}

// Follows one temporary user from creation through a single sign-on to its end, once by expiry and
// once by suspension. The script runs as a separate process each time, so what it remembers
// between runs lies in the files.
TEST_F(DatabasesOnMariaDB, SignOnScriptTemporaryUserAndItsEnd) {
  if (::access("/usr/bin/php8.2", X_OK) != 0) GTEST_SKIP() << "php8.2 is not installed";
  auto user = system::CreateTempDBUser("bob", system::kPMATempUserLifetime);
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_THAT(user->name, ::testing::MatchesRegex("PMA_[A-Z0-9]{16}"));
  // Created after the user on purpose: the login below can use it, so the rights cover the
  // account's databases by name pattern and not by a list taken at creation.
  root("CREATE DATABASE bob_shop;");
  EXPECT_TRUE(server_->loginSQL(user->name, user->password, "USE bob_shop;").has_value());

  auto token = system::CreatePMASignon(user->name, user->password);
  ASSERT_TRUE(token);
  const fs::path script = dir_.path() / "sso.php";
  const fs::path sessions = dir_.path() / "sessions";
  fs::create_directories(sessions);
  { std::ofstream(script) << system::pmaSignonScript((dir_.path() / "signon").string()); }
  const std::string refusal = "This sign-on link is invalid or has expired.";
  // The first use succeeds and removes the token's file, which is why the same token is refused
  // further down.
  system::ProcessResult first = runSignOnScript(script, sessions, *token);
  EXPECT_TRUE(first.ok()) << first.output;
  EXPECT_THAT(first.output, ::testing::Not(::testing::HasSubstr(refusal)));
  EXPECT_FALSE(fs::exists(dir_.path() / "signon" / (*token + ".json")));
  // The session file's name is not known here, so the contents of the whole folder are joined and
  // searched for the database user.
  std::string session;
  for (const auto& entry : fs::directory_iterator(sessions)) session += testing::readText(entry.path());
  EXPECT_THAT(session, ::testing::HasSubstr(user->name));

  EXPECT_THAT(runSignOnScript(script, sessions, *token).output, ::testing::HasSubstr(refusal));
  // A token is 64 lower-case hex digits. The four texts break that in different ways: wrong
  // letters at the right length, 63 digits, "../" with the remaining 61 digits so that the length
  // is again 64, and 65 digits. The third shows that checking the length alone would not do.
  for (const std::string& bad : {std::string(64, 'A'), token->substr(0, 63), "../" + token->substr(3), *token + "0"}) {
    EXPECT_THAT(runSignOnScript(script, sessions, bad).output, ::testing::HasSubstr(refusal)) << bad;
  }
  // An expired file is refused too, and consumed.
  auto expired = system::CreatePMASignon(user->name, user->password);
  ASSERT_TRUE(expired);
  const fs::path expiredFile = dir_.path() / "signon" / (*expired + ".json");
  // Replaces the file of an unused token, so a refusal comes from the time and not from an earlier
  // use. The value 1 is one second after the start of Unix time. The temporary stream is closed
  // before the script runs.
  std::ofstream(expiredFile, std::ios::trunc) << R"({"db_pass":"x","db_user":"y","expires_at":1})";
  EXPECT_THAT(runSignOnScript(script, sessions, *expired).output, ::testing::HasSubstr(refusal));

  // Clean-up after expiry drops the user; a suspension drops the account's users at once.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  database::PMASessionStore store(*db_);
  // The row is what the clean-up goes by: it links the MariaDB user to the account and to its end.
  // One second in the past is enough to make it expired.
  ASSERT_TRUE(store.Insert(user->name, "id-bob", now - 1));
  system::CleanupPhpMyAdminUsers(*db_);
  EXPECT_FALSE(server_->loginSQL(user->name, user->password, "SELECT 1;").has_value());
  EXPECT_EQ(names("SELECT db_user FROM phpmyadmin_sessions"), "");

  auto second = system::CreateTempDBUser("bob", system::kPMATempUserLifetime);
  ASSERT_TRUE(second);
  // This row ends in the future, 28800 seconds being eight hours, so expiry cannot explain why the
  // login stops working below.
  ASSERT_TRUE(store.Insert(second->name, "id-bob", now + 28800));
  EXPECT_TRUE(server_->loginSQL(second->name, second->password, "SELECT 1;").has_value());
  // Dropping goes by account and not by time. Both sides are then checked: the login fails and the
  // row is gone.
  EXPECT_THAT(system::DropAccountPMAUsers(*db_, "id-bob"), ::testing::IsEmpty());
  EXPECT_FALSE(server_->loginSQL(second->name, second->password, "SELECT 1;").has_value());
  EXPECT_EQ(names("SELECT db_user FROM phpmyadmin_sessions"), "");
}

// phpMyAdmin installed after the panel's first start (when the one-time set-up found nothing):
// the sign-on sets its site up before it hands out an address, and puts right a file that no
// longer says what the panel writes. Without phpMyAdmin it says so and makes no database user.
// The host's phpMyAdmin site stood in for by folders of the test: a private nginx whose reload
// does nothing, a PHP-FPM layout under the test folder, phpMyAdmin's own files where the test
// puts them. The previous settings come back when it goes.
struct DatabasesPMAStandIn {
  std::unique_ptr<testing::NginxServer> nginx;
  // These initialisers run when the object is constructed, which is before Make changes a setting,
  // so they hold the values to go back to.
  system::NginxSettings previousNginx = system::nginxSettings();
  system::PHPFPMSettings previousPHP = system::phpFPMSettings();
  fs::path pools;

  DatabasesPMAStandIn() = default;
  DatabasesPMAStandIn(const DatabasesPMAStandIn&) = delete;
  DatabasesPMAStandIn& operator=(const DatabasesPMAStandIn&) = delete;
  // The body runs before the members are destroyed, so the settings stop naming the private nginx
  // before it goes away. Copying is deleted because a second object would put the settings back
  // too early.
  ~DatabasesPMAStandIn() {
    system::setNginxSettings(previousNginx);
    system::setPHPFPMSettings(previousPHP);
  }

  // The object is made first, so if the nginx cannot be created, the early return still destroys
  // it and restores the settings.
  static Result<std::unique_ptr<DatabasesPMAStandIn>> Make(const fs::path& dir) {
    auto standIn = std::make_unique<DatabasesPMAStandIn>();
    standIn->nginx = TRY(testing::NginxServer::Create());
    system::NginxSettings ns = standIn->nginx->settings();
    ns.reloadCommand = {"true"};
    system::setNginxSettings(ns);
    system::PHPFPMSettings php;
    // Host paths are taken below this folder, so /run/php becomes host/run/php in the test's
    // directory.
    php.hostRoot = (dir / "host").string();
    php.host = {"/etc/php/8.2/fpm/pool.d", "/run/php", "php8.2-fpm", "php-fpm8.2"};
    php.testCommand = {"true"};
    php.reloadCommand = {"true"};
    // No PHP-FPM runs here and its reload command does nothing, so waiting for a socket would just
    // lose time.
    php.socketWait = std::chrono::milliseconds::zero();
    system::setPHPFPMSettings(php);
    standIn->pools = dir / "host" / "etc" / "php" / "8.2" / "fpm" / "pool.d";
    fs::create_directories(standIn->pools);
    // These settings are not put back by this struct but by the fixture's TearDown, so it must be
    // used within DatabasesOnMariaDB.
    system::PMASettings pma = system::pmaSettings();
    // The folder is not created here. phpMyAdmin counts as not installed until a test writes an
    // index.php into it.
    pma.phpMyAdminRoot = (dir / "pma").string();
    // Placed in the private nginx's configuration folder, so that its own configuration test reads
    // the site as well.
    pma.nginxConf = standIn->nginx->confDir() + "/phpmyadmin.conf";
    pma.phpMyAdminConfDir = (dir / "pma-conf").string();
    pma.scriptDir = (dir / "pma-script").string();
    pma.stateDir = (dir / "pma-state").string();
    pma.poolUser = "www-data";
    system::setPMASettings(pma);
    return standIn;
  }
};

// The order is the point: start-up without phpMyAdmin, a sign-on that fails, the program
// appearing, and a sign-on that sets the site up within the request. The last step damages the
// pool file to show that later sign-ons check it again.
TEST_F(DatabasesOnMariaDB, SignOnSetsUpAPhpMyAdminInstalledAfterStart) {
  using H = handlers::DBHandler;
  auto standIn = DatabasesPMAStandIn::Make(dir_.path());
  ASSERT_TRUE(standIn) << standIn.error().message();
  const fs::path pools = (*standIn)->pools;
  const system::PMASettings pma = system::pmaSettings();
  ASSERT_TRUE(system::SetupPhpMyAdmin("", "")) << "start-up without phpMyAdmin goes on";

  http::Response missing = call(&H::PhpMyAdminSSO, "POST", "bob", "{}");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(nlohmann::json::parse(testing::bodyOf(missing))["error"],
            "phpMyAdmin is not available: phpMyAdmin is not installed on this server (Debian package phpmyadmin)");
  // The failed request must stop before a database user is made; otherwise a row, and a login
  // behind it, would be left with nobody using it.
  EXPECT_EQ(names("SELECT db_user FROM phpmyadmin_sessions"), "");
  EXPECT_FALSE(fs::exists(pma.nginxConf));

  testing::writeText(dir_.path() / "pma" / "index.php", "<?php\n");
  http::Response opened = call(&H::PhpMyAdminSSO, "POST", "bob", "{}");
  ASSERT_EQ(opened.status, 200) << testing::bodyOf(opened);
  EXPECT_THAT(nlohmann::json::parse(testing::bodyOf(opened))["url"].get<std::string>(),
              ::testing::MatchesRegex("http://[^/]+:8090/sso\\.php\\?token=[0-9a-f]{64}"));
  // The pool file and the nginx site both have to name this socket. If they differed, nginx would
  // pass requests to a place where nothing listens.
  const std::string socket = (dir_.path() / "host" / "run" / "php" / "korvel-phpmyadmin.sock").string();
  const fs::path poolFile = pools / "korvel-phpmyadmin.conf";
  EXPECT_THAT(testing::readText(poolFile), ::testing::HasSubstr("listen = " + socket + "\n"));
  EXPECT_THAT(testing::readText(pma.nginxConf), ::testing::HasSubstr("fastcgi_pass unix:" + socket + ";"));
  // The script must look in the same folder into which the panel writes the sign-on files.
  EXPECT_THAT(testing::readText(dir_.path() / "pma-script" / "sso.php"),
              ::testing::HasSubstr((dir_.path() / "signon").string()));
  EXPECT_TRUE(fs::exists(dir_.path() / "pma-conf" / "korvel-signon.php"));
  auto checked = (*standIn)->nginx->test();
  EXPECT_TRUE(checked) << (checked ? "" : checked.error().message());

  // The altered file is still there, so a check for mere existence would not notice it; the next
  // sign-on has to compare its text.
  testing::writeText(poolFile, "; changed by hand\n");
  ASSERT_EQ(call(&H::PhpMyAdminSSO, "POST", "bob", "{}").status, 200);
  EXPECT_THAT(testing::readText(poolFile), ::testing::HasSubstr("listen = " + socket + "\n"));
}

// An administrator's whole-server sign-on reaches the accounts' databases through a temporary user
// that holds nothing beyond them: an account's view that calls its SQL SECURITY INVOKER function
// runs with that user's rights when the administrator opens it, and must not make a user.
TEST_F(DatabasesOnMariaDB, WholeServerSignOnIsNoMariaDBAdministrator) {
  using H = handlers::DBHandler;
  auto standIn = DatabasesPMAStandIn::Make(dir_.path());
  ASSERT_TRUE(standIn) << standIn.error().message();
  testing::writeText(dir_.path() / "pma" / "index.php", "<?php\n");
  // The first line clears what an aborted run of this test may have left. DELIMITER is a command
  // of the client, needed because the function's body contains semicolons of its own.
  root(
      "DROP DATABASE IF EXISTS bobxshop; DELETE FROM mysql.global_priv WHERE User = 'bob_evil';\n"
      "CREATE DATABASE bob_shop; CREATE TABLE bob_shop.t (v INT);\n"
      "DELIMITER //\n"
      "CREATE FUNCTION bob_shop.f() RETURNS INT SQL SECURITY INVOKER MODIFIES SQL DATA BEGIN\n"
      "  INSERT INTO mysql.global_priv (Host, User, Priv) VALUES ('localhost', 'bob_evil', '{}');\n"
      "  RETURN 1;\n"
      "END//\n"
      "DELIMITER ;\n"
      "CREATE SQL SECURITY INVOKER VIEW bob_shop.v AS SELECT bob_shop.f() AS x;");

  http::Response opened = callAsAdministrator(&H::PhpMyAdminSSO, "POST", "{}");
  ASSERT_EQ(opened.status, 200) << testing::bodyOf(opened);
  const std::string url = nlohmann::json::parse(testing::bodyOf(opened))["url"];
  // Six is the length of "token=", so what remains of the address is the token, which is also the
  // name of the sign-on file.
  const fs::path file = dir_.path() / "signon" / (url.substr(url.find("token=") + 6) + ".json");
  const nlohmann::json signOn = nlohmann::json::parse(testing::readText(file));
  const std::string user = signOn["db_user"];
  const std::string password = signOn["db_pass"];
  EXPECT_NE(user, system::kMariaDBAdminUser);
  // An empty account id marks the whole-server user, and the row is needed for its clean-up later.
  EXPECT_EQ(names("SELECT db_user FROM phpmyadmin_sessions WHERE account_id = ''"), user + " ");
  // Made after the sign-on, with a name the grant on bob_shop would cover if its "_" were a wildcard.
  root("CREATE DATABASE bobxshop; CREATE TABLE bobxshop.t (v INT);");

  auto login = [&](std::string_view sql) { return server_->loginSQL(user, password, sql); };
  // Shows first that the user really can write, so the refusals below are not just those of a
  // login that has no rights at all.
  auto wrote = login("INSERT INTO bob_shop.t VALUES (5); SELECT SUM(v) FROM bob_shop.t;");
  ASSERT_TRUE(wrote) << wrote.error().message();
  EXPECT_EQ(*wrote, "5\n");
  // The UPDATE matches no row, so if it fails, it fails for lack of rights. The last statement
  // opens the view, whose function would insert into the grant table with the rights of whoever
  // selects from it.
  for (const std::string_view refused : {
           "CREATE USER 'bob_evil'@'localhost';",
           "GRANT SELECT ON bob_shop.* TO 'korvel_admin'@'localhost';",
           "INSERT INTO mysql.global_priv (Host, User, Priv) VALUES ('localhost', 'bob_evil', '{}');",
           "UPDATE mysql.global_priv SET Host = Host WHERE 1 = 0;",
           "SELECT COUNT(*) FROM bobxshop.t;",
           "SELECT x FROM bob_shop.v;",
       }) {
    EXPECT_FALSE(login(refused).has_value()) << refused;
  }
  // Asks as root whether any of the statements left the user behind in spite of its error.
  EXPECT_EQ(root("SELECT COUNT(*) FROM mysql.global_priv WHERE User = 'bob_evil';"), "0\n");

  // Its row ends it like any temporary user.
  ASSERT_TRUE(db_->exec("UPDATE phpmyadmin_sessions SET expires_at = 1 WHERE account_id = ''"));
  // With its end set to 1, far in the past, the user is dropped by the same clean-up as an
  // account's temporary user.
  system::CleanupPhpMyAdminUsers(*db_);
  EXPECT_FALSE(login("SELECT 1;").has_value());
  EXPECT_EQ(names("SELECT db_user FROM phpmyadmin_sessions"), "");
  // Set-up does not drop these two, so the test removes them from the shared server.
  root("DROP DATABASE bobxshop; DELETE FROM mysql.global_priv WHERE User = 'bob_evil';");
}

TEST(DatabasesPhpMyAdminSite, NginxAcceptsTheSiteWithAndWithoutTLS) {
  auto nginx = testing::NginxServer::Create();
  ASSERT_TRUE(nginx) << nginx.error().message();
  const fs::path prefix = (*nginx)->prefix();
  // nginx loads certificate and key when it tests a configuration, so a real pair is needed for
  // the TLS case.
  const testing::PemPair pem = testing::makeCertificate({.dnsNames = {"panel.test"}});
  testing::writeText(prefix / "panel.crt", pem.certificate);
  testing::writeText(prefix / "panel.key", pem.privateKey);
  system::PMASettings s;
  s.phpMyAdminRoot = (prefix / "pma").string();
  s.scriptDir = (prefix / "korvel-pma").string();
  const std::string conf = (*nginx)->confDir() + "/phpmyadmin.conf";
  // The flag is the answer expected from pmaConfUsesTLS for the site rendered with this
  // certificate and key; two empty paths ask for a site without TLS.
  struct Case {
    std::string cert, key;
    bool tls;
  };
  const Case cases[] = {{"", "", false}, {(prefix / "panel.crt").string(), (prefix / "panel.key").string(), true}};
  for (const Case& c : cases) {
    auto site = system::renderPMANginxSite(s, "/run/php/korvel-phpmyadmin.sock", c.cert, c.key);
    ASSERT_TRUE(site) << site.error().message();
    // Both cases write the same file, so each nginx test sees one version of the site.
    testing::writeText(conf, *site);
    auto checked = (*nginx)->test();
    EXPECT_TRUE(checked) << (checked ? "" : checked.error().message()) << "\n" << *site;
    // The answer is read from the written file, not from the paths passed to the renderer.
    EXPECT_EQ(system::pmaConfUsesTLS(conf), c.tls);
    EXPECT_THAT(*site, ::testing::HasSubstr("listen 8090"));
  }
  // A path that would break out of its directive is refused before any text is written.
  EXPECT_FALSE(system::renderPMANginxSite(s, "/run/x.sock; include /etc/passwd", "", ""));
  // A space in a path would split the nginx directive into two arguments.
  EXPECT_FALSE(system::renderPMANginxSite(s, "/run/x.sock", "/tmp/a b.crt", "/tmp/k"));
  // A file that does not exist counts as a site without TLS and is not an error.
  EXPECT_FALSE(system::pmaConfUsesTLS((prefix / "missing.conf").string()));
}

}  // namespace
}  // namespace korvel
