// Hosting packages and accounts through the real executable in the development form: the
// package routes, provisioning with its checks and names, the list, suspension, deletion, the
// client's password and own account.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/api_client.h"
#include "support/panel.h"
#include "support/panel_db.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::ApiClient;
using testing::errorOf;
using ::testing::HasSubstr;
using testing::HttpReply;
using testing::jsonOf;
using testing::PanelProcess;
using ::testing::StartsWith;

// The tests drive a freshly started panel over HTTP as its administrator, and where a reply cannot
// show the effect they look behind it: into the panel's database, its data directory and its
// standard output. Within a test the requests build on one another, since accounts made early take
// up names and domains that later steps run into, so the order of the steps is part of what is
// checked. Request bodies come from one helper that fills in this password, and the client logins
// use the same constant.
constexpr const char* kAccountClientPassword = "client-password-1";

// The seeded administrator has no second factor, and with the policy on its login is flagged as
// having to enrol first. Setting the variable to 0 lets a test work with the password alone.
PanelProcess::Options noAdmin2FA() {
  PanelProcess::Options options;
  options.env.emplace_back("TERVANE_REQUIRE_ADMIN_2FA", "0");
  return options;
}

// Ids are not known beforehand, so this reads the list route and returns the id of the first entry
// with that exact name. An unknown name gives an empty string, which the creation route would
// refuse as a missing field.
std::string packageIdNamed(ApiClient& admin, const std::string& name) {
  for (const auto& p : jsonOf(admin.get("/api/admin/packages"))) {
    if (p["name"] == name) return p["id"].get<std::string>();
  }
  return "";
}

nlohmann::json accountBody(const std::string& domain, const std::string& packageId, const std::string& wish = "",
                           const std::string& email = "") {
  std::string site;
  for (char c : domain) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold for bytes outside ASCII.
    if (c != ' ') site.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  nlohmann::json body{{"email", email.empty() ? "owner@" + site : email},
                      {"password", kAccountClientPassword},
                      {"domain", domain},
                      {"packageId", packageId}};
  if (!wish.empty()) body["username"] = wish;
  return body;
}

// The database is opened anew for every count. A failed open gives -1, a value no COUNT(*)
// returns, so a check for 0 rows fails in that case instead of passing by accident.
std::int64_t rows(PanelProcess& panel, std::string_view sql) {
  auto db = testing::openPanelDb(panel);
  return db ? testing::countRows(*db, sql) : -1;
}

