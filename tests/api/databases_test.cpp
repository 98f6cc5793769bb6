// Databases, database users and the phpMyAdmin sign-on through the real executable in the
// development form: the scope rules, names and passwords, every answer text, and the sign-on file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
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

// Both client users are given this password, though the tests log in only as alice; bob is there
// as the other account.
constexpr const char* kDatabasesClientPassword = "databases-client-pass";

// Each test starts with its own panel process, two active accounts, a session for alice and one
// for the administrator. The open database handle lets a test plant rows the routes would not
// create and count what they leave behind. The process is declared first, so the handle and the
// sessions are gone before it is destroyed.
class DatabasesApiTest : public ::testing::Test {
 protected:
  // The accounts are written first, because the database users and the logins refer to them, and
  // alice's login needs her user row in place.
  void SetUp() override {
    PanelProcess::Options options;
    options.env.emplace_back("TERVANE_REQUIRE_ADMIN_2FA", "0");
    panel_ = std::make_unique<PanelProcess>(options);
    db_ = testing::openPanelDb(*panel_);
    ASSERT_TRUE(db_);
    testing::addAccount(*db_, "alice", "active");
    testing::addAccount(*db_, "bob", "active");
    // Each account's own MariaDB user, as provisioning records it.
    for (const char* account : {"alice", "bob"}) {
      // These users carry the bare account name without the prefix, so alice's list holds one user
      // before a test adds any.
      ASSERT_TRUE(db_->exec("INSERT INTO database_users (id, account_id, username) VALUES (?, ?, ?)",
                            std::string("du-") + account, account, account));
    }
    // The password is hashed once and the hash shared by both users.
    const std::string hash = auth::HashPassword(kDatabasesClientPassword).value();
    testing::addUser(*db_, "u-alice", "alice", "client", hash, "alice");
    testing::addUser(*db_, "u-bob", "bob", "client", hash, "bob");
    alice_ = std::make_unique<ApiClient>(panel_->port());
    ASSERT_EQ(alice_->login("alice", kDatabasesClientPassword).status, 200);
    admin_ = std::make_unique<ApiClient>(testing::loginAdmin(*panel_));
  }

  // A status other than 200 is recorded without stopping, and the body is still parsed and
  // returned to the caller.
  nlohmann::json list(ApiClient& who, const std::string& path) {
    HttpReply reply = who.get(path);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return jsonOf(reply);
  }

  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<database::DB> db_;
  std::unique_ptr<ApiClient> alice_;
  std::unique_ptr<ApiClient> admin_;
};

// An empty error means that only the status is compared, which is how the cases that should
// succeed are written.
struct DatabasesApiCase {
  std::string method;
  std::string path;
  std::string body;
  int status;
  std::string error;
};

// The cases run in order against one panel, so a case that succeeds changes what the later ones
// meet. A mismatch is recorded and the loop goes on, with the trace naming the case.
void runDatabasesCases(ApiClient& who, const std::vector<DatabasesApiCase>& cases) {
  for (const DatabasesApiCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.substr(0, 80));
    HttpReply reply = who.request(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(reply), c.error);
    }
  }
}

