// The git routes' handler as root with a real account user: a deploy key trusted by a loopback
// sshd that serves a bare repository, the fixed actions on a real checkout, and a stored token
// that reaches git's request for its own address but neither another address, the terminal nor
// an answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "config/paths.h"
#include "database/db.h"
#include "handlers/git.h"
#include "http/context.h"
#include "support/nginx_server.h"
#include "support/requests.h"
#include "support/spawned_process.h"
#include "support/sshd_server.h"
#include "support/temp_dir.h"
#include "system/git.h"
#include "system/host_form.h"
#include "system/linux_user.h"
#include "system/process.h"
#include "system/safety.h"
#include "system/secretbox.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

testing::TempDir gitHostTempDir(const char* what) {
  testing::TempDir dir(fmt::format("korvel-{}-", what));
  ::chmod(dir.path().c_str(), 0755);
  return dir;
}

// git as root in a repository the test owns: its own identity, no global configuration.
void gitAsRoot(const std::string& dir, const std::vector<std::string>& args) {
  system::Command c;
  c.program = "git";
  c.args = {"-c", "user.name=Test",   "-c", "user.email=t@example.test",
            "-c", "safe.directory=*", "-c", "init.defaultBranch=main"};
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.workDir = dir;
  const system::ProcessResult r = system::runProcess(c);
  ASSERT_TRUE(r.ok()) << "git " << fmt::format("{}", fmt::join(args, " ")) << ": " << r.output;
}

std::uint16_t gitFreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string readGitFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class GitOnHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "account users are made as root";
    system::setDevModeForTesting(false);
    previousHomeBase_ = config::homeBase();
    previousData_ = config::dataDir();
    base_ = gitHostTempDir("githomes");
    data_ = gitHostTempDir("gitdata");
    server_ = gitHostTempDir("gitserver");
    config::setHomeBase(base_.string());
    config::setDataDir(data_.string());
    system::forgetSecretKeyForTesting();
    std::random_device device;
    user_ = "kg" + std::to_string(std::uniform_int_distribution<unsigned>(100000, 999999)(device));
    auto made = system::CreateLinuxUser(user_);
    ASSERT_TRUE(made) << made.error().message();
    userMade_ = true;
    home_ = system::HomeDir(user_);
    // sshd without PAM refuses a user whose password field is locked.
    system::Command pw;
    pw.program = "chpasswd";
    pw.args = {"-e"};
    pw.stdinData = user_ + ":$6$korveltest$notarealhash\n";
    ASSERT_TRUE(system::runProcess(pw).ok());

    auto db = database::DB::New(data_.string() + "/panel.db");
    ASSERT_TRUE(db);
    db_ = std::move(*db);
    ASSERT_TRUE(db_->exec("INSERT INTO packages (id, name) VALUES ('p', 'p')"));
    ASSERT_TRUE(db_->exec(
        "INSERT INTO accounts (id, username, email, domain, package_id) VALUES ('a1', ?, 'e', 'd', 'p')", user_));
    handler_ = std::make_unique<handlers::GitHandler>(*db_, std::chrono::seconds(20));
  }
  void TearDown() override {
    if (userMade_) {
      (void)testing::runUserTool("pkill", {"-KILL", "-u", user_});
      (void)testing::runUserTool("userdel", {"-f", user_});
      (void)testing::runUserTool("groupdel", {user_});
    }
    db_.reset();
    if (!previousHomeBase_.empty()) config::setHomeBase(previousHomeBase_);
    if (!previousData_.empty()) config::setDataDir(previousData_);
    system::forgetSecretKeyForTesting();
    system::decideHostForm();
  }

  // A bare repository with main ("first", a.txt) and dev (dev.txt), owned by the account user so
  // that its ssh log-ins may read and write it; work_ is root's checkout of it.
  void makeOrigin() {
    origin_ = server_.string() + "/origin.git";
    work_ = server_.string() + "/work";
    gitAsRoot(server_.string(), {"init", "-q", "--bare", origin_});
    gitAsRoot(server_.string(), {"clone", "-q", origin_, work_});
    std::ofstream(work_ + "/a.txt") << "a\n";
    gitAsRoot(work_, {"add", "a.txt"});
    gitAsRoot(work_, {"commit", "-q", "-m", "first"});
    gitAsRoot(work_, {"push", "-q", "origin", "HEAD:main"});
    gitAsRoot(work_, {"checkout", "-q", "-b", "dev"});
    std::ofstream(work_ + "/dev.txt") << "dev\n";
    gitAsRoot(work_, {"add", "dev.txt"});
    gitAsRoot(work_, {"commit", "-q", "-m", "on dev"});
    gitAsRoot(work_, {"push", "-q", "origin", "dev"});
    gitAsRoot(work_, {"checkout", "-q", "main"});
    ASSERT_TRUE(testing::runTool("chown", {"-R", user_ + ":" + user_, origin_}));
  }

  http::Response call(Result<void> (handlers::GitHandler::*method)(http::Context&), const std::string& httpMethod,
                      const std::string& target, const nlohmann::json& body) {
    http::Request request = testing::makeRequest(httpMethod, target);
    request.body = http::RequestBody::fromMemory(body.is_null() ? std::string() : body.dump());
    request.headers.add("Content-Type", "application/json");
    http::Response response;
    http::Context ctx(request, response, "127.0.0.1");
    ctx.set(http::ctxkey::role, "client");
    ctx.set(http::ctxkey::accountId, "a1");
    ctx.finish(((*handler_).*method)(ctx));
    return response;
  }
  // An action's answer: status 200 and its {"output", "error"}.
  nlohmann::json action(nlohmann::json body) {
    body["accountId"] = "a1";
    http::Response r = call(&handlers::GitHandler::RunGitAction, "POST", "/api/git/action", body);
    EXPECT_EQ(r.status, 200) << testing::bodyOf(r);
    return nlohmann::json::parse(testing::bodyOf(r));
  }

  std::string previousHomeBase_, previousData_;
  testing::TempDir base_, data_, server_;
  std::string user_, home_, origin_, work_;
  bool userMade_ = false;
  std::unique_ptr<database::DB> db_;
  std::unique_ptr<handlers::GitHandler> handler_;
};

