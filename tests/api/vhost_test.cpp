// A site's raw virtual host and its certificate request through the real executable in the
// development form: the editor's size limit and refusals, the domain scope of administrators and
// clients, and the status stored after a certificate request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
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
using ::testing::HasSubstr;
using testing::HttpReply;
using testing::jsonOf;
using testing::PanelProcess;

// Runs each test against its own panel process with two client accounts, one per domain, set up
// over HTTP as the administrator. Requests go in through the API, and results are checked in three
// places: the reply, the site file on disk and the domain's row in the panel's database. The tests
// also write to that database and delete a site file directly, to reach states they do not set up
// through the API. URLs need a domain's id, so the helpers look it up by name on each call.
constexpr const char* kSiteClientPassword = "client-password-1";

// GoogleTest builds a new fixture for each test, so a removed site file or a changed row in one
// test cannot affect the next.
class SiteFilesApi : public ::testing::Test {
 protected:
  void SetUp() override {
    PanelProcess::Options options;
    options.env.emplace_back("TERVANE_REQUIRE_ADMIN_2FA", "0");
    panel_ = std::make_unique<PanelProcess>(options);
    admin_ = std::make_unique<ApiClient>(testing::loginAdmin(*panel_, testing::Reauth::yes));
    std::string starter;
    for (const auto& p : jsonOf(admin_->get("/api/admin/packages"))) {
      if (p["name"] == "Starter") starter = p["id"];
    }
    // Each domain gets an account of its own, which lets one client be tried against the other's
    // domain. A fatal assertion in here keeps the test body from running.
    for (const std::string domain : {"alpha.example", "beta.example"}) {
      HttpReply made = admin_->post("/api/admin/accounts", nlohmann::json{{"email", "owner@" + domain},
                                                                          {"password", kSiteClientPassword},
                                                                          {"domain", domain},
                                                                          {"packageId", starter}}
                                                               .dump());
      ASSERT_EQ(made.status, 201) << made.body;
    }
    db_ = testing::openPanelDb(*panel_);
    ASSERT_TRUE(db_);
  }

  // Gives an empty string both when the query fails and when no row matches, so a misspelt name
  // shows up as a wrong URL, not as a crash.
  std::string domainId(const std::string& name) {
    auto row = db_->queryRow("SELECT id FROM domains WHERE name = ?", name);
    return row && *row ? (*row)->text("id") : std::string();
  }
  std::string sslStatus(const std::string& name) {
    auto row = db_->queryRow("SELECT ssl_status FROM domains WHERE name = ?", name);
    return row && *row ? (*row)->text("ssl_status") : std::string();
  }
  fs::path siteFile(const std::string& name) const { return panel_->dir() / "data" / "nginx" / (name + ".conf"); }
  std::string configPath(const std::string& name) { return "/api/admin/domains/" + domainId(name) + "/nginx-config"; }

  // Members are destroyed in reverse order: the database handle and the client go before the panel
  // they use, so keep the panel first.
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<ApiClient> admin_;
  std::unique_ptr<database::DB> db_;
};

TEST_F(SiteFilesApi, TheEditorReadsAndStoresTheSiteFileUpToItsLimit) {
  HttpReply read = admin_->get(configPath("alpha.example"));
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_THAT(jsonOf(read)["config"].get<std::string>(), HasSubstr("server_name alpha.example www.alpha.example;"));

  // A comment line that fills the limit exactly.
  const std::string atLimit = "#" + std::string(199998, 'x') + "\n";
  // One '#', 199998 'x' and a newline make 200000; the first refused body below adds one more
  // character, 200001.
  ASSERT_EQ(atLimit.size(), 200000U);
  HttpReply saved = admin_->post(configPath("alpha.example"), nlohmann::json{{"config", atLimit}}.dump());
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(jsonOf(saved)["message"], "Configuration saved successfully");
  EXPECT_EQ(jsonOf(admin_->get(configPath("alpha.example")))["config"], atLimit);

  // Too long, empty, missing, not a string, cut-off JSON and not an object: all six get the same
  // status and message.
  const std::vector<std::string> refused = {
      nlohmann::json{{"config", atLimit + "y"}}.dump(),
      nlohmann::json{{"config", ""}}.dump(),
      nlohmann::json{{"other", "server {}"}}.dump(),
      nlohmann::json{{"config", 42}}.dump(),
      "{\"config\": \"server {}\"",
      "[]",
  };
  for (const std::string& body : refused) {
    HttpReply reply = admin_->post(configPath("alpha.example"), body);
    // Only the first 60 characters are printed, as the first body is over 200000 long.
    EXPECT_EQ(reply.status, 400) << body.substr(0, 60);
    EXPECT_EQ(errorOf(reply), "Configuration content is required") << body.substr(0, 60);
  }
  EXPECT_EQ(testing::readText(siteFile("alpha.example")), atLimit) << "a refused text changes nothing";
}