TEST(PackagesApiTest, DefaultsListCreateUpdateDelete) {
  PanelProcess panel(noAdmin2FA());
  ApiClient admin = testing::loginAdmin(panel, testing::Reauth::yes);

  nlohmann::json listed = jsonOf(admin.get("/api/admin/packages"));
  ASSERT_EQ(listed.size(), 3U) << listed.dump();
  std::vector<std::string> names;
  for (const auto& p : listed) names.push_back(p["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Starter", "Business", "Enterprise"}));
  EXPECT_EQ(listed[2]["maxDomains"], -1);
  EXPECT_EQ(listed[0]["accountCount"], 0);
  // The price is looked for in the raw text because a parsed double would compare equal to a
  // longer spelling such as 4.9900000000000002. The comma in the pattern shows that the number
  // ends after two decimals.
  EXPECT_THAT(admin.get("/api/admin/packages").body, HasSubstr("\"price\":4.99,"));

  // Creation: a free package comes first in the list; members left out are 0.
  HttpReply created = admin.post("/api/admin/packages", R"({"name":"Free","diskQuotaMB":100})");
  ASSERT_EQ(created.status, 201) << created.body;
  nlohmann::json free = jsonOf(created);
  EXPECT_EQ(free["name"], "Free");
  EXPECT_EQ(free["diskQuotaMB"], 100);
  EXPECT_EQ(free["bandwidthMB"], 0);
  EXPECT_EQ(free["accountCount"], 0);
  EXPECT_EQ(free["createdAt"], free["updatedAt"]);
  EXPECT_EQ(jsonOf(admin.get("/api/admin/packages"))[0]["name"], "Free");

  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  };
  const std::string freeId = free["id"];
  // Creation has one answer for a missing name, an empty name and a member of the wrong type: a
  // price of "cheap" is reported as a missing name although the name "x" is there. An update
  // without a name gets a different text. The last two rows use an id that no package has.
  const Case cases[] = {
      {"POST", "/api/admin/packages", R"({"diskQuotaMB":1})", 400, "Package name is required"},
      {"POST", "/api/admin/packages", R"({"name":""})", 400, "Package name is required"},
      {"POST", "/api/admin/packages", R"({"name":"x","price":"cheap"})", 400, "Package name is required"},
      {"PUT", "/api/admin/packages/" + freeId, R"({"price":1})", 400, "Invalid request body"},
      {"PUT", "/api/admin/packages/nope", R"({"name":"y"})", 404, "Package not found"},
      {"DELETE", "/api/admin/packages/nope", "", 404, "Package not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    HttpReply reply = admin.request(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(errorOf(reply), c.error);
  }
  HttpReply duplicate = admin.post("/api/admin/packages", R"({"name":"Free"})");
  EXPECT_EQ(duplicate.status, 500);
  EXPECT_THAT(errorOf(duplicate), StartsWith("Failed to create package: "));
  EXPECT_EQ(admin.post("/api/admin/packages", R"({"name":"   "})").status, 201) << "blanks are a name";

  // An update writes every member: the ones left out become 0.
  HttpReply updated = admin.put("/api/admin/packages/" + freeId, R"({"name":"Free 2"})");
  EXPECT_EQ(updated.status, 200);
  EXPECT_EQ(jsonOf(updated)["message"], "Package updated successfully");
  for (const auto& p : jsonOf(admin.get("/api/admin/packages"))) {
    if (p["id"] == freeId) {
      EXPECT_EQ(p["name"], "Free 2");
      EXPECT_EQ(p["diskQuotaMB"], 0);
    }
  }

  // A package whose only account is suspended stays.
  auto db = testing::openPanelDb(panel);
  ASSERT_TRUE(db);
  // The row is written straight into the database, which gives a suspended account at once and
  // runs no provisioning steps that would need undoing. The single placeholder takes the package
  // id.
  ASSERT_TRUE(
      db->exec("INSERT INTO accounts (id, username, email, domain, package_id, status) "
               "VALUES ('a1', 'held', 'h@example.test', 'held.example', ?, 'suspended')",
               freeId));
  // The refusal speaks of active accounts, yet a suspended one blocks the deletion too. Once the
  // row is gone the same request succeeds, which shows that the row alone held the package.
  HttpReply refused = admin.request("DELETE", "/api/admin/packages/" + freeId, "");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(errorOf(refused), "Cannot delete package with active accounts");
  ASSERT_TRUE(db->exec("DELETE FROM accounts WHERE id = 'a1'"));
  HttpReply deleted = admin.request("DELETE", "/api/admin/packages/" + freeId, "");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(jsonOf(deleted)["message"], "Package deleted successfully");
}

