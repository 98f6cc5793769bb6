// Git for accounts through the real executable in the development form: the account scoping of
// both roles, the answer texts, the stored credentials as the browser sees them, and a terminal
// command outliving its limit while the panel goes on answering.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "auth/password.h"
#include "support/api_client.h"
#include "support/panel.h"
#include "support/panel_db.h"
#include "support/spawned_process.h"

namespace korvel {
namespace {

using testing::ApiClient;
using testing::errorOf;
using testing::HttpReply;
using testing::jsonOf;
using testing::PanelProcess;

// The fixture's login and the second client in the limit test both use this password, so they sign
// in as the same user.
constexpr const char* kGitClientPassword = "git-client-pass";

// Each test gets a panel process of its own, a direct handle to that panel's database and two
// signed-in sessions. The client user is bound to acc1 only; acc2 exists so that a refusal there
// is about access and not about a missing account.
class GitApiTest : public ::testing::Test {
 protected:
  // Options come by value so a derived fixture can fill in its own environment first. A failed
  // ASSERT here only leaves this function, but googletest then skips the test body, so tests may
  // use the members without checking them.
  void start(PanelProcess::Options options) {
    // Appended before the process is constructed on the next line, and after whatever entries the
    // caller put in.
    options.env.emplace_back("TERVANE_REQUIRE_ADMIN_2FA", "0");
    panel_ = std::make_unique<PanelProcess>(options);
    auto db = testing::openPanelDb(*panel_);
    ASSERT_TRUE(db);
    testing::addAccount(*db, "acc1", "active");
    testing::addAccount(*db, "acc2", "active");
    testing::addUser(*db, "u-acc1", "client1", "client", auth::HashPassword(kGitClientPassword).value(), "acc1");
    db_ = std::move(db);
    client_ = std::make_unique<ApiClient>(panel_->port());
    // Has to follow addUser, since the login needs that row. Stopping here keeps a failed login
    // from showing up later as a wave of wrong statuses.
    ASSERT_EQ(client_->login("client1", kGitClientPassword).status, 200);
    admin_ = std::make_unique<ApiClient>(testing::loginAdmin(*panel_));
    // The development form's home of acc1, where its checkouts live.
    home_ = panel_->dir() / "data" / "home" / "acc1";
    // Accepts a directory that is already there and creates missing parents, so it does not matter
    // whether the panel has made the home by now.
    std::filesystem::create_directories(home_);
  }
  void SetUp() override { start({}); }

