// Site certificates on the host: certbot (a stand-in that plays its manual HTTP challenge by
// running the hooks it is given) with the challenge file written by the account's own user, and
// the site file that then serves the certificate, checked by a private nginx.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/paths.h"
#include "handlers/routes.h"
#include "handlers/vhost.h"
#include "http/router.h"
#include "support/auth_fixture.h"
#include "support/nginx_server.h"
#include "support/requests.h"
#include "support/test_certificates.h"
#include "support/text_files.h"
#include "system/host_form.h"
#include "system/nginx.h"
#include "system/process.h"
#include "system/ssl.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::readText;
using testing::writeText;

// The range yields six digits in every draw, so a name looks like kvc482913. A clash with an
// existing user is unlikely but possible; useradd then fails and SetUp stops at its assertion.
std::string certUserSuffix() {
  std::random_device device;
  return std::to_string(std::uniform_int_distribution<unsigned>(100000, 999999)(device));
}

// The token becomes the challenge file's name and the key authorisation its whole content. As in
// ACME, the second is the token, a dot and a thumbprint; both carry the underscore that URL-safe
// base64 allows.
constexpr std::string_view kChallengeToken = "tok_en-1";
constexpr std::string_view kKeyAuthorisation = "tok_en-1.thumb_print";

// Gives a test a private nginx, a real system user whose home lies under the nginx prefix, and a
// certbot script there. Settings are process-wide, so SetUp points them into the prefix and
// TearDown puts them back. The script leaves its traces in files under the prefix, which calls()
// and seen() read.
class SiteCertificates : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp, but TearDown still runs, which is why it has to cope with a
    // null nginx_ and with no user made.
    if (::geteuid() != 0) GTEST_SKIP() << "the challenge file is written as an account user: needs root";
    auto server = testing::NginxServer::Create();
    ASSERT_TRUE(server) << server.error().message();
    nginx_ = std::move(*server);
    NginxSettings ns = nginx_->settings();
    ns.httpPort = testing::freePort();
    ns.httpsPort = testing::freePort();
    // This is the folder the certbot script copies the issued pair into, so a site file built from
    // these settings names files that exist once the script has succeeded.
    ns.certStoreDir = (prefix() / "live").string();
    ns.siteLogBase = (prefix() / "log" / "korvel").string();
    // The files are checked by nginx -t; nothing runs to reload.
    ns.reloadCommand = {"true"};
    setNginxSettings(ns);
    config::setHomeBase((prefix() / "home").string());
    setDevModeForTesting(false);

    user_ = "kvc" + certUserSuffix();
    const fs::path home = prefix() / "home" / user_;
    fs::create_directories(home);
    // -M because the home was created just above, -U so the user gets a group of its own, which
    // the chown loop below then applies.
    auto added = testing::runUserTool("useradd", {"-M", "-U", "-d", home.string(), "-s", "/usr/sbin/nologin", user_});
    ASSERT_TRUE(added) << added.error().message();
    // Set after useradd has succeeded, so TearDown deletes a user this fixture made and not one
    // that was there before.
    userMade_ = true;
    const passwd* entry = ::getpwnam(user_.c_str());
    ASSERT_NE(entry, nullptr);
    uid_ = entry->pw_uid;
    root_ = home / "public_html" / "shop.test";
    fs::create_directories(root_);
    // The folders were created by root. The walk goes up from shop.test through public_html to the
    // user's home and stops before the shared home folder, which stays root's. Without it the
    // account's user could not create .well-known in its own root.
    for (fs::path p = root_; p != home.parent_path(); p = p.parent_path()) {
      ASSERT_EQ(::chown(p.c_str(), entry->pw_uid, entry->pw_gid), 0);
      fs::permissions(p, fs::perms(0755));
    }
    fs::permissions(prefix() / "home", fs::perms(0755));

    const testing::PemPair pem = testing::makeCertificate({{"shop.test", "www.shop.test"}});
    // The pair must be in place before certbot is run, since the script copies it from here as its
    // last act of issuing.
    writeText(prefix() / "issued" / "fullchain.pem", pem.certificate);
    writeText(prefix() / "issued" / "privkey.pem", pem.privateKey);
    // An empty condition leaves the refusal line out of the script; tests that want a failure call
    // useCertbot again, which overwrites the program.
    useCertbot("");
  }
  void TearDown() override {
    nginx_.reset();
    // The result is dropped because a failed clean-up should not keep the settings below from
    // being restored for later tests in this process.
    if (userMade_) (void)testing::runUserTool("userdel", {user_});
    setCertbotSettings(CertbotSettings{});
    setNginxSettings(NginxSettings{});
    config::setHomeBase("/home");
    setDevModeForTesting(true);
  }

  // Reads through nginx_, so it may be called only between its creation in SetUp and its reset in
  // TearDown.
  fs::path prefix() const { return nginx_->prefix(); }

  // certbot as far as the panel meets it: records its arguments, refuses when `refuse` (a shell
  // condition on "$all", the whole argument line) holds, runs the auth hook with a token, notes
  // the challenge file's owner, mode and text as the web server would find it, runs the cleanup
  // hook, and stores the prepared pair under the certificate name.
  void useCertbot(const std::string& refuse) {
    const fs::path program = prefix() / "certbot";
    const std::string challenge = root_.string() + "/.well-known/acme-challenge/" + std::string(kChallengeToken);
    // The argument line is saved and logged before the loop shifts it away, and before the
    // refusal, so refused runs are counted too. The exported variables reach both hooks, as
    // certbot passes them. stat ends its line but cat adds nothing, so "seen" holds owner and
    // mode, a newline, then the file's exact bytes. A challenge file that outlives the cleanup
    // hook makes the run fail.
    writeText(program,
              "#!/bin/sh\n"
              "all=\"$*\"\n"
              "printf '%s\\n' \"$all\" >> '" +
                  (prefix() / "calls").string() +
                  "'\n"
                  "auth=; cleanup=; name=\n"
                  "while [ $# -gt 0 ]; do\n"
                  "  case \"$1\" in\n"
                  "    --manual-auth-hook) auth=\"$2\"; shift ;;\n"
                  "    --manual-cleanup-hook) cleanup=\"$2\"; shift ;;\n"
                  "    --cert-name) name=\"$2\"; shift ;;\n"
                  "  esac\n"
                  "  shift\n"
                  "done\n" +
                  (refuse.empty() ? std::string() : "if " + refuse + "; then echo 'refused'; exit 1; fi\n") +
                  "export CERTBOT_TOKEN='" + std::string(kChallengeToken) + "' CERTBOT_VALIDATION='" +
                  std::string(kKeyAuthorisation) +
                  "'\n"
                  "sh -c \"$auth\" || { echo 'auth hook failed'; exit 1; }\n"
                  "stat -c '%u %a' '" +
                  challenge + "' >> '" + (prefix() / "seen").string() + "'\ncat '" + challenge + "' >> '" +
                  (prefix() / "seen").string() +
                  "'\n"
                  "sh -c \"$cleanup\" || { echo 'cleanup hook failed'; exit 1; }\n"
                  "[ -e '" +
                  challenge + "' ] && { echo 'challenge left behind'; exit 1; }\n" + "mkdir -p '" +
                  (prefix() / "live").string() + "'/\"$name\"\ncp '" + (prefix() / "issued").string() + "'/*.pem '" +
                  (prefix() / "live").string() + "'/\"$name\"/\n" +
                  // certbot keeps the hooks in the lineage's renewal file for the renewals.
                  "mkdir -p '" + (prefix() / "renewal").string() +
                  "'\nprintf 'authenticator = manual\\nmanual_auth_hook = \"%s\"\\n' \"$auth\" > '" +
                  (prefix() / "renewal").string() + "'/\"$name\".conf\n");
    fs::permissions(program, fs::perms(0755));
    CertbotSettings s;
    s.program = program.string();
    // The hooks run the real panel binary; certbot alone is played by a script.
    s.hookProgram = KORVEL_BINARY;
    setCertbotSettings(s);
  }

  // The file appears with the first run, so an empty string means certbot was not started. Later
  // runs append, and a second useCertbot does not clear it.
  std::string calls() const { return fs::exists(prefix() / "calls") ? readText(prefix() / "calls") : std::string(); }
  std::string seen() const { return fs::exists(prefix() / "seen") ? readText(prefix() / "seen") : std::string(); }

  std::unique_ptr<testing::NginxServer> nginx_;
  std::string user_;
  uid_t uid_ = 0;
  bool userMade_ = false;
  fs::path root_;
};