// One database and one user go through their whole life here, and later steps use the id and the
// names that earlier ones produced.
TEST_F(DatabasesApiTest, ClientCreatesListsRenamesAndDeletes) {
  HttpReply made = alice_->post("/api/databases", R"({"name":" shop "})");
  ASSERT_EQ(made.status, 201) << made.body;
  // The spaces around the name are trimmed and the account's prefix is put in front, so " shop "
  // becomes alice_shop.
  EXPECT_EQ(jsonOf(made)["name"], "alice_shop");
  const std::string id = jsonOf(made)["id"];
  // The development form prints its SQL to standard output, which is where the tests look for the
  // statements.
  EXPECT_THAT(panel_->stdoutText(), ::testing::HasSubstr("[MOCK SQL] CREATE DATABASE IF NOT EXISTS `alice_shop`"));

  HttpReply user = alice_->post("/api/databases/users", R"({"username":"app","password":"0123456789"})");
  ASSERT_EQ(user.status, 201) << user.body;
  EXPECT_EQ(jsonOf(user)["username"], "alice_app");
  // The password never reaches the log, even masked SQL shows no value.
  EXPECT_THAT(panel_->stdoutText(), ::testing::Not(::testing::HasSubstr("0123456789")));

  nlohmann::json listed = list(*alice_, "/api/databases");
  EXPECT_EQ(listed["prefix"], "alice_");
  EXPECT_EQ(listed["databases"], nlohmann::json::array({{{"id", id}, {"name", "alice_shop"}}}));
  // The account's own user from the setup comes first, then the new one.
  EXPECT_EQ(listed["users"], nlohmann::json::array({{{"id", "du-alice"}, {"username", "alice"}},
                                                    {{"id", jsonOf(user)["id"]}, {"username", "alice_app"}}}));
  // Bob's list stays empty, so the new database is visible only in alice's scope.
  EXPECT_EQ(list(*admin_, "/api/admin/databases?accountId=bob")["databases"], nlohmann::json::array());

  // A name that already has the prefix is not prefixed again. It therefore equals the current
  // name, and the answer is a success that changes nothing, not a conflict.
  HttpReply same = alice_->post("/api/databases/" + id + "/rename", R"({"newName":"alice_shop"})");
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(jsonOf(same), (nlohmann::json{{"id", id}, {"name", "alice_shop"}, {"message", "Database name unchanged"}}));
  // The path takes the name as well as the id, and the reply's id repeats whatever the path held,
  // here alice_shop. The new name gets the prefix: store becomes alice_store.
  HttpReply renamed = alice_->post("/api/databases/alice_shop/rename", R"({"newName":"store"})");
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(
      jsonOf(renamed),
      (nlohmann::json{{"id", "alice_shop"}, {"name", "alice_store"}, {"message", "Database renamed successfully"}}));

  HttpReply pw = alice_->post("/api/databases/users/alice_app/change-password", R"({"password":"abcdefghij"})");
  EXPECT_EQ(pw.status, 200) << pw.body;
  EXPECT_EQ(jsonOf(pw)["message"], "Database user password updated successfully");
  // Users can be addressed by name too, as the password change above also does.
  HttpReply dropUser = alice_->request("DELETE", "/api/databases/users/alice_app", "");
  EXPECT_EQ(dropUser.status, 200) << dropUser.body;
  EXPECT_EQ(jsonOf(dropUser)["message"], "Database user deleted successfully");
  // The id still finds the database after the rename, though its name is now alice_store.
  HttpReply dropDb = alice_->request("DELETE", "/api/databases/" + id, "");
  EXPECT_EQ(dropDb.status, 200) << dropDb.body;
  EXPECT_EQ(jsonOf(dropDb)["message"], "Database deleted successfully");
  // The count covers the whole table, so neither the old name nor the new one may leave a row
  // behind.
  EXPECT_EQ(testing::countRows(*db_, "SELECT COUNT(*) FROM databases"), 0);
}

