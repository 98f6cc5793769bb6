// Transfer routes through the real executable in the development form: the start request's
// rules, the job list and its states, and the development form's refusal of every account.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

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

// Sent as sshHostKey in each body that start() builds; the "no key" case erases it again.
constexpr const char* kTransferKey = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

class TransferApiTest : public ::testing::Test {
 protected:
  // Runs before each test, so each one has its own process, and the checks for an empty job list
  // and for exactly one job do not depend on the order of tests. The panel comes first because the
  // login needs it running.
  void SetUp() override {
    panel_ = std::make_unique<PanelProcess>(PanelProcess::Options::withAdmin2FA(false));
    admin_ = std::make_unique<ApiClient>(testing::loginAdmin(*panel_));
  }
  // Builds a start request that is complete apart from the accounts, which may be any JSON value.
  // Tests can so pass a wrong type, or change one field of a good body and know which rule
  // answered.
  static nlohmann::json start(nlohmann::json accounts) {
    return {{"sourceType", "korvel"},
            {"hostname", "source.example.com"},
            {"sshHostKey", kTransferKey},
            {"accounts", std::move(accounts)},
            {"targetType", "new"}};
  }
  // Polls the job until it is no longer running.
  nlohmann::json finished(const std::string& id) {
    // The steady clock keeps the limit at 60 seconds even if the system time is changed during the
    // run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const HttpReply reply = admin_->get("/api/admin/transfer/status?jobId=" + id);
      // An EXPECT, since the ASSERT macros return without a value and cannot be used in a function
      // that returns JSON.
      EXPECT_EQ(reply.status, 200) << reply.body;
      nlohmann::json job = jsonOf(reply);
      // At the deadline the job is returned still "running", so the caller's status check fails
      // instead of the test hanging. A missing status reads as null and ends the loop too.
      if (job["status"] != "running" || std::chrono::steady_clock::now() > deadline) return job;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Declared before the client, so that it is destroyed after it.
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<ApiClient> admin_;
};

TEST_F(TransferApiTest, StartRefusesBadRequests) {
  const std::string invalid = "Connection details and at least one account are required";
  // A valid list of one account without a domain. array() is spelled out because nlohmann turns a
  // braced list of key and value pairs into an object.
  const nlohmann::json one = nlohmann::json::array({{{"username", "alice"}}});
  struct StartCase {
    std::string name;
    nlohmann::json body;
    std::string error;
  };
  // The password rows sit just outside the limits: 11 characters against a minimum of 12, and 513
  // bytes against a maximum of 512. The database row sends " Alice " and expects "alice" in the
  // message, so the name is trimmed and lower-cased before it is quoted.
  std::vector<StartCase> cases = {
      {"not an object", nlohmann::json::array(), invalid},
      {"no accounts", start(nlohmann::json::array()), invalid},
      {"accounts not a list", start("alice"), invalid},
      {"account without username", start(nlohmann::json::array({{{"domain", "a.example.com"}}})), invalid},
      {"unknown source",
       [&] {
         // A copy of the good body with one field changed; the lambda is called on the spot.
         auto b = start(one);
         b["sourceType"] = "plesk";
         return b;
       }(),
       invalid},
      {"no key",
       [&] {
         auto b = start(one);
         b.erase("sshHostKey");
         return b;
       }(),
       "confirm the source server's SSH host key first"},
      {"short password",
       [&] {
         auto b = start(one);
         b["targetPassword"] = std::string(11, 'p');
         return b;
       }(),
       "Password must be at least 12 characters"},
      {"password with a line feed",
       [&] {
         auto b = start(one);
         // 17 characters, long enough to pass the minimum, so that the line feed is the reason for
         // the refusal.
         b["targetPassword"] = "twelve-chars\nmore";
         return b;
       }(),
       "Password contains invalid characters"},
      {"password over 512 bytes",
       [&] {
         auto b = start(one);
         b["targetPassword"] = std::string(513, 'p');
         return b;
       }(),
       "Password contains invalid characters"},
      {"database with a dash", start(nlohmann::json::array({{{"username", " Alice "}, {"database", "shop-db"}}})),
       "Invalid account, domain or database name: alice"},
      {"bad domain", start(nlohmann::json::array({{{"username", "bob"}, {"domain", "not a domain"}}})),
       "Invalid account, domain or database name: bob"},
      {"bad username", start(nlohmann::json::array({{{"username", "bob;rm"}}})),
       "Invalid account, domain or database name: bob;rm"},
      {"centmin without domain",
       [&] {
         // The account in `one` has no domain, so changing the source type is enough to break the
         // rule.
         auto b = start(one);
         b["sourceType"] = "centminmod";
         return b;
       }(),
       "Centmin Mod transfers need a domain"},
  };
  for (const StartCase& c : cases) {
    const HttpReply reply = admin_->post("/api/admin/transfer/start", c.body.dump());
    EXPECT_EQ(reply.status, 400) << c.name << ": " << reply.body;
    EXPECT_EQ(errorOf(reply), c.error) << c.name;
  }
  // Asked once after all the refusals, so a job left behind by one of them would show here.
  const HttpReply none = admin_->get("/api/admin/transfer/status");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "[]") << "a refused start makes no job";
  // With an unknown id the route answers 404, while without an id it answers with the list, empty
  // or not.
  const HttpReply unknown = admin_->get("/api/admin/transfer/status?jobId=no-such-job");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(errorOf(unknown), "Transfer job not found");
}