TEST_F(SiteCertificates, TheAccountUserWritesTheChallengeAndTheSiteThenServesTheCertificate) {
  ASSERT_TRUE(IssueCertbotSSL("shop.test", root_.string(), "owner@shop.test", nginx_->confDir(), "default"));

  const std::string line = calls();
  EXPECT_THAT(line, HasSubstr("certonly --manual --preferred-challenges http --manual-auth-hook "));
  EXPECT_THAT(line, HasSubstr(std::string(KORVEL_BINARY) + " " + std::string(kChallengeHookWord) + " auth "));
  EXPECT_THAT(line, HasSubstr("--cert-name shop.test"));
  // The newline in the expected text pins the end of the line: no further name or option follows
  // the two domains.
  EXPECT_THAT(line, HasSubstr("--email owner@shop.test -d shop.test -d www.shop.test\n"));
  EXPECT_THAT(line, Not(HasSubstr("--webroot")));
  // Owned by the account's user, readable by the web server, and gone after the cleanup hook.
  EXPECT_EQ(seen(), std::to_string(uid_) + " 644\n" + std::string(kKeyAuthorisation));
  EXPECT_FALSE(fs::exists(root_ / ".well-known" / "acme-challenge" / std::string(kChallengeToken)));

  const std::string site = readText(vhostPath(nginx_->confDir(), "shop.test"));
  EXPECT_THAT(site, HasSubstr("ssl_certificate " + (prefix() / "live/shop.test/fullchain.pem").string() + ";"));
  // nginx loads the certificate and key during its test, so this also covers the stored pair, not
  // just the syntax.
  EXPECT_TRUE(nginx_->test()) << "nginx accepts the HTTPS site";
  EXPECT_EQ(CertStatus("shop.test", nginx_->confDir()).status, "active");
}