TEST_F(SiteFilesApi, TheEditorAnswersNotFoundForWhatIsNotThere) {
  EXPECT_EQ(errorOf(admin_->get("/api/admin/domains/no-such-id/nginx-config")), "Domain not found");
  HttpReply unknown = admin_->post("/api/admin/domains/no-such-id/nginx-config", R"({"config":"server {}"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(errorOf(unknown), "Domain not found");

  // The domain's row stays, so this 404 has to differ in its message from that of an unknown id.
  fs::remove(siteFile("beta.example"));
  HttpReply missing = admin_->get(configPath("beta.example"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(errorOf(missing), "No configuration file for this domain");

  // A stored root outside the account's home is not a site the panel acts on.
  ASSERT_TRUE(db_->exec("UPDATE domains SET document_root = '/etc' WHERE name = 'beta.example'"));
  // All three requests are made before the first check runs. The site file is already gone here,
  // so the read's answer also shows that the root is checked before the file.
  for (const HttpReply& reply :
       {admin_->get(configPath("beta.example")), admin_->post(configPath("beta.example"), R"({"config":"server {}"})"),
        admin_->post("/api/admin/domains/" + domainId("beta.example") + "/ssl")}) {
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(errorOf(reply), "Domain has an invalid document root");
  }
}

TEST_F(SiteFilesApi, ClientsReachOnlyTheirOwnDomains) {
  ApiClient client(panel_->port());
  ASSERT_EQ(client.login("alphaexamp", kSiteClientPassword).status, 200);
  HttpReply other = client.post("/api/domains/" + domainId("beta.example") + "/ssl");
  // The same answer as for an id that does not exist, so a client cannot tell that the domain
  // belongs to someone else.
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(errorOf(other), "Domain not found");
  // Asked for the client's own domain, so the refusal comes from the role and not from ownership.
  EXPECT_EQ(client.get(configPath("alpha.example")).status, 403) << "the editor is the administrators'";

  // The development form writes the site file but obtains no certificate, so HTTPS is not on.
  ASSERT_TRUE(db_->exec("UPDATE domains SET ssl_status = 'expired' WHERE name = 'alpha.example'"));
  // The row starts as 'expired' so that 'none' afterwards can only come from a write made by this
  // request, even though it answers 500.
  HttpReply own = client.post("/api/domains/" + domainId("alpha.example") + "/ssl");
  EXPECT_EQ(own.status, 500);
  EXPECT_EQ(errorOf(own), "Certificate request finished but HTTPS is not active for alpha.example");
  EXPECT_EQ(sslStatus("alpha.example"), "none") << "the computed status is stored";
  EXPECT_THAT(panel_->stdoutText(), HasSubstr("[MOCK] Issuing Certbot SSL for: alpha.example"));
}

TEST_F(SiteFilesApi, AFailedRequestLeavesTheStoredStatus) {
  // A root the site file cannot hold makes the rewrite of the site fail.
  ASSERT_TRUE(
      db_->exec("UPDATE domains SET ssl_status = 'expired', document_root = document_root || '/a b' WHERE name = "
                "'beta.example'"));
  // The root was extended, not replaced, so it stays below the home and passes the check that
  // answers 404 for '/etc'; the space in it then fails the request later, before any status is
  // stored.
  HttpReply failed = admin_->post("/api/admin/domains/" + domainId("beta.example") + "/ssl");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(errorOf(failed), "Failed to issue SSL: document root contains unsupported characters");
  EXPECT_EQ(sslStatus("beta.example"), "expired");
}

}  // namespace
}  // namespace korvel