TEST(AccountsApiTest, CreationChecksNamesAndUndo) {
  PanelProcess panel(noAdmin2FA());
  ApiClient admin = testing::loginAdmin(panel, testing::Reauth::yes);
  const std::string starter = packageIdNamed(admin, "Starter");
  ASSERT_FALSE(starter.empty());

  struct Refusal {
    nlohmann::json body;
    int status;
    std::string error;
  };
  const std::string allRequired = "All fields are required (email, password, domain, packageId)";
  nlohmann::json noPackage = accountBody("a.example", starter);
  noPackage["packageId"] = "";
  nlohmann::json numberWish = accountBody("a.example", starter);
  numberWish["username"] = 7;
  nlohmann::json shortPassword = accountBody("a.example", starter);
  shortPassword["password"] = "elevenbytes";
  // Apart from the empty object, each body has one thing wrong, so each text belongs to one check.
  // An empty packageId counts as missing, and a username that is a number gets the general text
  // although the member may be left out. The password "elevenbytes" has 11 bytes, one below the
  // minimum of 12.
  const Refusal refusals[] = {
      {nlohmann::json::object(), 400, allRequired},
      {noPackage, 400, allRequired},
      {numberWish, 400, allRequired},
      {accountBody("not a domain", starter), 400, "Invalid domain name"},
      {accountBody("a.example", starter, "", "not-an-address"), 400, "Invalid e-mail address"},
      {shortPassword, 400, "Password must be at least 12 characters"},
      {accountBody("a.example", "no-such-package"), 400, "Package not found"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.body.dump());
    HttpReply reply = admin.post("/api/admin/accounts", r.body.dump());
    EXPECT_EQ(reply.status, r.status) << reply.body;
    EXPECT_EQ(errorOf(reply), r.error);
  }
  // No row and no user creation in the output means that the checks run before the first
  // provisioning step. The output keeps growing, so this has to be looked at before the first
  // account is made.
  EXPECT_EQ(rows(panel, "SELECT COUNT(*) FROM accounts"), 0);
  EXPECT_THAT(panel.stdoutText(), ::testing::Not(HasSubstr("[MOCK] Creating Linux user")));

  // Names from wishes and domains; a taken name gets the next free number.
  struct Naming {
    std::string domain, wish, username;
  };
  // The expected names are lower case without punctuation and have at most ten characters before a
  // number is added: "fifth.example" gives "fifthexamp". A leading digit gets a "u" in front
  // within that length, so "123shop.test" gives "u123shopte". A wish with nothing usable, such as
  // "!!!", falls back to the domain. The rows depend on their order: "shoptest" is taken by the
  // first, so the fifth gets "shoptest1" and the sixth "shoptest2".
  const Naming namings[] = {
      {" Shop.TEST ", "", "shoptest"},
      {"second.example", "John.Doe", "johndoe"},
      {"123shop.test", "", "u123shopte"},
      {"rooted.example", "root", "root1"},
      {"third.example", "shoptest", "shoptest1"},
      {"fourth.example", "ShopTest", "shoptest2"},
      {"fifth.example", "!!!", "fifthexamp"},
  };
  for (const Naming& n : namings) {
    SCOPED_TRACE(n.domain + " / " + n.wish);
    HttpReply reply = admin.post("/api/admin/accounts", accountBody(n.domain, starter, n.wish).dump());
    ASSERT_EQ(reply.status, 201) << reply.body;
    nlohmann::json made = jsonOf(reply);
    EXPECT_EQ(made["username"], n.username);
    EXPECT_EQ(made["status"], "active");
    EXPECT_EQ(made["message"], "Account created successfully");
  }
  // The list has the newest account first, so the first one made is at its end. Its domain and
  // address show the cleaned form of " Shop.TEST ", and the quota is the one of the Starter
  // package.
  nlohmann::json first = jsonOf(admin.get("/api/admin/accounts")).back();
  EXPECT_EQ(first["domain"], "shop.test");
  EXPECT_EQ(first["email"], "owner@shop.test");
  EXPECT_EQ(first["packageName"], "Starter");
  EXPECT_EQ(first["diskQuotaMB"], 5120);
  EXPECT_EQ(first["domainCount"], 1);
  EXPECT_EQ(first["ip"], "");
  // Position 1 is directly after the opening bracket, so id is the first member of the first
  // entry. This needs the raw text, since nlohmann::json sorts members by name when it parses.
  EXPECT_EQ(admin.get("/api/admin/accounts").body.find("{\"id\":"), 1U) << "members in list order";
  EXPECT_TRUE(fs::is_directory(panel.dir() / "data" / "home" / "shoptest" / "public_html"));
  EXPECT_THAT(panel.stdoutText(), HasSubstr("[MOCK] Creating Linux user: shoptest\n"));

  // The spelling differs from the stored "shop.test" only in case, so the conflict shows that the
  // domain is normalised before it is compared.
  HttpReply again = admin.post("/api/admin/accounts", accountBody("SHOP.test", starter).dump());
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(errorOf(again), "Domain already exists");
  // A site file without a row counts as well.
  fs::create_directories(panel.dir() / "data" / "nginx");
  // The unnamed stream is closed at the end of the statement, so the file is complete before the
  // next request makes the panel look for it.
  std::ofstream(panel.dir() / "data" / "nginx" / "orphan.example.conf") << "server {}\n";
  EXPECT_EQ(admin.post("/api/admin/accounts", accountBody("orphan.example", starter).dump()).status, 409);

  // A wish equal to the administrator's login passes the name choice and fails the save: every
  // host step is undone, newest first, and no row stays.
  HttpReply clash = admin.post("/api/admin/accounts", accountBody("clash.example", starter, "admin").dump());
  EXPECT_EQ(clash.status, 500);
  EXPECT_THAT(errorOf(clash), StartsWith("Failed to save account: "));
  const std::string out = panel.stdoutText();
  const std::size_t created = out.find("[MOCK] Creating Linux user: admin\n");
  // Both searches begin at the creation line of "admin", so that removal lines printed earlier
  // could not match. The PHP-FPM pool has to go before the Linux user, the reverse of the order in
  // which they were set up.
  const std::size_t poolsGone = out.find("[MOCK] Removing PHP-FPM pool: ", created);
  const std::size_t userGone = out.find("[MOCK] Deleting Linux user: admin\n", created);
  ASSERT_NE(created, std::string::npos);
  EXPECT_NE(poolsGone, std::string::npos);
  EXPECT_LT(poolsGone, userGone);
  EXPECT_EQ(rows(panel, "SELECT COUNT(*) FROM domains WHERE name = 'clash.example'"), 0);
  EXPECT_EQ(rows(panel, "SELECT COUNT(*) FROM accounts WHERE username = 'admin'"), 0);
}