TEST_F(SiteCertificates, AFolderTheAccountLinksElsewhereIsNotWrittenThrough) {
  // The account points .well-known at a folder only root may write to.
  const fs::path rootOnly = prefix() / "root-only";
  // Made by root and mode 0755, so the account's user can enter and read but not write. A hook
  // writing as root would succeed here, which is what makes the outcome tell the two apart.
  fs::create_directories(rootOnly / "acme-challenge");
  fs::permissions(rootOnly, fs::perms(0755));
  fs::permissions(rootOnly / "acme-challenge", fs::perms(0755));
  fs::create_directory_symlink(rootOnly, root_ / ".well-known");
  // lchown changes the link itself. A plain chown would follow it and hand the target to the
  // account, and the write would then be allowed. The -1 leaves the group as it is.
  ASSERT_EQ(::lchown((root_ / ".well-known").c_str(), uid_, static_cast<gid_t>(-1)), 0);

  Result<void> issued = IssueCertbotSSL("shop.test", root_.string(), "", nginx_->confDir(), "default");
  ASSERT_FALSE(issued);
  EXPECT_THAT(issued.error().message(), HasSubstr("certbot failed for shop.test, www.shop.test: "));
  // This text is echoed by the script when the auth hook exits non-zero, so the failure is pinned
  // to the write and not to a later step.
  EXPECT_THAT(issued.error().message(), HasSubstr("auth hook failed"));
  EXPECT_TRUE(fs::is_empty(rootOnly / "acme-challenge"));
  EXPECT_FALSE(fs::exists(vhostPath(nginx_->confDir(), "shop.test")));
}

TEST_F(SiteCertificates, AWwwNameCertbotCannotValidateLeavesTheBareName) {
  // grep matches while the www name is among the arguments, and the echo puts a DNS error naming
  // it into the output. A run with the bare name does not match and goes through. The -- keeps
  // grep from taking the pattern for an option.
  useCertbot("echo \"$all\" | grep -q -- '-d www.shop.test' && echo 'NXDOMAIN looking up A for www.shop.test'");
  ASSERT_TRUE(IssueCertbotSSL("shop.test", root_.string(), "", nginx_->confDir(), "default"));
  std::vector<std::string> runs;
  std::istringstream in(calls());
  for (std::string line; std::getline(in, line);) runs.push_back(line);
  ASSERT_EQ(runs.size(), 2U) << calls();
  EXPECT_THAT(runs[0], HasSubstr("-d shop.test -d www.shop.test"));
  // "-d shop.test" also occurs in the two-name line, so a substring check would prove nothing; the
  // end of the line shows that www is gone.
  EXPECT_THAT(runs[1], ::testing::EndsWith("-d shop.test"));
  EXPECT_EQ(CertStatus("shop.test", nginx_->confDir()).status, "active");
}