// The planted rows and the first database set up the conflicts and failed lookups; the table of
// cases then tries each rule, with values on both sides of the length limits.
TEST_F(DatabasesApiTest, NamesPasswordsAndLookupsAreChecked) {
  // The prefixed name is kept as given, so both alice_shop and shop collide with it in the first
  // two cases.
  ASSERT_EQ(alice_->post("/api/databases", R"({"name":"alice_shop"})").status, 201);
  // Bob's database exists, but alice gets the same not found answer for it as for a name that does
  // not, by id and by name.
  ASSERT_TRUE(db_->exec("INSERT INTO databases (id, account_id, name) VALUES ('bdb', 'bob', 'bob_data')"));
  // This row places root under alice's own account. It must still be answered as not found, so
  // owning the row is not enough to drop that user or change its password.
  ASSERT_TRUE(db_->exec("INSERT INTO database_users (id, account_id, username) VALUES ('root-row', 'alice', 'root')"));
  // The limits count the six characters of alice_. A database name of 59 letters makes 65 and is
  // refused, and 58 makes 64 and passes.
  const std::string dbRule = "use letters, digits and underscore only (max 64 characters including the alice_ prefix)";
  // For users the same sum gives 27 + 6 = 33, which is refused, and 26 + 6 = 32, which passes.
  const std::string userRule =
      "use letters, digits and underscore only (max 32 characters including the alice_ prefix)";
  // Nine characters are refused with this text, while an empty password is reported as missing
  // instead.
  const std::string short9 = "Database password must be at least 10 characters";
  // This text also answers a password of 513 characters, not only one holding a line feed or a
  // carriage return.
  const std::string bad = "Database password contains unsupported characters";
  // Building the body through the JSON library escapes line breaks and quotes, so the odd values
  // arrive as valid JSON and meet the name and password rules, not a parse error.
  auto userBody = [](const std::string& name, const std::string& password) {
    return nlohmann::json{{"username", name}, {"password", password}}.dump();
  };
  auto dbBody = [](const std::string& name) { return nlohmann::json{{"name", name}}.dump(); };
  // The order matters, since the conflicts need the database made above. A bare prefix leaves no
  // name and is refused like a blank one. The name with a zero byte is given its length, because
  // the literal would otherwise end at that byte. A body that is not JSON gets the same answer as
  // an empty object. Alice's own user has no prefix but is found, so her bad passwords get 400 and
  // not 404.
  runDatabasesCases(
      *alice_, {
                   {"POST", "/api/databases", dbBody("alice_shop"), 409, "Database already exists"},
                   {"POST", "/api/databases", dbBody("shop"), 409, "Database already exists"},
                   {"POST", "/api/databases", dbBody("alice_"), 400, dbRule},
                   {"POST", "/api/databases", dbBody("   "), 400, dbRule},
                   {"POST", "/api/databases", dbBody(" "), 400, dbRule},
                   {"POST", "/api/databases", dbBody(std::string(65 - 6, 'a')), 400, dbRule},
                   {"POST", "/api/databases", dbBody(std::string(64 - 6, 'a')), 201, ""},
                   {"POST", "/api/databases", dbBody("x'y"), 400, dbRule},
                   {"POST", "/api/databases", dbBody("x`y"), 400, dbRule},
                   {"POST", "/api/databases", dbBody("x%"), 400, dbRule},
                   {"POST", "/api/databases", dbBody(std::string("x\0y", 3)), 400, dbRule},
                   {"POST", "/api/databases", dbBody("x\ny"), 400, dbRule},
                   {"POST", "/api/databases", "{}", 400, "Database name is required"},
                   {"POST", "/api/databases", "not json", 400, "Database name is required"},
                   {"POST", "/api/databases/users", userBody(std::string(33 - 6, 'u'), "0123456789"), 400, userRule},
                   {"POST", "/api/databases/users", userBody(std::string(32 - 6, 'u'), "0123456789"), 201, ""},
                   {"POST", "/api/databases/users", userBody("u2", "012345678"), 400, short9},
                   {"POST", "/api/databases/users", userBody("u2", std::string(513, 'p')), 400, bad},
                   {"POST", "/api/databases/users", userBody("u2", "01234\n6789"), 400, bad},
                   {"POST", "/api/databases/users", userBody("u2", "01234\r6789"), 400, bad},
                   {"POST", "/api/databases/users", userBody("u2", ""), 400, "Username and password are required"},
                   {"POST", "/api/databases/users", userBody("u'2", "0123456789"), 400, userRule},
                   {"DELETE", "/api/databases/bdb", "", 404, "Database not found"},
                   {"DELETE", "/api/databases/bob_data", "", 404, "Database not found"},
                   {"POST", "/api/databases/bob_data/rename", R"({"newName":"x"})", 404, "Database not found"},
                   {"POST", "/api/databases/alice_shop/rename", "{}", 400, "New database name is required"},
                   {"DELETE", "/api/databases/users/root", "", 404, "database user not found"},
                   {"DELETE", "/api/databases/users/root-row", "", 404, "database user not found"},
                   {"POST", "/api/databases/users/root/change-password", R"({"password":"0123456789"})", 404,
                    "database user not found"},
                   {"POST", "/api/databases/users/alice/change-password", R"({"password":"short"})", 400, short9},
                   {"POST", "/api/databases/users/alice/change-password", R"({})", 400, "Password is required"},
               });
  // Nothing refused reached the server as SQL.
  EXPECT_THAT(panel_->stdoutText(), ::testing::Not(::testing::HasSubstr("x`y")));
}