TEST(AccountsApiTest, SuspensionPasswordOwnAccountAndDeletion) {
  PanelProcess panel(noAdmin2FA());
  ApiClient admin = testing::loginAdmin(panel, testing::Reauth::yes);
  const std::string starter = packageIdNamed(admin, "Starter");
  HttpReply made = admin.post("/api/admin/accounts", accountBody("client.example", starter).dump());
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = jsonOf(made)["id"];
  const std::string base = "/api/admin/accounts/" + id;

  ApiClient client(panel.port());
  ASSERT_EQ(client.login("clientexam", kAccountClientPassword).status, 200);
  nlohmann::json mine = jsonOf(client.get("/api/account"));
  EXPECT_EQ(mine["domain"], "client.example");
  EXPECT_EQ(mine["homePath"], "data/home/clientexam");
  EXPECT_EQ(client.get("/api/admin/accounts").status, 403);

  // Suspension ends the client's sessions and keeps it out.
  HttpReply suspended = admin.put(base + "/suspend", "{}");
  EXPECT_EQ(suspended.status, 200);
  EXPECT_EQ(jsonOf(suspended)["message"], "Account suspended");
  // This client still sends the cookie of its earlier login. A 401 "Not logged in" therefore means
  // that the session itself is gone, whereas the new login below reaches the account check and
  // gets 403.
  HttpReply after = client.get("/api/account");
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(errorOf(after), "Not logged in");
  HttpReply relogin = ApiClient(panel.port()).login("clientexam", kAccountClientPassword);
  EXPECT_EQ(relogin.status, 403);
  EXPECT_EQ(errorOf(relogin), "Hosting account is suspended");
  EXPECT_EQ(jsonOf(admin.get("/api/admin/accounts"))[0]["status"], "suspended");

  struct Case {
    std::string method, path, body;
    int status;
    std::string text;
  };
  // The rows run in order on one account. It is already suspended, so the first row gets 404;
  // lifting the suspension works once and gets 404 the second time. For the unknown account a
  // short password gives 400 and a long one 404, so the length is checked before the account is
  // looked up. The last row really changes the password, which the logins after the loop rely on.
  const Case cases[] = {
      {"PUT", base + "/suspend", "{}", 404, "Account not found or already suspended"},
      {"PUT", "/api/admin/accounts/nope/suspend", "{}", 404, "Account not found"},
      {"PUT", base + "/unsuspend", "{}", 200, "Account active"},
      {"PUT", base + "/unsuspend", "{}", 404, "Account not found or already active"},
      {"POST", base + "/change-password", "{}", 400, "Password is required"},
      {"POST", "/api/admin/accounts/nope/change-password", R"({"password":"elevenbytes"})", 400,
       "Password must be at least 12 characters"},
      {"POST", "/api/admin/accounts/nope/change-password", R"({"password":"long-enough-pass"})", 404,
       "Account not found"},
      {"POST", base + "/change-password", R"({"password":"a-new-password-2"})", 200,
       "Client password updated successfully"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    HttpReply reply = admin.request(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    nlohmann::json body = jsonOf(reply);
    EXPECT_EQ(c.status == 200 ? body["message"] : body["error"], c.text);
  }
  EXPECT_EQ(ApiClient(panel.port()).login("clientexam", kAccountClientPassword).status, 401);
  ApiClient renewed(panel.port());
  ASSERT_EQ(renewed.login("clientexam", "a-new-password-2").status, 200);

  // A vhost that cannot be removed is a warning; everything else still goes.
  const fs::path vhost = panel.dir() / "data" / "nginx" / "client.example.conf";
  fs::remove(vhost);
  // A plain file removal fails on a directory that is not empty, and "stuck" makes sure this one
  // is not. The real vhost file had to be removed first, because a directory cannot be created
  // where a regular file stands.
  fs::create_directories(vhost / "stuck");
  HttpReply deleted = admin.request("DELETE", base, "");
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  nlohmann::json answer = jsonOf(deleted);
  EXPECT_EQ(answer["message"], "Account deleted with warnings");
  ASSERT_EQ(answer["warnings"].size(), 1U);
  EXPECT_THAT(answer["warnings"][0].get<std::string>(), StartsWith("remove vhost client.example: "));
  EXPECT_EQ(rows(panel, "SELECT COUNT(*) FROM accounts"), 0);
  EXPECT_EQ(rows(panel, "SELECT COUNT(*) FROM users WHERE role = 'client'"), 0);
  EXPECT_EQ(rows(panel, "SELECT COUNT(*) FROM domains"), 0);
  EXPECT_EQ(rows(panel, "SELECT COUNT(*) FROM database_users"), 0);
  EXPECT_GT(rows(panel, "SELECT COUNT(*) FROM audit_logs WHERE user_id IS NULL AND action = 'LOGIN'"), 0)
      << "the client's audit entries stay without their user";
  // This session was opened with the new password before the deletion and ends with the account.
  EXPECT_EQ(renewed.get("/api/account").status, 401);
  HttpReply gone = admin.request("DELETE", base, "");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(errorOf(gone), "Account not found");

  // A clean deletion.
  HttpReply second = admin.post("/api/admin/accounts", accountBody("clean.example", starter).dump());
  ASSERT_EQ(second.status, 201);
  HttpReply clean = admin.request("DELETE", "/api/admin/accounts/" + jsonOf(second)["id"].get<std::string>(), "");
  // The whole object is compared, so a deletion without trouble must not carry a warnings member
  // at all, not even an empty one.
  EXPECT_EQ(jsonOf(clean), nlohmann::json({{"message", "Account terminated and all data deleted"}}));
}

TEST(AccountsApiTest, UsageIsMeasuredOnRequest) {
  PanelProcess panel(noAdmin2FA());
  ApiClient admin = testing::loginAdmin(panel, testing::Reauth::yes);
  HttpReply made =
      admin.post("/api/admin/accounts", accountBody("usage.example", packageIdNamed(admin, "Starter")).dump());
  ASSERT_EQ(made.status, 201) << made.body;
  const fs::path home = panel.dir() / "data" / "home" / "usageexamp";
  // The file is one byte larger than 3 MiB, and 3 is expected below, so a started megabyte is not
  // rounded up.
  std::ofstream(home / "public_html" / "big.bin") << std::string(3 * 1048576 + 1, 'x');

  // This must come before the request with "true": the stored figure is still 0 only because
  // nothing has been measured yet.
  EXPECT_EQ(jsonOf(admin.get("/api/admin/accounts?refresh=1"))[0]["diskUsedMB"], 0) << "only \"true\" refreshes";
  EXPECT_EQ(jsonOf(admin.get("/api/admin/accounts?refresh=true"))[0]["diskUsedMB"], 3);
  std::ofstream(home / "public_html" / "more.bin") << std::string(2 * 1048576, 'y');
  HttpReply recounted = admin.post("/api/admin/accounts/recalculate-usage");
  EXPECT_EQ(recounted.status, 200);
  // The two files add up to 5 MiB and one byte, again reported without the rest. The recalculation
  // answers with the account list itself, so no second request is needed to see the new figure.
  EXPECT_EQ(jsonOf(recounted)[0]["diskUsedMB"], 5);
  EXPECT_EQ(jsonOf(recounted)[0]["bandwidthUsedMB"], 0);
}

}  // namespace
}  // namespace korvel