TEST_F(SiteCertificates, AnyOtherFailureIsReportedWithoutASecondRun) {
  // Refuses every run with an output that names no host, unlike the lookup failure in the test
  // above.
  useCertbot("true");
  Result<void> issued = IssueCertbotSSL("shop.test", root_.string(), "", nginx_->confDir(), "default");
  ASSERT_FALSE(issued);
  EXPECT_THAT(issued.error().message(), ::testing::StartsWith("certbot failed for shop.test, www.shop.test: refused"));
  const std::string runs = calls();
  // The script logs one line per run, so one newline means one run.
  EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 1) << runs;
}

TEST_F(SiteCertificates, ARootOutsideTheHomesRunsNothing) {
  Result<void> issued =
      IssueCertbotSSL("shop.test", (prefix() / "srv" / "shop").string(), "", nginx_->confDir(), "default");
  ASSERT_FALSE(issued);
  EXPECT_THAT(issued.error().message(), HasSubstr("is not under"));
  // An empty log shows that the root was refused before certbot was started.
  EXPECT_EQ(calls(), "");
}

// The hook as certbot runs it, with what it must refuse before touching anything.
TEST_F(SiteCertificates, TheChallengeHookRefusesWhatIsNotAnAccountsOwnRoot) {
  const std::string home = (prefix() / "home").string();
  struct Case {
    std::vector<std::string> args;
    std::string token;
    std::string validation;
    // 0 is done, 1 a refused root, user, token or validation, 2 a wrong call: an unknown action or
    // a missing argument.
    int status;
  };
  const std::string own = root_.string();
  // Order matters: the first case writes the file that the second removes, and cleanup gets by
  // with an empty validation. The root ending in three ".." steps climbs from shop.test past
  // public_html and the user's home to the shared home folder.
  const std::vector<Case> cases = {
      {{"auth", home, user_, own}, "tok", "tok.x", 0},
      {{"cleanup", home, user_, own}, "tok", "", 0},
      {{"auth", home, user_, prefix().string()}, "tok", "tok.x", 1},
      {{"auth", home, user_, own + "/../../.."}, "tok", "tok.x", 1},
      {{"auth", home, "root", "/root"}, "tok", "tok.x", 1},
      {{"auth", home, user_, own}, "../../escape", "tok.x", 1},
      {{"auth", home, user_, own}, "", "tok.x", 1},
      {{"auth", home, user_, own}, "tok", "tok.x; rm -rf /", 1},
      {{"remove", home, user_, own}, "tok", "tok.x", 2},
      {{"auth", home, user_}, "tok", "tok.x", 2},
  };
  for (const Case& c : cases) {
    Command command;
    command.program = KORVEL_BINARY;
    command.args = {std::string(kChallengeHookWord)};
    command.args.insert(command.args.end(), c.args.begin(), c.args.end());
    // For the empty token the variable is set but has no value, rather than being absent.
    command.env = {"CERTBOT_TOKEN=" + c.token, "CERTBOT_VALIDATION=" + c.validation};
    command.timeout = std::chrono::seconds(30);
    const ProcessResult r = runProcess(command);
    EXPECT_EQ(r.exitCode, c.status) << ::testing::PrintToString(c.args) << " " << c.token << ": " << r.output;
  }
  // Only the accepted pair touched anything: the file came and went inside the root.
  EXPECT_TRUE(fs::exists(root_ / ".well-known" / "acme-challenge"));
  // Cleanup takes away the file and leaves the folders it was in.
  EXPECT_TRUE(fs::is_empty(root_ / ".well-known" / "acme-challenge"));
  // This folder and the next are where the two roots outside the account's home, the prefix and
  // the climbing path, would have left their files.
  EXPECT_FALSE(fs::exists(prefix() / ".well-known"));
  EXPECT_FALSE(fs::exists(prefix() / "home" / ".well-known"));
}

}  // namespace
}  // namespace korvel::system