// The administrator can work on the whole server or on one account. The test compares what each
// scope lists, which changes it permits and whose prefix it applies.
TEST_F(DatabasesApiTest, AdministratorScopes) {
  ASSERT_TRUE(db_->exec("INSERT INTO databases (id, account_id, name) VALUES ('adb', 'alice', 'alice_one')"));
  ASSERT_TRUE(db_->exec("INSERT INTO databases (id, account_id, name) VALUES ('bdb', 'bob', 'bob_two')"));
  // The value admin selects the whole server, as does leaving the account out: both show the
  // databases of both accounts, and no single prefix applies.
  nlohmann::json all = list(*admin_, "/api/admin/databases?accountId=admin");
  EXPECT_EQ(all["prefix"], "");
  EXPECT_EQ(all["databases"].size(), 2U);
  EXPECT_EQ(list(*admin_, "/api/admin/databases")["databases"].size(), 2U);
  // Naming an account narrows the scope and brings back that account's prefix.
  EXPECT_EQ(list(*admin_, "/api/admin/databases?accountId=bob")["prefix"], "bob_");
  // Creating needs an account to own the result, so the whole-server scope is refused there
  // although it may list and rename. An unknown account gets 403 when listing but 400 when
  // creating. The renames run in order: bdb keeps the name bob_two, and only then does bob_two
  // become bob_three. With bob selected, alice's database is not found.
  runDatabasesCases(
      *admin_,
      {
          {"GET", "/api/admin/databases?accountId=nobody", "", 403, "selected account not found"},
          {"POST", "/api/admin/databases?accountId=admin", R"({"name":"x"})", 400, "Select a hosting account first"},
          {"POST", "/api/admin/databases", R"({"name":"x"})", 400, "Select a hosting account first"},
          {"POST", "/api/admin/databases/users", R"({"username":"x","password":"0123456789"})", 400,
           "Select a hosting account first"},
          {"POST", "/api/admin/databases?accountId=nobody", R"({"name":"x"})", 400, "Select a hosting account first"},
          // The whole-server scope renames with the owner's prefix.
          {"POST", "/api/admin/databases/bob_two/rename", R"({"newName":"bob_"})", 400,
           "use letters, digits and underscore only (max 64 characters including the bob_ prefix)"},
          {"POST", "/api/admin/databases/bdb/rename", R"({"newName":"bob_two"})", 200, ""},
          {"POST", "/api/admin/databases/bob_two/rename", R"({"newName":"three"})", 200, ""},
          {"POST", "/api/admin/databases/alice_one/rename?accountId=bob", R"({"newName":"x"})", 404,
           "Database not found"},
      });
  // The new name three was stored with bob's prefix although the request named no account.
  EXPECT_EQ(testing::countRows(*db_, "SELECT COUNT(*) FROM databases WHERE name = 'bob_three'"), 1);
  // A second database of bob's is needed to collide with bob_three.
  ASSERT_TRUE(db_->exec("INSERT INTO databases (id, account_id, name) VALUES ('bdb2', 'bob', 'bob_four')"));
  EXPECT_EQ(admin_->post("/api/admin/databases/bob_four/rename", R"({"newName":"three"})").status, 409);
  // The refused rename changed nothing, so the same request can be sent again to compare the text.
  EXPECT_EQ(errorOf(admin_->post("/api/admin/databases/bob_four/rename", R"({"newName":"three"})")),
            "A database with this name already exists");

  // The account named only in the body.
  HttpReply made = admin_->post("/api/admin/databases", R"({"accountId":"bob","name":"shop"})");
  EXPECT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(jsonOf(made)["name"], "bob_shop");
  // The row must belong to bob as well, since a right name alone would not show which account was
  // charged with it.
  EXPECT_EQ(testing::countRows(*db_, "SELECT COUNT(*) FROM databases WHERE name = 'bob_shop' AND account_id = 'bob'"),
            1);

  // A client never reaches the administrators' routes.
  HttpReply refused = alice_->get("/api/admin/databases?accountId=bob");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(errorOf(refused), "Insufficient permissions");
}