TEST_F(GitOnHost, DeployKeyCloneAndTheFixedActionsOverSsh) {
  makeOrigin();
  using H = handlers::GitHandler;
  http::Response key = call(&H::DeployKey, "POST", "/api/git/deploy-key", {{"accountId", "a1"}, {"path", "site"}});
  ASSERT_EQ(key.status, 200) << testing::bodyOf(key);
  const std::string publicKey = nlohmann::json::parse(testing::bodyOf(key))["publicKey"];
  const std::string keyPath = system::deployKeyPath(user_, "a1", "site");
  EXPECT_THAT(publicKey, ::testing::StartsWith("ssh-ed25519 "));
  EXPECT_THAT(publicKey, ::testing::EndsWith(" " + system::deployKeyComment(user_, keyPath)));
  struct stat st {};
  ASSERT_EQ(::stat((home_ + "/.ssh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700U);
  ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::getpwnam(user_.c_str())->pw_uid);
  // The same checkout keeps its key.
  http::Response again = call(&H::DeployKey, "POST", "/api/git/deploy-key", {{"accountId", "a1"}, {"path", "site"}});
  EXPECT_EQ(nlohmann::json::parse(testing::bodyOf(again))["publicKey"], publicKey);

  auto sshd = testing::SshdServer::Start();
  ASSERT_TRUE(sshd) << sshd.error().message();
  fs::create_directories((*sshd)->dir() / "authorized_keys");
  std::ofstream((*sshd)->dir() / "authorized_keys" / user_) << publicKey << "\n";
  const std::string url = fmt::format("ssh://{}@127.0.0.1:{}{}", user_, (*sshd)->port(), origin_);

  nlohmann::json cloned = action({{"path", "site"}, {"action", "clone"}, {"repoUrl", url}});
  EXPECT_EQ(cloned["error"], "") << cloned["output"] << (*sshd)->log();
  EXPECT_TRUE(fs::exists(home_ + "/site/a.txt"));
  // accept-new recorded the server's key (hashed, as Debian's ssh configuration asks).
  EXPECT_THAT(readGitFile(home_ + "/.ssh/known_hosts"), ::testing::HasSubstr(" ssh-ed25519 "));

  // From here the stored address serves.
  http::Response saved = call(&H::SaveGitCredentials, "POST", "/api/git/credentials",
                              {{"accountId", "a1"}, {"path", "site"}, {"repoUrl", url}});
  EXPECT_EQ(saved.status, 200) << testing::bodyOf(saved);

  EXPECT_THAT(action({{"path", "site"}, {"action", "log"}})["output"].get<std::string>(),
              ::testing::HasSubstr("first"));
  EXPECT_THAT(action({{"path", "site"}, {"action", "branches"}})["output"].get<std::string>(),
              ::testing::HasSubstr("remotes/origin/dev"));
  nlohmann::json toDev = action({{"path", "site"}, {"action", "checkout"}, {"branch", "remotes/origin/dev"}});
  EXPECT_EQ(toDev["error"], "") << toDev["output"];
  EXPECT_TRUE(fs::exists(home_ + "/site/dev.txt"));
  nlohmann::json toMain = action({{"path", "site"}, {"action", "checkout"}, {"branch", " main "}});
  EXPECT_EQ(toMain["error"], "") << toMain["output"];

  std::ofstream(work_ + "/b.txt") << "b\n";
  gitAsRoot(work_, {"add", "b.txt"});
  gitAsRoot(work_, {"commit", "-q", "-m", "second"});
  // git refuses to push as root into a repository another user owns.
  ASSERT_TRUE(testing::runTool("chown", {"-R", "root:root", origin_}));
  gitAsRoot(work_, {"push", "-q", "origin", "main"});
  ASSERT_TRUE(testing::runTool("chown", {"-R", user_ + ":" + user_, origin_}));
  nlohmann::json pulled = action({{"path", "site"}, {"action", "pull"}, {"branch", "main"}});
  EXPECT_EQ(pulled["error"], "") << pulled["output"];
  EXPECT_TRUE(fs::exists(home_ + "/site/b.txt"));
  nlohmann::json fetched = action({{"path", "site"}, {"action", "fetch"}});
  EXPECT_EQ(fetched["error"], "") << fetched["output"];

  // A branch that looks like an option never reaches git.
  http::Response refused =
      call(&H::RunGitAction, "POST", "/api/git/action",
           {{"accountId", "a1"}, {"path", "site"}, {"action", "pull"}, {"branch", "--upload-pack=touch /tmp/x"}});
  EXPECT_EQ(refused.status, 400);

  EXPECT_EQ(action({{"path", "public_html"}, {"action", "status"}})["error"], "not_a_repo");
}

TEST_F(GitOnHost, NothingATerminalCommandStartsOutlivesIt) {
  // Detached from the terminal's group and session, and in the background of the shell.
  nlohmann::json ran = action({{"path", ""},
                               {"action", "terminal"},
                               {"command",
                                "setsid sleep 417 </dev/null >/dev/null 2>&1 & nohup sleep 418 >/dev/null 2>&1 "
                                "& echo started"}});
  EXPECT_THAT(ran["output"].get<std::string>(), ::testing::HasSubstr("started"));
  passwd* user = ::getpwnam(user_.c_str());
  ASSERT_NE(user, nullptr);
  EXPECT_THAT(testing::commandLinesOf(user->pw_uid), ::testing::IsEmpty());
}

TEST_F(GitOnHost, AStoredTokenReachesGitForItsOwnAddressOnlyAndNeverTheTerminal) {
  using H = handlers::GitHandler;
  const std::string token = "tok-Secret-9";
  // A TLS endpoint that prints what git sends: its certificate is trusted through the user's own
  // git configuration, written as the user would.
  const std::string cert = server_.string() + "/cert.pem";
  const std::string pkey = server_.string() + "/key.pem";
  ASSERT_TRUE(testing::runTool(
      "openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "1",
                  "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", pkey, "-out", cert}));
  ::chmod(cert.c_str(), 0644);
  {
    std::ofstream config(home_ + "/.gitconfig");
    config << "[http]\n\tsslCAInfo = " << cert << "\n";
  }
  ASSERT_TRUE(testing::runTool("chown", {user_ + ":" + user_, home_ + "/.gitconfig"}));
  const std::uint16_t port = gitFreePort();
  // Its standard input stays open (an ended one makes s_server close the connection); its
  // process group goes with the harness.
  auto tls = testing::SpawnedProcess::Start(
      {"sh", "-c",
       fmt::format("sleep 300 | exec openssl s_server -accept 127.0.0.1:{} -cert {} -key {}", port, cert, pkey)},
      server_.string() + "/s_server.log");
  ASSERT_TRUE(tls) << tls.error().message();
  // The harness stops the shell alone; its pipeline lives in the same process group.
  struct GitGroupStop {
    pid_t group;
    ~GitGroupStop() { ::kill(-group, SIGKILL); }
  } stopTls{(*tls)->pid()};
  for (int i = 0; i < 500 && readGitFile(server_.string() + "/s_server.log").find("ACCEPT") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string url = fmt::format("https://127.0.0.1:{}/o/r.git", port);
  http::Response saved = call(&H::SaveGitCredentials, "POST", "/api/git/credentials",
                              {{"accountId", "a1"}, {"path", "pull"}, {"repoUrl", url}, {"gitToken", token}});
  ASSERT_EQ(saved.status, 200) << testing::bodyOf(saved);
  std::string answers = testing::bodyOf(saved);

  // The terminal sees the base entries but no credential.
  nlohmann::json shown = action({{"path", ""}, {"action", "terminal"}, {"command", "env; cat ~/.gitconfig"}});
  answers += shown.dump();
  EXPECT_THAT(shown["output"].get<std::string>(), ::testing::HasSubstr("GIT_TERMINAL_PROMPT=0"));
  EXPECT_THAT(shown["output"].get<std::string>(), ::testing::Not(::testing::HasSubstr("GIT_CONFIG")));

  // git's request carries the header; the server never answers, so the limit ends the run.
  handler_ = std::make_unique<handlers::GitHandler>(*db_, std::chrono::seconds(4));
  nlohmann::json cloned = action({{"path", "pull"}, {"action", "clone"}});
  answers += cloned.dump();
  EXPECT_THAT(cloned["error"].get<std::string>(), ::testing::HasSubstr("timed out")) << cloned["output"];
  const std::string basic = text::encodeBase64("x-access-token:" + token);
  EXPECT_THAT(readGitFile(server_.string() + "/s_server.log"), ::testing::HasSubstr("Authorization: Basic " + basic));

  // The stored token stays with the address it was saved for: a clone of another repository on
  // the same host, which the header's host scope would cover, goes without it.
  fs::remove_all(home_ + "/pull");
  const std::size_t seen = readGitFile(server_.string() + "/s_server.log").size();
  nlohmann::json elsewhere = action({{"path", "pull"},
                                     {"action", "clone"},
                                     {"repoUrl", fmt::format("https://127.0.0.1:{}/someone-else/x.git", port)}});
  answers += elsewhere.dump();
  const std::string second = readGitFile(server_.string() + "/s_server.log").substr(seen);
  EXPECT_THAT(second, ::testing::HasSubstr("/someone-else/x.git")) << elsewhere["output"];
  EXPECT_THAT(second, ::testing::Not(::testing::HasSubstr("Authorization")));

  http::Response listed = call(&H::GetGitCredentials, "GET", "/api/git/credentials?accountId=a1&path=pull", nullptr);
  answers += testing::bodyOf(listed);
  EXPECT_EQ(nlohmann::json::parse(testing::bodyOf(listed))["gitToken"], "****");
  EXPECT_THAT(answers, ::testing::Not(::testing::HasSubstr(token)));
  EXPECT_THAT(answers, ::testing::Not(::testing::HasSubstr(basic)));
}

}  // namespace
}  // namespace korvel