TEST_F(TransferApiTest, DevelopmentFormEndsEveryAccountFailed) {
  // The first account carries spaces, a tab and capitals that the job must show cleaned: "
  // Alice\t" becomes "alice" and " Alice.Example.COM " becomes "alice.example.com". The second
  // leaves out the domain, which comes back as an empty string.
  nlohmann::json body = start(
      nlohmann::json::array({{{"username", "  Alice\t"}, {"domain", " Alice.Example.COM "}, {"database", "alice_db"}},
                             {{"username", "bob"}}}));
  // 200 characters lie between the limits of 12 and 512, so the password is accepted.
  body["targetPassword"] = std::string(200, 'p');
  const HttpReply started = admin_->post("/api/admin/transfer/start", body.dump());
  // Without a started job there is no id to poll, so the test stops here.
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(jsonOf(started)["message"], "Transfer started for 2 account(s)");
  const std::string id = jsonOf(started)["jobId"];

  const nlohmann::json job = finished(id);
  EXPECT_EQ(job["id"], id);
  // Failed accounts do not make the job itself fail: it ends with this status, has a completion
  // time and carries no error of its own.
  EXPECT_EQ(job["status"], "completed_with_errors");
  EXPECT_EQ(job["sourceType"], "korvel");
  EXPECT_EQ(job["sourceHost"], "source.example.com");
  EXPECT_TRUE(job.contains("completedAt"));
  EXPECT_FALSE(job.contains("error"));
  // The whole array is compared, so order counts and an extra key would fail. The database name
  // sent for alice is therefore not part of the answer.
  EXPECT_EQ(job["accounts"], nlohmann::json::parse(R"([
    {"username":"alice","domain":"alice.example.com","status":"failed","message":"Transfers only run on the server"},
    {"username":"bob","domain":"","status":"failed","message":"Transfers only run on the server"}])"));

  const nlohmann::json all = jsonOf(admin_->get("/api/admin/transfer/status"));
  ASSERT_EQ(all.size(), 1U);
  EXPECT_EQ(all[0]["id"], id);
}

TEST_F(TransferApiTest, ConnectRefusesBadSources) {
  const std::string invalid = "Valid hostname and sourceType (whm, korvel, centminmod) are required";
  // In order: no hostname, an unknown source type, a hostname with a shell separator, a hostname
  // that ssh would read as an option, and a port above 65535. All share one message, so the body
  // is printed to tell them apart.
  for (const nlohmann::json& body :
       {nlohmann::json{{"sourceType", "korvel"}}, nlohmann::json{{"sourceType", "ftp"}, {"hostname", "a.example.com"}},
        nlohmann::json{{"sourceType", "korvel"}, {"hostname", "a.example.com;id"}},
        nlohmann::json{{"sourceType", "korvel"}, {"hostname", "-oProxyCommand=x"}},
        nlohmann::json{{"sourceType", "korvel"}, {"hostname", "a.example.com"}, {"sshPort", 70000}}}) {
    const HttpReply reply = admin_->post("/api/admin/transfer/connect", body.dump());
    EXPECT_EQ(reply.status, 400) << body.dump();
    EXPECT_EQ(errorOf(reply), invalid) << body.dump();
  }
  // The account listing refuses an unknown source type as well, but with its own message.
  const HttpReply listing = admin_->post("/api/admin/transfer/accounts", R"({"sourceType":"ftp","hostname":"a"})");
  EXPECT_EQ(listing.status, 400);
  EXPECT_EQ(errorOf(listing), "Connection details are required");
}

}  // namespace
}  // namespace korvel
