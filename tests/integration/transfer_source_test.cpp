// The sources of account transfers against real servers on loopback: an OpenSSH sshd whose forced
// command answers only the exact remote commands it was given (so every command the panel sends
// is compared byte for byte), logging in as a throw-away system user with a password; and a
// stand-in WHM API over TLS. Checked both below the routes and through the real executable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/api_client.h"
#include "support/fake_whm.h"
#include "support/nginx_server.h"
#include "support/panel.h"
#include "support/panel_db.h"
#include "support/sshd_server.h"
#include "support/temp_dir.h"
#include "support/text_files.h"
#include "system/process.h"
#include "system/remote_ssh.h"
#include "system/safety.h"
#include "system/whm.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The forced command: the exact command text selects a canned answer; anything else fails.
constexpr const char* kTransferAnswerScript = R"sh(d=$(dirname "$0")
for f in "$d"/*.cmd; do
  [ -f "$f" ] || continue
  if [ "$(cat "$f")" = "$SSH_ORIGINAL_COMMAND" ]; then
    b=${f%.cmd}
    cat "$b.out"
    [ -f "$b.err" ] && cat "$b.err" >&2
    exit "$(cat "$b.rc")"
  fi
done
printf 'unexpected command: %s\n' "$SSH_ORIGINAL_COMMAND" >&2
exit 97
)sh";

const std::string kKorvelListing =
    R"cmd(for f in /etc/nginx/conf.d/*.conf; do r=$(awk '$1=="root"{gsub(";","",$2);print $2;exit}' "$f"); case "$r" in /home/*/public_html) echo "$(echo "$r" | cut -d/ -f3) $(basename "$f" .conf)";; esac; done)cmd";
const std::string kCentminDomains =
    R"cmd(if [ -d /home/nginx/domains ]; then find /home/nginx/domains/ -mindepth 1 -maxdepth 1 -type d -printf "%f\n"; fi)cmd";
const std::string kCentminDatabases =
    R"cmd(mysql -N -e "SHOW DATABASES" 2>/dev/null | grep -v -E "^(information_schema|performance_schema|mysql|sys)$")cmd";

const std::string kWhmAccounts = R"({"metadata":{"result":1},"data":{"acct":[
  {"user":"alice","domain":"Alice.Example.COM","plan":"gold","diskused":"10M","disklimit":"unlimited",
   "email":"a@example.com","ip":"192.0.2.1","startdate":"21 Jan 01","suspended":0,"extra":"x"},
  {"user":"Bad User","domain":"bad.example.com","suspended":0},
  {"user":"bob","domain":"not a domain","suspended":0},
  {"user":"carol","domain":"carol.example.net","plan":"basic","suspended":1}
]}})";

class TransferSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a system user";
    std::random_device device;
    user_ = "kvm" + std::to_string(std::uniform_int_distribution<unsigned>(100000, 999999)(device));
    base_ = testing::TempDir("korvel-transfer-");
    ::chmod(base_.path().c_str(), 0755);
    fs::create_directories(base_.path() / "home");
    fs::create_directories(base_.path() / "remote");
    ::chmod((base_.path() / "remote").c_str(), 0755);
    testing::writeText(base_.path() / "remote" / "answer.sh", kTransferAnswerScript);
    auto added =
        testing::runUserTool("useradd", {"-M", "-U", "-d", (base_.path() / "home").string(), "-s", "/bin/sh", user_});
    ASSERT_TRUE(added) << added.error().message();
    userMade_ = true;
    Command chpasswd;
    chpasswd.program = "chpasswd";
    chpasswd.stdinData = user_ + ":" + password_ + "\n";
    chpasswd.timeout = std::chrono::seconds(30);
    ASSERT_TRUE(runProcess(chpasswd).ok());
    testing::SshdServer::Options options;
    options.passwordAuth = true;
    options.extraConfig = "ForceCommand /bin/sh " + (base_.path() / "remote" / "answer.sh").string();
    auto started = testing::SshdServer::Start(options);
    ASSERT_TRUE(started) << started.error().message();
    sshd_ = std::move(*started);
  }
  void TearDown() override {
    sshd_.reset();
    if (userMade_) (void)testing::runUserTool("userdel", {user_});
  }

  // The canned answer to one exact command.
  void answer(const std::string& command, const std::string& out, const std::string& err = "", int rc = 0) {
    const fs::path b = base_.path() / "remote" / std::to_string(answers_++);
    testing::writeText(b.string() + ".cmd", command);
    testing::writeText(b.string() + ".out", out);
    testing::writeText(b.string() + ".rc", std::to_string(rc));
    if (!err.empty()) testing::writeText(b.string() + ".err", err);
  }

  RemoteSSH source(std::string hostKey = "") const {
    return RemoteSSH{.Host = "127.0.0.1",
                     .Port = sshd_->port(),
                     .User = user_,
                     .Password = password_,
                     .HostKey = std::move(hostKey)};
  }

  // The server key's fingerprint as OpenSSH's own tool gives it.
  std::string serverFingerprint() const {
    Command keygen;
    keygen.program = "ssh-keygen";
    keygen.args = {"-l", "-E", "sha256", "-f", (sshd_->dir() / "host_key.pub").string()};
    keygen.timeout = std::chrono::seconds(30);
    const ProcessResult listed = runProcess(keygen);
    EXPECT_TRUE(listed.ok()) << listed.output;
    const auto start = listed.output.find("SHA256:");
    return listed.output.substr(start, listed.output.find(' ', start) - start);
  }

  std::size_t passwordAttempts() const {
    const std::string log = sshd_->log();
    std::size_t count = 0;
    for (std::size_t at = log.find("password for"); at != std::string::npos; at = log.find("password for", at + 1)) {
      ++count;
    }
    return count;
  }

  std::string user_;
  std::string password_ = "Transfer-Pass-7319";
  testing::TempDir base_;
  bool userMade_ = false;
  int answers_ = 0;
  std::unique_ptr<testing::SshdServer> sshd_;
};

