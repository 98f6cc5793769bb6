// Domains through the real executable in the development form: adding with its refusals and
// limits, the listings, renames, deletions and the served sub-folder, each checked against what it
// leaves in the database and under data/ (folders and site files).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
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

// Each test drives a live panel as administrator or as alpha's owner, then compares the HTTP
// answer with the domain row, the folder in the account's home and the web server site file, which
// have to change together. Refused requests are checked for leaving those three as they were. Some
// tests edit the database or the disk directly to create states the requests alone would not
// produce, such as a stale certificate status or a document root outside the home. The fixture
// builds a new panel per test, so such edits do not carry over.
constexpr const char* kDomainsClientPassword = "client-password-1";

// Two accounts: alpha.example on Starter (one domain, five subdomains) and beta.example on
// Business; an administrator with fresh authentication and alpha's client.
class DomainsApi : public ::testing::Test {
 protected:
  void SetUp() override {
    PanelProcess::Options options;
    options.env.emplace_back("TERVANE_REQUIRE_ADMIN_2FA", "0");
    // A small list in the public suffix list's format: a rule, a wildcard with its exception and
    // a private-section name.
    const fs::path suffixes = suffixDir_.path() / "public_suffix_list.dat";
    // The file must be written before the panel starts, because its path is handed over in the
    // process environment.
    testing::writeText(suffixes, "uk\nco.uk\n*.ck\n!www.ck\n// private\ngithub.io\n");
    options.env.emplace_back("TERVANE_PUBLIC_SUFFIX_FILE", suffixes.string());
    panel_ = std::make_unique<PanelProcess>(options);
    admin_ = std::make_unique<ApiClient>(testing::loginAdmin(*panel_, testing::Reauth::yes));
    std::map<std::string, std::string> packages;
    // Package ids are looked up by name, as the accounts below need the id while the tests think
    // in Starter and Business.
    for (const auto& p : jsonOf(admin_->get("/api/admin/packages"))) packages[p["name"]] = p["id"];
    // The first element is spelled as std::pair so that the type of the list can be deduced; the
    // second then converts to it.
    for (const auto& [domain, package] : {std::pair{"alpha.example", "Starter"}, {"beta.example", "Business"}}) {
      HttpReply made = admin_->post("/api/admin/accounts", nlohmann::json{{"email", std::string("owner@") + domain},
                                                                          {"password", kDomainsClientPassword},
                                                                          {"domain", domain},
                                                                          {"packageId", packages[package]}}
                                                               .dump());
      ASSERT_EQ(made.status, 201) << made.body;
    }
    db_ = testing::openPanelDb(*panel_);
    ASSERT_TRUE(db_);
    client_ = std::make_unique<ApiClient>(panel_->port());
    // The login name is the domain without its dot, cut to ten characters, hence alphaexamp here
    // and betaexampl in the tests.
    ASSERT_EQ(client_->login("alphaexamp", kDomainsClientPassword).status, 200);
  }

  std::string value(const std::string& sql, const std::string& column = "v") {
    auto row = db_->queryRow(sql);
    return row && *row ? (*row)->text(column) : std::string("<none>");
  }
  std::string domainId(const std::string& name) {
    return value("SELECT id AS v FROM domains WHERE name = '" + name + "'");
  }
  std::string accountId(const std::string& username) {
    return value("SELECT id AS v FROM accounts WHERE username = '" + username + "'");
  }
  std::int64_t count(const std::string& sql) { return testing::countRows(*db_, sql); }
  fs::path home(const std::string& user) const { return panel_->dir() / "data" / "home" / user; }
  fs::path siteFile(const std::string& name) const { return panel_->dir() / "data" / "nginx" / (name + ".conf"); }
  // The prefix picks the route: "/api" for a client, whose session decides the account, and
  // "/api/admin" for the administrator, whose body must name an accountId.
  HttpReply addAs(ApiClient& who, const std::string& prefix, const nlohmann::json& body) {
    return who.post(prefix + "/domains", body.dump());
  }

  // Declared before panel_ so that it is destroyed after it; the suffix file stays on disk as long
  // as the panel object lives.
  testing::TempDir suffixDir_{"domains-psl"};
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<ApiClient> admin_;
  std::unique_ptr<ApiClient> client_;
  std::unique_ptr<database::DB> db_;
};