namespace korvel::system {
namespace {

// The editor's save on a host with nginx: a text nginx refuses is answered 400 with nginx's
// reason, and the site keeps its previous file.
class SiteFileEditorOnNginx : public testing::RouterDbTest {
 protected:
  void SetUp() override {
    // The base comes first because the database and addAccount used below are its own; TearDown
    // undoes things in the reverse order.
    RouterDbTest::SetUp();
    auto server = testing::NginxServer::Create();
    ASSERT_TRUE(server) << server.error().message();
    nginx_ = std::move(*server);
    NginxSettings ns = nginx_->settings();
    ns.httpPort = testing::freePort();
    ns.certStoreDir = (nginx_->prefix() / "live").string();
    ns.siteLogBase = (nginx_->prefix() / "log" / "korvel").string();
    ns.reloadCommand = {"true"};
    setNginxSettings(ns);
    config::setHomeBase((nginx_->prefix() / "home").string());
    setDevModeForTesting(false);
    cfg_.NginxConfigDir = nginx_->confDir();

    addAccount("kvedit", "active");
    root_ = (nginx_->prefix() / "home" / "kvedit" / "public_html").string();
    // The id d1 is the one save() puts in its URL, and the domain belongs to the account added
    // above.
    ASSERT_TRUE(db->exec("INSERT INTO domains (id, account_id, name, document_root) VALUES ('d1', 'kvedit', ?, ?)",
                         "shop.test", root_));
    handler_ = handlers::NewVhostHandler(*db, cfg_);
    router_ = makeRouter();
    ASSERT_TRUE(router_);
    // The group's function sets the role directly on the request, so the handler is reached
    // without a login.
    router_->root()
        .group("/api/admin", {[](http::Context& ctx) { ctx.set(http::ctxkey::role, "superadmin"); }})
        .post("/domains/:id/nginx-config", handlers::route(*handler_, &handlers::VhostHandler::SaveNginxConfig));
  }
  void TearDown() override {
    nginx_.reset();
    setNginxSettings(NginxSettings{});
    config::setHomeBase("/home");
    setDevModeForTesting(true);
    RouterDbTest::TearDown();
  }

  http::Response save(const std::string& text) {
    http::Request request = testing::makeRequest("POST", "/api/admin/domains/d1/nginx-config");
    // Building the body as JSON escapes the newlines and quotes of the site text.
    request.body = http::RequestBody::fromMemory(nlohmann::json{{"config", text}}.dump());
    return serve(*router_, std::move(request));
  }

  std::unique_ptr<testing::NginxServer> nginx_;
  config::Config cfg_;
  std::string root_;
  std::unique_ptr<handlers::VhostHandler> handler_;
  // Declared after handler_, so it is destroyed first and its route does not outlive the handler
  // it was given.
  std::unique_ptr<http::Router> router_;
};

TEST_F(SiteFileEditorOnNginx, ARefusedTextLeavesThePreviousFile) {
  // There has to be an accepted file first, or "keeps its previous file" could not be told from
  // "wrote nothing".
  ASSERT_TRUE(WriteNginxConfig("shop.test", root_, nginx_->confDir(), "default"));
  const std::string site = vhostPath(nginx_->confDir(), "shop.test");
  const std::string before = readText(site);

  http::Response refused = save("server {\n    nonsense;\n}\n");
  EXPECT_EQ(refused.status, 400);
  EXPECT_THAT(testing::errorOf(refused), HasSubstr("unknown directive \"nonsense\""));
  EXPECT_EQ(readText(site), before);

  // A trailing comment changes the bytes but not the meaning, so nginx accepts it and the
  // comparison below shows the text was stored exactly as sent.
  const std::string edited = before + "# tuned by hand\n";
  http::Response saved = save(edited);
  EXPECT_EQ(saved.status, 200) << testing::bodyOf(saved);
  EXPECT_EQ(readText(site), edited);
  EXPECT_TRUE(nginx_->test());
}

}  // namespace
}  // namespace korvel::system