TEST_F(TransferSourceTest, FirstContactShowsTheKeyWithoutSendingThePassword) {
  auto seen = source().Fingerprint();
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ(*seen, serverFingerprint());

  struct DialRefusal {
    std::string hostKey;
    std::string user;
    std::string error;
  };
  const std::vector<DialRefusal> refusals = {
      {"", user_, std::string(ErrHostKeyNotConfirmed)},
      {"SHA256:", user_, "host key does not match the confirmed fingerprint"},
      {"sha256:" + seen->substr(7), user_, std::string(ErrHostKeyNotConfirmed)},
      {"SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", user_,
       "host key does not match the confirmed fingerprint"},
      {*seen, "two words", "invalid SSH host or user"},
  };
  for (const DialRefusal& c : refusals) {
    RemoteSSH r = source(c.hostKey);
    r.User = c.user;
    auto dialled = r.Dial();
    ASSERT_FALSE(dialled) << c.hostKey;
    EXPECT_EQ(dialled.error().message(), c.error) << c.hostKey;
  }
  EXPECT_EQ(passwordAttempts(), 0U) << sshd_->log();

  RemoteSSH wrong = source(*seen);
  wrong.Password = "not-the-password";
  auto refused = wrong.Dial();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), StartsWith("ssh login failed: "));
  EXPECT_THAT(sshd_->log(), HasSubstr("Failed password for " + user_));

  EXPECT_TRUE(source(*seen).Dial()) << sshd_->log();
  EXPECT_THAT(sshd_->log(), HasSubstr("Accepted password for " + user_));
}

TEST_F(TransferSourceTest, ClosedPortFailsTheConnection) {
  RemoteSSH closed = source();
  closed.Port = testing::freePort();
  auto seen = closed.Fingerprint();
  ASSERT_FALSE(seen);
  EXPECT_THAT(seen.error().message(), StartsWith("ssh connection failed: "));
}

TEST_F(TransferSourceTest, CommandsRunExactlyAndFailuresCarryStandardError) {
  const std::string key = serverFingerprint();
  const std::string quoted = "ls -la " + ShellQuote("/home/x'; rm -rf / #/public_html");
  answer(quoted, "listing\n");
  const std::string longError(1500, 'e');
  answer("false-with-text", "partial output\n", "  \n" + longError + "\n\t", 3);

  auto ran = source(key).Run(quoted);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(*ran, "listing\n");

  std::string partial;
  auto failed = source(key).Run("false-with-text", &partial);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "remote command failed: exit status 3 " + longError.substr(0, 1000));
  EXPECT_EQ(partial, "partial output\n");

  auto unknown = source(key).Run("ls -la /home/x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "remote command failed: exit status 97 unexpected command: ls -la /home/x");

  const fs::path file = base_.path() / "streamed";
  ASSERT_TRUE(source(key).StreamToFile(quoted, file.string()));
  EXPECT_EQ(testing::readText(file), "listing\n");
  EXPECT_FALSE(source(key).StreamToFile(quoted, file.string())) << "an existing file is never written over";
}