// In the other tests the recent login is enough for the deletions. Here the elevation is ended by
// hand while the session itself stays valid.
TEST_F(DatabasesApiTest, SensitiveRoutesNeedFreshAuthentication) {
  ASSERT_EQ(alice_->post("/api/databases", R"({"name":"shop"})").status, 201);
  // There is no condition, so the administrator's session loses its elevation too; only alice's is
  // used afterwards.
  ASSERT_TRUE(db_->exec("UPDATE sessions SET elevated_until = '2000-01-01 00:00:00'"));
  // The last case succeeds with the same session, which shows that creating a database needs only
  // a login and that the refusals before it are not those of an expired session.
  runDatabasesCases(*alice_, {
                                 {"DELETE", "/api/databases/alice_shop", "", 403, "reauth_required"},
                                 {"DELETE", "/api/databases/users/alice", "", 403, "reauth_required"},
                                 {"POST", "/api/databases/users/alice/change-password", R"({"password":"0123456789"})",
                                  403, "reauth_required"},
                                 {"POST", "/api/databases", R"({"name":"other"})", 201, ""},
                             });
  // The refused deletion must leave the row in place.
  EXPECT_EQ(testing::countRows(*db_, "SELECT COUNT(*) FROM databases WHERE name = 'alice_shop'"), 1);
}