  // Declared first and therefore destroyed last: the sessions and the database handle go away
  // before the process they talk to.
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<database::DB> db_;
  std::unique_ptr<ApiClient> client_;
  std::unique_ptr<ApiClient> admin_;
  std::filesystem::path home_;
};

// One request per row, compared by status and whole error text. An unknown account is answered 404
// by the administrator's action route but 403 by the credentials and deploy-key routes, with the
// same text, and the rows pin that difference.
TEST_F(GitApiTest, ScopingAndRefusalTexts) {
  struct Case {
    // Borrowed from the fixture, which outlives the table.
    ApiClient* who;
    std::string method, path, body;
    int status;
    std::string error;
  };
  const std::string forbidden = "forbidden: you do not have access to this account";
  const std::string outside = "access denied: path outside home directory";
  // The rows cover access, paths, then input. "..%2F.." is the encoded form of "../..", so the
  // path is checked after decoding. Git would read a branch "-x" as an option and "a..b" as a
  // range, and a branch of blanks counts as invalid too. The 4001-byte command is one byte over
  // the length the next test runs successfully.
  const Case cases[] = {
      {client_.get(), "POST", "/api/git/action", R"({"accountId":"acc2","action":"status"})", 403, forbidden},
      {client_.get(), "GET", "/api/git/credentials?accountId=acc2", "", 403, forbidden},
      {client_.get(), "POST", "/api/git/deploy-key", R"({"accountId":"acc2"})", 403, forbidden},
      {admin_.get(), "POST", "/api/admin/git/action", R"({"accountId":"nope","action":"status"})", 404,
       "hosting account not found"},
      {admin_.get(), "GET", "/api/admin/git/credentials?accountId=nope", "", 403, "hosting account not found"},
      {admin_.get(), "POST", "/api/admin/git/deploy-key", R"({"accountId":"nope"})", 403, "hosting account not found"},
      {client_.get(), "POST", "/api/git/action", R"({"accountId":"acc1","path":"../acc2","action":"status"})", 403,
       outside},
      {client_.get(), "GET", "/api/git/credentials?accountId=acc1&path=..%2F..", "", 403, outside},
      {client_.get(), "POST", "/api/git/action", R"({"accountId":"acc1","action":"pull","branch":"-x"})", 400,
       "Invalid branch name"},
      {client_.get(), "POST", "/api/git/action", R"({"accountId":"acc1","action":"push","branch":"a..b"})", 400,
       "Invalid branch name"},
      {client_.get(), "POST", "/api/git/action", R"({"accountId":"acc1","action":"checkout","branch":"  "})", 400,
       "Invalid branch name"},
      {client_.get(), "POST", "/api/git/action", R"({"accountId":"acc1","action":"gc"})", 400, "Invalid action"},
      {client_.get(), "POST", "/api/git/action", R"({"accountId":"acc1","action":"clone"})", 400,
       "Repository URL is required for clone"},
      {client_.get(), "POST", "/api/git/action",
       R"({"accountId":"acc1","action":"clone","repoUrl":"file:///etc/passwd"})", 400,
       "Repository URL must be https://… or an SSH remote"},
      {client_.get(), "POST", "/api/git/action",
       R"({"accountId":"acc1","action":"clone","repoUrl":"ssh://-oProxyCommand=touch%20x/r"})", 400,
       "Repository URL must be https://… or an SSH remote"},
      {client_.get(), "POST", "/api/git/action", R"({"accountId":"acc1","action":"log","gitUser":"a`b"})", 400,
       "Invalid Git username"},
      {client_.get(), "POST", "/api/git/action", R"({"accountId":"acc1","action":"terminal","command":" \n "})", 400,
       "Command is required"},
      {client_.get(), "POST", "/api/git/action",
       nlohmann::json{{"accountId", "acc1"}, {"action", "terminal"}, {"command", std::string(4001, ':')}}.dump(), 400,
       "Command is required"},
      {client_.get(), "POST", "/api/git/deploy-key", R"({"path":"x"})", 400, "accountId is required"},
      {client_.get(), "GET", "/api/git/credentials", "", 400, "accountId is required"},
  };
  // Rows have no names, so the request itself is printed on failure; EXPECT lets the remaining
  // rows run.
  for (const Case& c : cases) {
    HttpReply reply = c.who->request(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << reply.body;
    EXPECT_EQ(errorOf(reply), c.error) << c.method << " " << c.path << " " << c.body;
  }
  // The action is missing altogether. This stays out of the table because only the start of the
  // text is fixed, while the table compares whole strings.
  HttpReply unbound = client_->post("/api/git/action", R"({"accountId":"acc1"})");
  EXPECT_EQ(unbound.status, 400);
  EXPECT_THAT(errorOf(unbound), ::testing::StartsWith("Invalid request: "));
}

TEST_F(GitApiTest, TerminalTakesFourThousandBytesAndNotARepoIsExplained) {
  // 4000 bytes: "true" and padding the shell ignores.
  const std::string command = "true #" + std::string(3994, 'x');
  // The prefix is 6 bytes and 6 + 3994 = 4000. The check guards the sum if the prefix is ever
  // edited.
  ASSERT_EQ(command.size(), 4000U);
  HttpReply ran = client_->post(
      "/api/git/action", nlohmann::json{{"accountId", "acc1"}, {"action", "terminal"}, {"command", command}}.dump());
  EXPECT_EQ(ran.status, 200) << ran.body;
  EXPECT_EQ(jsonOf(ran)["error"], "");

  // A command that fails is still a 200: the exit status travels in the error field. The user and
  // password in the printed address come back as "***", while the rest of the output, newline
  // included, is kept.
  HttpReply failing = client_->post(
      "/api/git/action", R"({"accountId":"acc1","action":"terminal","command":"echo https://u:s3cr3t@h/x; exit 3"})");
  EXPECT_EQ(failing.status, 200);
  EXPECT_EQ(jsonOf(failing)["output"], "https://***@h/x\n");
  EXPECT_THAT(jsonOf(failing)["error"].get<std::string>(), ::testing::HasSubstr("exit status 3"));

  std::filesystem::create_directories(home_ / "plain");
  HttpReply status = client_->post("/api/git/action", R"({"accountId":"acc1","path":"plain","action":"status"})");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(jsonOf(status), nlohmann::json({{"output",
                                             "Not a Git repository. To start using Git, run 'git init' or clone a repo "
                                             "inside this directory."},
                                            {"error", "not_a_repo"}}));
  // The pattern has no trailing wildcard, so the entry must end with this phrase and cannot carry
  // the command text after it.
  const auto audit =
      testing::countRows(*db_, "SELECT COUNT(*) FROM audit_logs WHERE details LIKE '%git terminal command'");
  EXPECT_GE(audit, 1);
  EXPECT_EQ(testing::countRows(*db_, "SELECT COUNT(*) FROM audit_logs WHERE details LIKE '%s3cr3t%'"), 0);
}

// The steps build on each other: the rows saved early are what later saves, counts and reads refer
// to.
TEST_F(GitApiTest, CredentialsAreSealedMaskedAndKept) {
  const std::string get = "/api/git/credentials?accountId=acc1&path=site";
  // Nothing is stored yet. The whole object is compared, so an added hasToken field would fail
  // here.
  EXPECT_EQ(jsonOf(client_->get(get)), nlohmann::json({{"repoUrl", ""}, {"gitUser", ""}, {"gitToken", ""}}));

  const std::string save =
      R"({"accountId":"acc1","path":"site","repoUrl":"https://git.example/o/r.git","gitUser":"bob","gitToken":"tok-XYZ-123"})";

  std::string everything;
  // Collects the body and hands the reply on, so a call can be wrapped in place. Only replies
  // passed through it are covered by the last check of this test.
  auto keep = [&](HttpReply reply) {
    everything += reply.body;
    return reply;
  };
  HttpReply saved = keep(client_->post("/api/git/credentials", save));
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(jsonOf(saved)["message"], "Git credentials saved successfully");
  const nlohmann::json stored = {
      {"repoUrl", "https://git.example/o/r.git"}, {"gitUser", "bob"}, {"gitToken", "****"}, {"hasToken", true}};
  EXPECT_EQ(jsonOf(keep(client_->get(get))), stored);
  // Reads the table directly, since the masked answer cannot show how the token is stored.
  EXPECT_EQ(testing::countRows(*db_,
                               "SELECT COUNT(*) FROM git_credentials WHERE git_token LIKE 'enc:v1:%' "
                               "AND git_token NOT LIKE '%tok-XYZ%'"),
            1);

  // The masked token echoed back keeps the stored one; an empty address clears the address.
  EXPECT_EQ(keep(client_->post("/api/git/credentials",
                               R"({"accountId":"acc1","path":"site","repoUrl":"","gitUser":"bob","gitToken":"****"})"))
                .status,
            200);
  EXPECT_EQ(jsonOf(keep(client_->get(get))),
            nlohmann::json({{"repoUrl", ""}, {"gitUser", "bob"}, {"gitToken", "****"}, {"hasToken", true}}));
  // Still one row: the second save for the same account and path updated the first.
  EXPECT_EQ(testing::countRows(*db_, "SELECT COUNT(*) FROM git_credentials"), 1);
  // A new address without a new token does not take the stored token with it.
  const std::string moved = "/api/git/credentials?accountId=acc1&path=moved";
  // Order matters: the first pass stores a real token with its address, the second sends the mask
  // with a different address. Unlike the cleared address above, which kept its token, this must
  // end with hasToken false.
  for (const auto& [url, token] : {std::pair{"https://git.example/o/r.git", "tok-XYZ-123"},
                                   std::pair{"https://elsewhere.example/x.git", "****"}}) {
    const nlohmann::json body = {{"accountId", "acc1"}, {"path", "moved"}, {"repoUrl", url}, {"gitToken", token}};
    EXPECT_EQ(keep(client_->post("/api/git/credentials", body.dump())).status, 200);
  }
  EXPECT_EQ(
      jsonOf(keep(client_->get(moved))),
      nlohmann::json(
          {{"repoUrl", "https://elsewhere.example/x.git"}, {"gitUser", ""}, {"gitToken", ""}, {"hasToken", false}}));
  // Another checkout of the account is a row of its own.
  EXPECT_EQ(jsonOf(keep(client_->get("/api/git/credentials?accountId=acc1"))),
            nlohmann::json({{"repoUrl", ""}, {"gitUser", ""}, {"gitToken", ""}}));

  struct Refusal {
    std::string body, error;
  };
  // The 501-byte token is one over the longest accepted, which is saved right after the loop.
  const Refusal refusals[] = {
      {R"({"accountId":"acc1","path":"site","repoUrl":"https://bob:t@git.example/r.git"})",
       "Put the token in the token field, not in the URL"},
      {R"({"accountId":"acc1","path":"site","repoUrl":"https://git.example/r .git"})",
       "Repository URL must be https://… or an SSH remote, without spaces"},
      {R"({"accountId":"acc1","path":"site","gitUser":"x$y"})", "Invalid Git username"},
      {R"({"accountId":"acc1","path":"site","gitToken":"a b"})", "Invalid token"},
      {nlohmann::json{{"accountId", "acc1"}, {"path", "site"}, {"gitToken", std::string(501, 't')}}.dump(),
       "Invalid token"},
      {R"({"accountId":"acc2","gitToken":"t"})", "forbidden: you do not have access to this account"},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(errorOf(client_->post("/api/git/credentials", r.body)), r.error);
  // Saved without a path, so it is a separate row and leaves the token of "site" for the
  // administrator's read below.
  EXPECT_EQ(keep(client_->post("/api/git/credentials",
                               nlohmann::json{{"accountId", "acc1"}, {"gitToken", std::string(500, 't')}}.dump()))
                .status,
            200);

  // The administrator sees the same, masked, for any account.
  EXPECT_EQ(jsonOf(keep(admin_->get("/api/admin/git/credentials?accountId=acc1&path=site")))["gitToken"], "****");
  // Must stay after the last keep call. Searching for the start of the token also catches a partly
  // masked one.
  EXPECT_THAT(everything, ::testing::Not(::testing::HasSubstr("tok-XYZ")));
}

// A short limit: the command and its background child are killed, and other clients are served
// while it runs.
class GitApiLimitTest : public GitApiTest {
 protected:
  // Replaces the base SetUp instead of calling it, so only one panel is started, with the limit
  // already in its environment.
  void SetUp() override {
    PanelProcess::Options options;
    options.env.emplace_back("TERVANE_GIT_TIMEOUT_SECONDS", "2");
    start(options);
  }
};

TEST_F(GitApiLimitTest, ACommandOutlivingTheLimitIsKilledWithItsChildren) {
  const std::filesystem::path startedFile = home_ / "child.started";
  // The command may run in a process-number space of its own, so the child is found by its
  // command line, not by the number the shell saw.
  const std::string command = "sleep 3017 & echo started > child.started; wait";
  // The post blocks until the command ends, so it runs on its own thread with its own client. The
  // explicit launch policy matters: a deferred task would never start, and wait_for would not
  // report a timeout.
  auto answer = std::async(std::launch::async, [&] {
    ApiClient other(panel_->port());
    EXPECT_EQ(other.login("client1", kGitClientPassword).status, 200);
    return other.post("/api/git/action",
                      nlohmann::json{{"accountId", "acc1"}, {"action", "terminal"}, {"command", command}}.dump());
  });
  // The shell creates the file before echo writes to it, hence the size check. The 10 ms wait
  // paces the loop and also ends the test with the reply's body if the command is answered before
  // its child has started.
  while (!std::filesystem::exists(startedFile) || std::filesystem::file_size(startedFile) == 0) {
    ASSERT_EQ(answer.wait_for(std::chrono::milliseconds(10)), std::future_status::timeout) << answer.get().body;
  }
  // Served while the command runs.
  EXPECT_EQ(admin_->get("/api/admin/git/credentials?accountId=acc1").status, 200);
  // Proves that the administrator's answer really came while the command was still running.
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  HttpReply reply = answer.get();
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_THAT(jsonOf(reply)["error"].get<std::string>(), ::testing::HasSubstr("timed out"));
  // Killing only the shell would leave the sleep running far past this check. Contains compares
  // whole command lines.
  EXPECT_THAT(testing::commandLinesOf(::getuid()), ::testing::Not(::testing::Contains("sleep 3017")))
      << "the background child outlived the limit";
}

}  // namespace
}  // namespace korvel