// --- The routes, through the real executable ---

class TransferRoutesTest : public TransferSourceTest {
 protected:
  void SetUp() override {
    TransferSourceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    panel_ = std::make_unique<testing::PanelProcess>(testing::PanelProcess::Options::withAdmin2FA(false));
    admin_ = std::make_unique<testing::ApiClient>(testing::loginAdmin(*panel_));
  }
  void TearDown() override {
    admin_.reset();
    panel_.reset();
    TransferSourceTest::TearDown();
  }

  nlohmann::json body(const std::string& type, const std::string& hostKey = "") const {
    return {{"sourceType", type}, {"hostname", "127.0.0.1"}, {"sshPort", sshd_->port()},
            {"sshUser", user_},   {"sshPass", password_},    {"sshHostKey", hostKey}};
  }
  testing::HttpReply post(const std::string& path, const nlohmann::json& value) {
    return admin_->post("/api/admin/transfer/" + path, value.dump());
  }

  std::unique_ptr<testing::PanelProcess> panel_;
  std::unique_ptr<testing::ApiClient> admin_;
};

TEST_F(TransferRoutesTest, KorvelAndCentminSourcesAreListedOverThePinnedKey) {
  const std::string key = serverFingerprint();
  answer(kKorvelListing,
         "alice alice.example.com\nalice second.example.com\nbob bob.example.org\nBad bad.example.com\n"
         "carol\ndave two fields.example.com\n\n");
  answer(kCentminDomains, "Shop.Example.com\n  blog.example.net \nbad_domain\n");
  answer(kCentminDatabases, "shopdb\nbad-name\n  blogdb\n", "mysql: access denied", 1);

  testing::HttpReply connected = post("connect", body("korvel"));
  ASSERT_EQ(connected.status, 200) << connected.body;
  EXPECT_EQ(testing::jsonOf(connected)["sshHostKey"], key);
  EXPECT_EQ(testing::jsonOf(connected)["message"],
            "Connected. Confirm that this SSH host key belongs to the source server: " + key);
  EXPECT_EQ(passwordAttempts(), 0U) << "connect sends no password";

  testing::HttpReply unconfirmed = post("accounts", body("korvel"));
  EXPECT_EQ(unconfirmed.status, 502);
  EXPECT_EQ(testing::errorOf(unconfirmed), "confirm the source server's SSH host key first");

  testing::HttpReply listed = post("accounts", body("korvel", key));
  ASSERT_EQ(listed.status, 200) << listed.body;
  const nlohmann::json accounts = testing::jsonOf(listed)["accounts"];
  ASSERT_EQ(accounts.size(), 2U) << listed.body;
  EXPECT_EQ(accounts[0], nlohmann::json({{"username", "alice"},
                                         {"domain", "alice.example.com"},
                                         {"plan", ""},
                                         {"diskUsed", "N/A"},
                                         {"diskLimit", "N/A"},
                                         {"email", ""},
                                         {"ip", ""},
                                         {"startDate", ""},
                                         {"suspended", false}}));
  EXPECT_EQ(accounts[1]["username"], "bob");

  testing::HttpReply centmin = post("accounts", body("centminmod", key));
  ASSERT_EQ(centmin.status, 200) << centmin.body;
  EXPECT_EQ(testing::jsonOf(centmin)["domains"], nlohmann::json({"shop.example.com", "blog.example.net"}));
  EXPECT_EQ(testing::jsonOf(centmin)["databases"], nlohmann::json({"shopdb", "blogdb"}));

  nlohmann::json wrongPassword = body("korvel", key);
  wrongPassword["sshPass"] = "wrong-password-123";
  testing::HttpReply refused = post("accounts", wrongPassword);
  EXPECT_EQ(refused.status, 502);
  EXPECT_THAT(testing::errorOf(refused), StartsWith("ssh login failed: "));

  testing::HttpReply changed = post("accounts", body("korvel", "SHA256:" + std::string(43, 'A')));
  EXPECT_EQ(changed.status, 502);
  EXPECT_THAT(testing::errorOf(changed), HasSubstr("host key does not match the confirmed fingerprint"));
}

TEST_F(TransferRoutesTest, ConnectToAClosedPortAnswersWithoutAKey) {
  nlohmann::json closed = body("korvel");
  closed["sshPort"] = testing::freePort();
  testing::HttpReply reply = post("connect", closed);
  EXPECT_EQ(reply.status, 502);
  EXPECT_THAT(testing::errorOf(reply), StartsWith("ssh connection failed: "));
  EXPECT_EQ(testing::jsonOf(reply)["sshHostKey"], "");
}