struct DomainsAddCase {
  const char* what;
  // Selects both the session and the route in the adding tests. The rename table fills it in, but
  // its loop posts as administrator throughout.
  bool asAdmin;
  // Kept as raw text and not as a JSON value, so that a case can send a body that does not parse.
  std::string body;
  int status;
  std::string error;
};

TEST_F(DomainsApi, AddRefusesBadInputLimitsAndOtherAccountsNames) {
  // beta owns a name deep under gamma.example, and a leftover site file has no row.
  ASSERT_EQ(addAs(*admin_, "/api/admin",
                  {{"accountId", accountId("betaexampl")}, {"name", "deep.gamma.example"}, {"type", "subdomain"}})
                .status,
            201);
  // Planted straight on disk: the panel has no domain row for this name, so only a look at the
  // site folder can reveal the clash.
  testing::writeText(siteFile("left.example"), "server {}\n");
  // Most name checks use the type subdomain because alpha's Starter package is already full with
  // its primary domain, and an addon would meet the limit error instead. BETA.example shows that
  // names are compared after lower-casing. For gamma.example the clash lies below: beta owns
  // deep.gamma.example, so another account may not take the parent.
  const std::vector<DomainsAddCase> cases = {
      {"administrator without accountId", true, R"({"name":"x.example","type":"addon"})", 404,
       "Hosting account not found"},
      {"unknown account", true, R"({"accountId":"nope","name":"x.example","type":"addon"})", 404,
       "Hosting account not found"},
      {"type in other letter case", false, R"({"name":"x.example","type":"Addon"})", 400,
       "Type must be 'addon' or 'subdomain'"},
      {"type primary", false, R"({"name":"x.example","type":"primary"})", 400, "Type must be 'addon' or 'subdomain'"},
      {"no name", false, R"({"type":"addon"})", 400, "Domain name and type are required"},
      {"empty type", false, R"({"name":"x.example","type":""})", 400, "Domain name and type are required"},
      {"name not text", false, R"({"name":5,"type":"addon"})", 400, "Domain name and type are required"},
      {"not JSON", false, R"({"name":"x.example",)", 400, "Domain name and type are required"},
      {"bad syntax", false, R"({"name":"bad_name.example","type":"subdomain"})", 400, "Invalid domain name format"},
      {"path in name", false, R"({"name":"../../etc.example","type":"subdomain"})", 400, "Invalid domain name format"},
      {"one label", false, R"({"name":"localhost","type":"subdomain"})", 400, "Invalid domain name format"},
      {"primary counts against max_domains 1", false, R"({"name":"second.example","type":"addon"})", 403,
       "Package limit reached (1 domains)"},
      {"another account's name", false, R"({"name":"BETA.example","type":"subdomain"})", 409, "Domain already exists"},
      {"own name again", false, R"({"name":"alpha.example","type":"subdomain"})", 409, "Domain already exists"},
      {"under another account's name", false, R"({"name":"shop.beta.example","type":"subdomain"})", 403,
       "This name overlaps a domain owned by another account"},
      {"above another account's name", false, R"({"name":"gamma.example","type":"subdomain"})", 403,
       "This name overlaps a domain owned by another account"},
      {"leftover site file", false, R"({"name":"left.example","type":"subdomain"})", 409,
       "A web server configuration for this name already exists on the server"},
  };
  // Taken after beta's subdomain was added, so that row is part of the baseline.
  const std::int64_t before = count("SELECT COUNT(*) FROM domains");
  for (const DomainsAddCase& c : cases) {
    HttpReply reply = c.asAdmin ? admin_->post("/api/admin/domains", c.body) : client_->post("/api/domains", c.body);
    // EXPECT lets the loop go on, so one run reports every case that differs.
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    EXPECT_EQ(errorOf(reply), c.error) << c.what;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM domains"), before) << "a refusal stores nothing";
  // These names were refused at different stages, and none may have left a folder in alpha's home.
  for (const char* name : {"x.example", "second.example", "shop.beta.example", "gamma.example", "left.example"}) {
    EXPECT_FALSE(fs::exists(home("alphaexamp") / name)) << name;
  }
  EXPECT_FALSE(fs::exists(siteFile("gamma.example")));
  // A refusal must not overwrite or remove a file the panel has no row for.
  EXPECT_EQ(testing::readText(siteFile("left.example")), "server {}\n") << "the leftover file is not touched";
}

// A site on a public suffix would answer for every name under it, and the overlap check would
// then refuse those names to every other account.
TEST_F(DomainsApi, PublicSuffixesAreRefusedToClientsAndAdministratorsAlike) {
  // The administrator's cases go to beta, whose Business package has room for addons, so the
  // package limit does not hide the suffix error.
  const std::string beta = accountId("betaexampl");
  // " Shop.CK " is trimmed and lower-cased before the lookup, and the message quotes that form. It
  // matches *.ck, where the star stands for one label, so shop.ck is itself a suffix although the
  // list does not spell it out.
  const std::vector<DomainsAddCase> cases = {
      {"client adds a rule", false, R"({"name":"co.uk","type":"subdomain"})", 400,
       "co.uk is a public suffix and cannot be added as a domain"},
      {"client adds a wildcard's label", false, R"({"name":" Shop.CK ","type":"subdomain"})", 400,
       "shop.ck is a public suffix and cannot be added as a domain"},
      {"administrator adds a private-section rule", true,
       nlohmann::json{{"accountId", beta}, {"name", "github.io"}, {"type", "addon"}}.dump(), 400,
       "github.io is a public suffix and cannot be added as a domain"},
      {"administrator adds a rule", true,
       nlohmann::json{{"accountId", beta}, {"name", "co.uk"}, {"type", "addon"}}.dump(), 400,
       "co.uk is a public suffix and cannot be added as a domain"},
  };
  for (const DomainsAddCase& c : cases) {
    HttpReply reply = c.asAdmin ? admin_->post("/api/admin/domains", c.body) : client_->post("/api/domains", c.body);
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    EXPECT_EQ(errorOf(reply), c.error) << c.what;
  }
  // The lower-case names are searched, since that is the form in which an addition would have been
  // stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM domains WHERE name IN ('co.uk','shop.ck','github.io')"), 0);
  EXPECT_FALSE(fs::exists(siteFile("co.uk")));

  // Names under a suffix, and the wildcard's exception, are ordinary names.
  EXPECT_EQ(addAs(*client_, "/api", {{"name", "shop.co.uk"}, {"type", "subdomain"}}).status, 201);
  EXPECT_EQ(addAs(*client_, "/api", {{"name", "www.ck"}, {"type", "subdomain"}}).status, 201);
  EXPECT_EQ(addAs(*admin_, "/api/admin", {{"accountId", beta}, {"name", "me.github.io"}, {"type", "addon"}}).status,
            201);

  // Renames refuse them on both paths.
  const std::string clientPath = "/api/domains/" + domainId("shop.co.uk") + "/rename";
  // Ids are fetched while the names are still in use. Together the two paths cover a client
  // renaming its own domain and an administrator renaming another account's.
  const std::string adminPath = "/api/admin/domains/" + domainId("me.github.io") + "/rename";
  HttpReply byClient = client_->post(clientPath, R"({"newName":"CO.UK"})");
  EXPECT_EQ(byClient.status, 400) << byClient.body;
  EXPECT_EQ(errorOf(byClient), "co.uk is a public suffix and cannot be added as a domain");
  HttpReply byAdmin = admin_->post(adminPath, R"({"newName":"github.io"})");
  EXPECT_EQ(byAdmin.status, 400) << byAdmin.body;
  EXPECT_EQ(errorOf(byAdmin), "github.io is a public suffix and cannot be added as a domain");
  // Both rows keep their old names after the refused renames.
  EXPECT_EQ(count("SELECT COUNT(*) FROM domains WHERE name IN ('shop.co.uk','me.github.io')"), 2);

  // The primary domain of a new account.
  std::string package = value("SELECT id AS v FROM packages LIMIT 1");
  // Account creation is a third way to bring in a name. Foo.CK falls under *.ck, and the message
  // again shows it in lower case.
  HttpReply made = admin_->post("/api/admin/accounts", nlohmann::json{{"email", "owner@x.example"},
                                                                      {"password", kDomainsClientPassword},
                                                                      {"domain", "Foo.CK"},
                                                                      {"packageId", package}}
                                                           .dump());
  EXPECT_EQ(made.status, 400) << made.body;
  EXPECT_EQ(errorOf(made), "foo.ck is a public suffix and cannot be added as a domain");
}

// A new account's primary domain may neither lie under another account's domain nor above one.
TEST_F(DomainsApi, ANewAccountsDomainMustNotOverlapAnotherAccountsDomain) {
  // Gives beta a name two levels deep, so that the parent gamma.example is unowned and still
  // blocked.
  ASSERT_EQ(addAs(*admin_, "/api/admin",
                  {{"accountId", accountId("betaexampl")}, {"name", "deep.gamma.example"}, {"type", "subdomain"}})
                .status,
            201);
  const std::string package = value("SELECT id AS v FROM packages LIMIT 1");
  const std::int64_t before = count("SELECT COUNT(*) FROM accounts");
  // The three names cover both directions: shop.beta.example lies under beta's primary domain,
  // gamma.example lies above its subdomain, and x.deep.gamma.example lies under that subdomain.
  for (const char* domain : {"shop.beta.example", "gamma.example", "x.deep.gamma.example"}) {
    HttpReply made = admin_->post("/api/admin/accounts", nlohmann::json{{"email", "owner@x.example"},
                                                                        {"password", kDomainsClientPassword},
                                                                        {"domain", domain},
                                                                        {"packageId", package}}
                                                             .dump());
    EXPECT_EQ(made.status, 403) << domain << ": " << made.body;
    EXPECT_EQ(errorOf(made), "This name overlaps a domain owned by another account") << domain;
    EXPECT_FALSE(fs::exists(siteFile(domain))) << domain;
  }
  // The account row must not remain when its domain is refused, or a half-made account would be
  // left behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts"), before);
}

TEST_F(DomainsApi, AddStoresTheNormalFormInTheCallersAccountWithinItsSubdomainLimit) {
  // A client's accountId is ignored; names under its own domains are fine.
  HttpReply added =
      addAs(*client_, "/api",
            {{"accountId", accountId("betaexampl")}, {"name", "  Blog.ALPHA.example \t"}, {"type", "subdomain"}});
  // Stops here on failure, as everything below reads the answer or relies on the domain being
  // there.
  ASSERT_EQ(added.status, 201) << added.body;
  const nlohmann::json answer = jsonOf(added);
  // Outer spaces and the tab are gone and the letters are lower-case; folder, site file and row
  // all use this form.
  EXPECT_EQ(answer["name"], "blog.alpha.example");
  EXPECT_EQ(answer["type"], "subdomain");
  EXPECT_EQ(answer["status"], "active");
  EXPECT_EQ(answer["id"], domainId("blog.alpha.example"));
  // The row belongs to alpha although the body named beta: for a client, the session decides the
  // account.
  EXPECT_EQ(value("SELECT account_id AS v FROM domains WHERE name = 'blog.alpha.example'"), accountId("alphaexamp"));
  // Joins three columns into one value so that a single comparison checks the defaults of a new
  // domain.
  EXPECT_EQ(value("SELECT ssl_status || ' ' || php_version || ' ' || status AS v FROM domains WHERE name = "
                  "'blog.alpha.example'"),
            "none default active");
  EXPECT_TRUE(fs::is_directory(home("alphaexamp") / "blog.alpha.example"));
  EXPECT_THAT(testing::readText(siteFile("blog.alpha.example")), ::testing::HasSubstr("blog.alpha.example"));

  // blog.alpha.example was the first subdomain, so these four bring the count to exactly five.
  for (const char* name : {"s2.example", "s3.example", "s4.example", "s5.example"}) {
    ASSERT_EQ(addAs(*client_, "/api", {{"name", name}, {"type", "subdomain"}}).status, 201) << name;
  }
  // The limit is inclusive: the fifth was accepted and the sixth is refused.
  HttpReply sixth = addAs(*client_, "/api", {{"name", "s6.example"}, {"type", "subdomain"}});
  EXPECT_EQ(sixth.status, 403);
  EXPECT_EQ(errorOf(sixth), "Package limit reached (5 subdomains)");
  // A limit of 0 is no limit.
  ASSERT_TRUE(db_->exec("UPDATE packages SET max_subdomains = 0 WHERE name = 'Starter'"));
  // The same name passes right after the update, without a restart, so the limit is read from the
  // database when a domain is added.
  EXPECT_EQ(addAs(*client_, "/api", {{"name", "s6.example"}, {"type", "subdomain"}}).status, 201);
}

TEST_F(DomainsApi, ListingsAreOrderedScopedAndShowTheLiveCertificateStatus) {
  const std::string beta = accountId("betaexampl");
  // Names and types are mixed so that neither insertion order nor a sort by name alone gives the
  // expected listing.
  for (const auto& [name, type] : {std::pair{"zeta.example", "addon"},
                                   {"shop.example", "subdomain"},
                                   {"aaa.example", "subdomain"},
                                   {"addon.example", "addon"}}) {
    ASSERT_EQ(addAs(*admin_, "/api/admin", {{"accountId", beta}, {"name", name}, {"type", type}}).status, 201);
  }
  // Claims an active certificate while none is on disk, to see which of the two the listing
  // believes.
  ASSERT_TRUE(db_->exec("UPDATE domains SET ssl_status = 'active' WHERE name = 'zeta.example'"));
  // The presence of this file in the domain's folder is enough for wpInstalled to be true.
  testing::writeText(home("betaexampl") / "zeta.example" / "wp-config.php", "<?php\n");

  const nlohmann::json all = jsonOf(admin_->get("/api/admin/domains"));
  std::vector<std::string> order;
  for (const auto& d : all) order.push_back(d["name"]);
  // Sorted by type first (addon, primary, subdomain) and by name within a type, across both
  // accounts. That is why zeta.example comes before alpha.example.
  EXPECT_EQ(order, (std::vector<std::string>{"addon.example", "zeta.example", "alpha.example", "beta.example",
                                             "aaa.example", "shop.example"}));
  for (const auto& d : all) {
    // Only zeta.example was prepared above, so its fields are the ones checked in detail.
    if (d["name"] != "zeta.example") continue;
    EXPECT_EQ(d["sslStatus"], "none") << "no certificate on disk";
    EXPECT_TRUE(d["sslExpires"].is_null());
    EXPECT_EQ(d["wpInstalled"], true);
    EXPECT_EQ(d["accountUsername"], "betaexampl");
    EXPECT_EQ(d["accountId"], beta);
    EXPECT_EQ(d["phpVersion"], "default");
    EXPECT_EQ(d["status"], "active");
    EXPECT_EQ(d["docrootSubdir"], "");
    EXPECT_THAT(d["documentRoot"].get<std::string>(), ::testing::EndsWith("home/betaexampl/zeta.example"));
    EXPECT_FALSE(d["createdAt"].get<std::string>().empty());
  }
  // Reading the listing has a side effect: the stale active value in the row has been replaced.
  // This check must therefore come after the GET.
  EXPECT_EQ(value("SELECT ssl_status AS v FROM domains WHERE name = 'zeta.example'"), "none")
      << "the listing stores the live status";

  const nlohmann::json own = jsonOf(client_->get("/api/domains"));
  // beta's five domains are absent from the client's listing.
  ASSERT_EQ(own.size(), 1U) << own.dump();
  EXPECT_EQ(own[0]["name"], "alpha.example");
  EXPECT_EQ(own[0]["wpInstalled"], false);
  EXPECT_EQ(client_->get("/api/admin/domains").status, 403);
}

TEST_F(DomainsApi, RenameMovesTheFolderAlongAndRefusesWhatAddRefuses) {
  const std::string beta = accountId("betaexampl");
  ASSERT_EQ(addAs(*admin_, "/api/admin", {{"accountId", beta}, {"name", "old.example"}, {"type", "addon"}}).status,
            201);
  ASSERT_EQ(addAs(*admin_, "/api/admin", {{"accountId", beta}, {"name", "kept.example"}, {"type", "addon"}}).status,
            201);
  // The id survives a rename, so it and the path built from it serve for every request in this
  // test, while a lookup by name would stop working.
  const std::string oldId = domainId("old.example");
  const std::string path = "/api/admin/domains/" + oldId + "/rename";
  // A marker file: finding its text under the new name later proves that the folder was moved and
  // not created afresh.
  testing::writeText(home("betaexampl") / "old.example" / "index.html", "hello");
  // Set to active so that the reset to none after a real rename, and its absence after an
  // unchanged one, can both be seen.
  ASSERT_TRUE(db_->exec("UPDATE domains SET ssl_status = 'active' WHERE id = ?", oldId));

  // Ownership is judged by the domain's account and not by the caller: an administrator renaming
  // beta's domain is still refused names that overlap alpha's.
  const std::vector<DomainsAddCase> refused = {
      {"no newName", true, R"({})", 400, "New domain name is required"},
      {"empty newName", true, R"({"newName":""})", 400, "New domain name is required"},
      {"bad syntax", true, R"({"newName":"a b.example"})", 400, "Invalid domain name format"},
      {"another account's name", true, R"({"newName":"alpha.example"})", 409, "Domain already exists"},
      {"own other name", true, R"({"newName":"kept.example"})", 409, "Domain already exists"},
      {"under another account's", true, R"({"newName":"www.alpha.example"})", 403,
       "This name overlaps a domain owned by another account"},
  };
  for (const DomainsAddCase& c : refused) {
    HttpReply reply = admin_->post(path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    EXPECT_EQ(errorOf(reply), c.error) << c.what;
  }
  // OLD.Example equals the current name once lower-cased. It counts as no change and not as a
  // duplicate of itself, and the certificate status stays.
  HttpReply same = admin_->post(path, R"({"newName":"OLD.Example"})");
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(jsonOf(same)["message"], "Domain unchanged");
  EXPECT_EQ(value("SELECT ssl_status AS v FROM domains WHERE id = '" + oldId + "'"), "active");

  // From here on the folder, the site file and the row all have to follow the new name.
  HttpReply renamed = admin_->post(path, R"({"newName":"New.example"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(jsonOf(renamed)["message"], "Domain renamed. Issue SSL again for the new name.");
  EXPECT_EQ(testing::readText(home("betaexampl") / "new.example" / "index.html"), "hello");
  // With the old folder and old site file gone, nothing is left that would still answer for the
  // former name.
  EXPECT_FALSE(fs::exists(home("betaexampl") / "old.example"));
  EXPECT_FALSE(fs::exists(siteFile("old.example")));
  EXPECT_TRUE(fs::exists(siteFile("new.example")));
  // The status falls back to none because a certificate for the old name does not cover the new
  // one.
  EXPECT_EQ(value("SELECT name || ' ' || ssl_status AS v FROM domains WHERE id = '" + oldId + "'"), "new.example none");
  EXPECT_THAT(value("SELECT document_root AS v FROM domains WHERE id = '" + oldId + "'"),
              ::testing::EndsWith("home/betaexampl/new.example"));

  // A folder not named after the domain stays; a missing folder named after it does not stop
  // the rename.
  ASSERT_TRUE(
      db_->exec("UPDATE domains SET document_root = replace(document_root, 'kept.example', 'elsewhere') "
                "WHERE name = 'kept.example'"));
  // The folder is now called elsewhere, which does not match kept.example, so the rename changes
  // the name and leaves the root alone.
  ASSERT_EQ(admin_->post("/api/admin/domains/" + domainId("kept.example") + "/rename", R"({"newName":"kept2.example"})")
                .status,
            200);
  EXPECT_THAT(value("SELECT document_root AS v FROM domains WHERE name = 'kept2.example'"),
              ::testing::EndsWith("home/betaexampl/elsewhere"));
  // Removes the folder of the domain now called new.example, so the next rename finds nothing to
  // move.
  fs::remove_all(home("betaexampl") / "new.example");
  ASSERT_EQ(admin_->post(path, R"({"newName":"gone.example"})").status, 200);
  // The stored root still follows the new name although no folder was there to move.
  EXPECT_THAT(value("SELECT document_root AS v FROM domains WHERE id = '" + oldId + "'"),
              ::testing::EndsWith("home/betaexampl/gone.example"));
}

TEST_F(DomainsApi, ARenameWhoseSiteFileFailsMovesTheFolderBack) {
  ASSERT_EQ(addAs(*admin_, "/api/admin",
                  {{"accountId", accountId("betaexampl")}, {"name", "move.example"}, {"type", "addon"}})
                .status,
            201);
  // A served sub-folder the site file cannot hold makes the rewrite fail after the move.
  ASSERT_TRUE(db_->exec("UPDATE domains SET docroot_subdir = 'a b' WHERE name = 'move.example'"));
  // The space in the sub-folder is what the site file cannot hold. The value is written directly
  // to the database, as the docroot route refuses it.
  HttpReply failed =
      admin_->post("/api/admin/domains/" + domainId("move.example") + "/rename", R"({"newName":"moved.example"})");
  // The error reports the web server step; the checks below show that the earlier folder move has
  // been undone.
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(errorOf(failed), "Failed to configure web server: document root contains unsupported characters");
  EXPECT_TRUE(fs::is_directory(home("betaexampl") / "move.example"));
  EXPECT_FALSE(fs::exists(home("betaexampl") / "moved.example"));
  // The old site file and the old name in the row remain as well, so the domain is still described
  // consistently in all three places.
  EXPECT_TRUE(fs::exists(siteFile("move.example")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM domains WHERE name = 'move.example'"), 1);
}

TEST_F(DomainsApi, RenamingThePrimaryDomainKeepsPublicHtmlAndUpdatesTheAccount) {
  HttpReply renamed =
      client_->post("/api/domains/" + domainId("alpha.example") + "/rename", R"({"newName":"alpha.test"})");
  // A client may rename its own primary domain, although deleting one is refused even to the
  // administrator.
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  // The primary name is held twice, in the domain row and in the account row, and the two must not
  // drift apart.
  EXPECT_EQ(value("SELECT domain AS v FROM accounts WHERE username = 'alphaexamp'"), "alpha.test");
  // public_html is not named after the domain, so by the rule for such folders it stays where it
  // is.
  EXPECT_THAT(value("SELECT document_root AS v FROM domains WHERE name = 'alpha.test'"),
              ::testing::EndsWith("home/alphaexamp/public_html"));
  EXPECT_TRUE(fs::is_directory(home("alphaexamp") / "public_html"));
}

TEST_F(DomainsApi, DeleteRemovesTheSiteButNeverAPrimaryDomainOrWhatLinksPointAt) {
  const std::string beta = accountId("betaexampl");
  ASSERT_EQ(addAs(*admin_, "/api/admin", {{"accountId", beta}, {"name", "gone.example"}, {"type", "addon"}}).status,
            201);
  ASSERT_EQ(addAs(*admin_, "/api/admin", {{"accountId", beta}, {"name", "kept.example"}, {"type", "addon"}}).status,
            201);
  // Kept in a variable because the name can no longer be looked up after the deletion, while the
  // final counts still need the id.
  const std::string gone = domainId("gone.example");
  // Gives the domain a dependent row, so the test can see that the deletion takes its DNS records
  // along.
  ASSERT_EQ(
      admin_->post("/api/admin/domains/" + gone + "/dns", R"({"type":"A","name":"@","content":"192.0.2.1"})").status,
      201);
  // A link inside the folder to something outside it: the removal takes the link, not its target.
  const fs::path outside = panel_->dir() / "precious";
  testing::writeText(outside / "keep.txt", "keep");
  // A removal that followed links would delete keep.txt through this one.
  fs::create_directory_symlink(outside, home("betaexampl") / "gone.example" / "link");

  HttpReply primary = admin_->request("DELETE", "/api/admin/domains/" + domainId("beta.example"), "");
  EXPECT_EQ(primary.status, 400);
  EXPECT_EQ(errorOf(primary), "Primary domains cannot be deleted. Delete the hosting account to remove it.");
  // The client gets 404 and not 403, so the answer does not tell it that the domain exists. The
  // domain must still be there for the administrator's deletion next.
  EXPECT_EQ(client_->request("DELETE", "/api/domains/" + gone, "").status, 404) << "another account's domain";

  HttpReply deleted = admin_->request("DELETE", "/api/admin/domains/" + gone, "");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(jsonOf(deleted)["message"], "Domain deleted successfully");
  EXPECT_FALSE(fs::exists(home("betaexampl") / "gone.example"));
  EXPECT_FALSE(fs::exists(siteFile("gone.example")));
  // The link went with the folder, but the file behind it is untouched.
  EXPECT_EQ(testing::readText(outside / "keep.txt"), "keep");
  EXPECT_EQ(count("SELECT COUNT(*) FROM domains WHERE id = '" + gone + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dns_records WHERE domain_id = '" + gone + "'"), 0);

  // A folder ending in public_html stays with its files.
  ASSERT_TRUE(
      db_->exec("UPDATE domains SET document_root = replace(document_root, 'kept.example', 'x/public_html') "
                "WHERE name = 'kept.example'"));
  // The folder is made by hand, since only the database was pointed at it. Its file shows whether
  // the deletion touched the contents.
  testing::writeText(home("betaexampl") / "x" / "public_html" / "index.html", "site");
  ASSERT_EQ(admin_->request("DELETE", "/api/admin/domains/" + domainId("kept.example"), "").status, 200);
  EXPECT_EQ(testing::readText(home("betaexampl") / "x" / "public_html" / "index.html"), "site");
  // The row is gone although the files remain: keeping public_html does not stop the deletion.
  EXPECT_EQ(count("SELECT COUNT(*) FROM domains WHERE name = 'kept.example'"), 0);
}

struct DomainsSubdirCase {
  std::string body;
  int status;
  // After a refusal this is the value of the case before it, so the cases depend on their order.
  std::string stored;  // docroot_subdir afterwards
  std::string served;  // documentRoot of the answer, relative to the domain folder ("" the folder)
};

TEST_F(DomainsApi, TheServedSubFolderFollowsItsRules) {
  const std::string id = domainId("alpha.example");
  const std::string path = "/api/domains/" + id + "/docroot";
  const std::string bad = "Use a relative folder like public or app/public";
  // Outer spaces and slashes are dropped, so " /public/ " is stored as public. Four levels are
  // allowed and a fifth is refused, leaving a/b/c/d in place. A single dot is stored as sent but
  // serves the domain folder itself. The second app entry gives the last case something to clear:
  // an entirely empty body acts like an empty subdir.
  const std::vector<DomainsSubdirCase> cases = {
      {R"({"subdir":" /public/ "})", 200, "public", "/public"},
      {R"({"subdir":"a/b/c/d"})", 200, "a/b/c/d", "/a/b/c/d"},
      {R"({"subdir":"a/b/c/d/e"})", 400, "a/b/c/d", ""},
      {R"({"subdir":"../x"})", 400, "a/b/c/d", ""},
      {R"({"subdir":"a..b"})", 400, "a/b/c/d", ""},
      {R"({"subdir":"a b"})", 400, "a/b/c/d", ""},
      {R"({"subdir":"a//b"})", 400, "a/b/c/d", ""},
      {R"({"subdir":"."})", 200, ".", ""},
      {R"({"subdir":"app"})", 200, "app", "/app"},
      {R"({"subdir":""})", 200, "", ""},
      {R"({"subdir":"app"})", 200, "app", "/app"},
      {"", 200, "", ""},
  };
  // alpha.example is a primary domain, so its folder is public_html and not one named after the
  // domain.
  const fs::path root = home("alphaexamp") / "public_html";
  for (const DomainsSubdirCase& c : cases) {
    HttpReply reply = client_->post(path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << ": " << reply.body;
    if (c.status == 400) {
      EXPECT_EQ(errorOf(reply), bad) << c.body;
    } else {
      EXPECT_EQ(jsonOf(reply)["message"], "Document root updated") << c.body;
      EXPECT_THAT(jsonOf(reply)["documentRoot"].get<std::string>(),
                  ::testing::EndsWith("home/alphaexamp/public_html" + c.served))
          << c.body;
      // The folder is created when it does not exist yet. The parts are joined as strings because
      // served begins with a slash, and the path operator / would take that as an absolute path
      // and discard root.
      EXPECT_TRUE(fs::is_directory(root.string() + c.served)) << c.body;
    }
    // Checked for refusals too, where the previous value must have survived.
    EXPECT_EQ(value("SELECT docroot_subdir AS v FROM domains WHERE id = '" + id + "'"), c.stored) << c.body;
  }
  // No refused value may leave a folder behind, not even the part of it that would have been
  // valid.
  EXPECT_FALSE(fs::exists(root / "a" / "b" / "c" / "d" / "e"));
  EXPECT_FALSE(fs::exists(root / "a b"));
  // This is where ../x would lead from public_html: one level up, into the account's home.
  EXPECT_FALSE(fs::exists(home("alphaexamp") / "x"));
}

TEST_F(DomainsApi, EveryPerDomainRouteRefusesARootOutsideTheHome) {
  const std::string id = domainId("beta.example");
  // No request in these tests sets such a root, so it is written directly to the row.
  ASSERT_TRUE(db_->exec("UPDATE domains SET document_root = '/etc' WHERE id = ?", id));
  const std::string base = "/api/admin/domains/" + id;
  // Covers rename, deletion, sub-folder and four DNS calls. beta.example is a primary domain and
  // no record x exists, so a route that checked those first would answer with a different error.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"POST", base + "/rename"}, {"DELETE", base},         {"POST", base + "/docroot"}, {"GET", base + "/dns"},
      {"POST", base + "/dns"},    {"PUT", base + "/dns/x"}, {"DELETE", base + "/dns/x"}};
  for (const auto& [method, url] : calls) {
    // One body serves all calls: newName is for the rename and subdir for the sub-folder. It lacks
    // the DNS fields, so the expected error also shows that the root is checked before the body of
    // a DNS request.
    HttpReply reply = admin_->request(method, url, R"({"newName":"z.example","subdir":"pub"})");
    EXPECT_EQ(reply.status, 404) << method << " " << url;
    EXPECT_EQ(errorOf(reply), "Domain has an invalid document root") << method << " " << url;
  }
  // Neither the rename nor the deletion may have taken effect on the row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM domains WHERE name = 'beta.example'"), 1);
}

}  // namespace
}  // namespace korvel