// Reads the whole file unchanged. A file that cannot be opened gives an empty text, and parsing
// that as JSON throws and fails the test.
std::string databasesFileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each sign-on leaves a file named after its token and a row in the database. The test follows
// both for the whole server, for a named account and for a client, then checks that suspension and
// deletion clear the rows.
TEST_F(DatabasesApiTest, PhpMyAdminSignOn) {
  const std::filesystem::path dir = panel_->dataDir() / "pma-signon";
  // Takes everything after "token=", which is six characters long, so it relies on the token being
  // the last parameter of the address.
  auto tokenOf = [](const HttpReply& reply) {
    const std::string url = jsonOf(reply)["url"];
    return url.substr(url.find("token=") + 6);
  };

  // The administrator for the whole server: a temporary user of its own with a row to end it,
  // never the panel's own MariaDB administrator.
  HttpReply adminSso = admin_->post("/api/databases/phpmyadmin/sso", "{}");
  ASSERT_EQ(adminSso.status, 200) << adminSso.body;
  const std::string url = jsonOf(adminSso)["url"];
  EXPECT_THAT(url, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:8090/sso\\.php\\?token=[0-9a-f]{64}"));
  const std::filesystem::path file = dir / (tokenOf(adminSso) + ".json");
  const nlohmann::json content = nlohmann::json::parse(databasesFileText(file));
  // The name is the fixed prefix and sixteen capitals or digits, so it cannot match the panel's
  // own administrator.
  EXPECT_THAT(content["db_user"].get<std::string>(), ::testing::MatchesRegex("PMA_[A-Z0-9]{16}"));
  EXPECT_NE(content["db_user"], "korvel_admin");
  // The raw text is read again because the parsed object keeps its members sorted by name and
  // would hide their order in the file.
  const std::string text = databasesFileText(file);
  EXPECT_TRUE(text.starts_with("{\"db_pass\":\"")) << "member order";
  EXPECT_EQ(text.back(), '}');
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type and keeps the permission bits, including the special ones. Only
  // the owner may read the file, which holds a password, and the directory below is closed to
  // others as well.
  EXPECT_EQ(info.st_mode & 07777, 0600U);
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700U);
  // The clock is read after the request, so the comparisons with it allow five seconds either way.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The file is good for two minutes, far less than the row of an account's temporary user, which
  // lasts 28800 seconds.
  EXPECT_NEAR(content["expires_at"].get<std::int64_t>(), now + 120, 5);
  const std::string serverRows = "SELECT COUNT(*) FROM phpmyadmin_sessions WHERE account_id = ''";
  EXPECT_EQ(testing::countRows(*db_, serverRows), 1);
  // The row must name the same user as the file, or ending the row would not end the user that was
  // handed out.
  EXPECT_EQ(testing::countRows(*db_, "SELECT COUNT(*) FROM phpmyadmin_sessions WHERE db_user = '" +
                                         content["db_user"].get<std::string>() + "' AND account_id = ''"),
            1);
  // Naming admin is the whole-server scope again, and this sign-on adds the second of the rows
  // counted below.
  EXPECT_EQ(
      jsonOf(admin_->post("/api/databases/phpmyadmin/sso", R"({"accountId":"admin"})"))["url"].get<std::string>().find(
          "http://"),
      0U);

  // For an account: a temporary user and a row 8 hours ahead.
  HttpReply forBob = admin_->post("/api/databases/phpmyadmin/sso", R"({"accountId":"bob"})");
  ASSERT_EQ(forBob.status, 200) << forBob.body;
  EXPECT_THAT(jsonOf(forBob)["url"].get<std::string>(), ::testing::StartsWith("http://127.0.0.1:8090/sso.php?token="));
  const nlohmann::json bobFile = nlohmann::json::parse(databasesFileText(dir / (tokenOf(forBob) + ".json")));
  EXPECT_THAT(bobFile["db_user"].get<std::string>(), ::testing::MatchesRegex("PMA_[A-Z0-9]{16}"));
  // Still two, from the two whole-server sign-ons: bob's went under his own account.
  EXPECT_EQ(testing::countRows(*db_, serverRows), 2);
  auto row = db_->queryRow(
      "SELECT db_user, db_pass, CAST(expires_at AS INTEGER) AS e FROM phpmyadmin_sessions WHERE account_id = 'bob'");
  // The first test is for the query having worked and the second for a row having been found.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->text("db_user"), bobFile["db_user"]);
  EXPECT_EQ((*row)->text("db_pass"), "");
  EXPECT_NEAR((*row)->int64("e"), now + 28800, 5);
  // The password is taken from the file, so this looks for the real value in the output.
  EXPECT_THAT(panel_->stdoutText(), ::testing::Not(::testing::HasSubstr(bobFile["db_pass"].get<std::string>())));

  // An unknown account is answered with 404 here, unlike the 403 and 400 of the database routes.
  HttpReply nobody = admin_->post("/api/databases/phpmyadmin/sso", R"({"accountId":"nobody"})");
  EXPECT_EQ(nobody.status, 404);
  EXPECT_EQ(errorOf(nobody), "Hosting account not found");

  // A client's body cannot choose another account.
  HttpReply client = alice_->post("/api/databases/phpmyadmin/sso", R"({"accountId":"bob"})");
  ASSERT_EQ(client.status, 200) << client.body;
  // The row is counted under alice although her body named bob.
  EXPECT_EQ(testing::countRows(*db_, "SELECT COUNT(*) FROM phpmyadmin_sessions WHERE account_id = 'alice'"), 1);

  // Suspension and deletion end the account's temporary users at once.
  EXPECT_EQ(admin_->put("/api/admin/accounts/alice/suspend", "{}").status, 200);
  // The count was one just before the suspension, so the drop to zero is its doing.
  EXPECT_EQ(testing::countRows(*db_, "SELECT COUNT(*) FROM phpmyadmin_sessions WHERE account_id = 'alice'"), 0);
  EXPECT_EQ(admin_->request("DELETE", "/api/admin/accounts/bob", "").status, 200);
  // The condition leaves out the whole-server rows, which belong to no account and are not part of
  // this check.
  EXPECT_EQ(testing::countRows(*db_, "SELECT COUNT(*) FROM phpmyadmin_sessions WHERE account_id <> ''"), 0);
}

}  // namespace
}  // namespace korvel