TEST_F(TransferRoutesTest, WhmAccountsComeFromItsApi) {
  auto whm = testing::FakeWhmServer::Start(kWhmAccounts);
  ASSERT_TRUE(whm) << whm.error().message();
  const std::string key = serverFingerprint();
  nlohmann::json request = body("whm");
  request["port"] = (*whm)->port();
  request["username"] = "denied";
  request["password"] = "whm-password";
  request["insecureTls"] = true;

  testing::HttpReply denied = post("connect", request);
  EXPECT_EQ(denied.status, 502);
  EXPECT_EQ(testing::errorOf(denied), "SSH works but the WHM API failed: authentication failed");
  EXPECT_EQ(testing::jsonOf(denied)["sshHostKey"], key);

  request["username"] = "root";
  request["apiToken"] = "TOKEN123";
  testing::HttpReply connected = post("connect", request);
  EXPECT_EQ(connected.status, 200) << connected.body;

  testing::HttpReply listed = post("accounts", request);
  ASSERT_EQ(listed.status, 200) << listed.body;
  const nlohmann::json accounts = testing::jsonOf(listed)["accounts"];
  ASSERT_EQ(accounts.size(), 2U) << listed.body;
  EXPECT_EQ(accounts[0], nlohmann::json({{"username", "alice"},
                                         {"domain", "alice.example.com"},
                                         {"plan", "gold"},
                                         {"diskUsed", "10M"},
                                         {"diskLimit", "unlimited"},
                                         {"email", "a@example.com"},
                                         {"ip", "192.0.2.1"},
                                         {"startDate", "21 Jan 01"},
                                         {"suspended", false}}));
  EXPECT_EQ(accounts[1]["username"], "carol");
  EXPECT_EQ(accounts[1]["suspended"], true);
  EXPECT_THAT((*whm)->requests(), HasSubstr("/json-api/listaccts?api.version=1 whm root:TOKEN123\n"));

  request["insecureTls"] = false;
  testing::HttpReply verified = post("accounts", request);
  EXPECT_EQ(verified.status, 502);
  EXPECT_THAT(testing::errorOf(verified), StartsWith("Failed to fetch accounts from WHM: "));
  EXPECT_THAT(testing::errorOf(verified), HasSubstr("certificate"));
  EXPECT_THAT(testing::errorOf(verified), Not(HasSubstr("TOKEN123")));
}

// --- The WHM client alone ---

TEST(WhmClientTest, AnswersOfTheApi) {
  auto whm = testing::FakeWhmServer::Start(kWhmAccounts);
  ASSERT_TRUE(whm) << whm.error().message();
  struct WhmCase {
    std::string user;
    bool insecure;
    std::string error;  // "" for success; a prefix otherwise
  };
  const std::vector<WhmCase> cases = {
      {"root", true, ""},
      {"root", false, "Get \"https://localhost:"},
      {"denied", true, "authentication failed"},
      {"garbage", true, "unexpected WHM response"},
      {"huge", true, "unexpected WHM response"},
      {"redirect", true, "unexpected WHM response"},
  };
  for (const WhmCase& c : cases) {
    const WhmQuery query{.host = "localhost",
                         .port = (*whm)->port(),
                         .username = c.user,
                         .password = "basic-secret",
                         .apiToken = "",
                         .insecureTls = c.insecure};
    auto listed = FetchWhmAccounts(query);
    if (c.error.empty()) {
      ASSERT_TRUE(listed) << c.user << ": " << listed.error().message();
      EXPECT_EQ(listed->size(), 4U);
      EXPECT_EQ((*listed)[0].domain, "Alice.Example.COM");
      EXPECT_EQ((*listed)[3].suspended, 1);
    } else {
      ASSERT_FALSE(listed) << c.user;
      EXPECT_THAT(listed.error().message(), StartsWith(c.error)) << c.user;
      EXPECT_THAT(listed.error().message(), Not(HasSubstr("basic-secret")));
    }
  }
  const std::string log = (*whm)->requests();
  EXPECT_THAT(log, HasSubstr("Basic cm9vdDpiYXNpYy1zZWNyZXQ="));  // root:basic-secret
  EXPECT_THAT(log, Not(HasSubstr("/elsewhere"))) << "redirects are not followed";
}

}  // namespace
}  // namespace korvel::system
