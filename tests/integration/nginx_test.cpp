/*
 * Drives the site operations of system/nginx.h against a real private nginx and checks the files
 * they leave, the errors they return and the answers a client gets. The fixture installs
 * process-wide settings that point every path and port into the server's prefix, so a test writes
 * a document root, perhaps a certificate, and then calls WriteNginxConfig, ApplyVhost or
 * RemoveNginxConfig on conf.d. SetUp does not start nginx: tests of live behaviour call start()
 * before their first change, while tests of files alone swap the reload command for one that does
 * nothing. Refused changes are judged by conf.d holding exactly what it held before.
 */
#include "system/nginx.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/paths.h"
#include "handlers/nginx_reload.h"
#include "http/context.h"
#include "support/nginx_server.h"
#include "support/site_lineage.h"
#include "support/text_files.h"
#include "system/host_form.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::NginxServer;

using testing::readText;
using testing::writeText;

// Sorted because directory_iterator gives no order, while the tests compare the result with
// ElementsAre, which does. Naming every entry also exposes leftover temporary files, not just
// missing sites.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A private nginx whose conf.d takes the sites, with the homes, logs and certificate store of the
// site operations inside its prefix and the template's ports on free loopback ports.
class NginxSites : public ::testing::Test {
 protected:
  // The server comes first because prefix() and conf() read from it. Its own settings are the
  // base, so its commands are kept and only ports and directories are replaced.
  void SetUp() override {
    auto server = NginxServer::Create();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    httpPort_ = testing::freePort();
    httpsPort_ = testing::freePort();
    settings_ = server_->settings();
    settings_.httpPort = httpPort_;
    settings_.httpsPort = httpsPort_;
    settings_.certStoreDir = (prefix() / "live").string();
    settings_.siteLogBase = (prefix() / "log" / "korvel").string();
    setNginxSettings(settings_);
    config::setHomeBase((prefix() / "home").string());
    setDevModeForTesting(false);
  }
  // These settings are process-wide; without this the next test in the same binary would inherit
  // this test's ports and paths.
  void TearDown() override {
    server_.reset();
    setNginxSettings(NginxSettings{});
    config::setHomeBase("/home");
  }

  fs::path prefix() const { return server_->prefix(); }
  std::string conf() const { return server_->confDir(); }

  // public_html of an account with an index page that names the site.
  std::string makeSite(const std::string& user, const std::string& domain) {
    fs::path root = prefix() / "home" / user / "public_html" / domain;
    writeText(root / "index.html", "hello " + domain);
    writeText(root / ".env", "SECRET=1");
    writeText(root / "x.sql", "DROP TABLE x;");
    writeText(root / ".well-known" / "acme-challenge" / "token", "acme " + domain);
    // Opens each directory from the document root up to, but not including, the prefix, since a
    // worker needs search permission on every level to reach the files. For alice and shop.test
    // that is shop.test, public_html, alice and home. The loop ends only because root lies below
    // the prefix.
    for (fs::path p = root; p != prefix(); p = p.parent_path()) fs::permissions(p, fs::perms(0755));
    return root.string();
  }

  // A throw-away self-signed pair in the certificate store under the given name.
  void makeCert(const std::string& name, const std::string& commonName) {
    // The folder name is what a site is matched by, so a pair must be made before the site is
    // written. commonName only fills the subject.
    fs::path dir = prefix() / "live" / name;
    fs::create_directories(dir);
    auto made = testing::runTool(
        "openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=" + commonName,
                    "-keyout", (dir / "privkey.pem").string(), "-out", (dir / "fullchain.pem").string()});
    ASSERT_TRUE(made) << made.error().message();
    // As the panel's issue for a site of alice leaves it.
    testing::writeSiteRenewalFile(prefix() / "live", name, "alice", (prefix() / "home").string());
  }

  // Site changes are checked by nginx -t but nothing is running to reload.
  void withoutReload() {
    // The command true exits with 0 and signals nobody, so a change can succeed without a master
    // process. Ports and directories in settings_ stay as SetUp chose them.
    settings_.reloadCommand = {"true"};
    setNginxSettings(settings_);
  }

  std::unique_ptr<NginxServer> server_;
  // The test's copy of the installed settings. Changing it has no effect until it is passed to
  // setNginxSettings again.
  NginxSettings settings_;
  int httpPort_ = 0;
  int httpsPort_ = 0;
};

TEST_F(NginxSites, EveryRenderedFormPassesTheConfigurationTest) {
  withoutReload();
  makeCert("secure.test", "secure.test");
  // twin.test gets no pair under its own name, only under www, which forces the fallback checked
  // further down.
  makeCert("www.twin.test", "www.twin.test");
  makeCert("locked.test", "locked.test");
  struct Site {
    std::string domain;
    std::string php;
    std::string firstLine;
  };
  const std::vector<Site> sites = {
      {"shop.test", "default", "# Managed by Korvel."},   // plain, with its www twin
      {"blog.shop.test", "8.2", "# Managed by Korvel."},  // plain, no twin
      {"secure.test", "", "# Managed by Korvel."},        // TLS
      {"twin.test", "8.4", "# Managed by Korvel."},       // TLS from the www name's pair
  };
  for (const Site& site : sites) {
    auto written = WriteNginxConfig(site.domain, makeSite("alice", site.domain), conf(), site.php);
    ASSERT_TRUE(written) << site.domain << ": " << written.error().message();
    EXPECT_THAT(readText(conf() + "/" + site.domain + ".conf"), ::testing::StartsWith(site.firstLine));
  }
  // The trailing space matters: without it ssl_certificate_key alone would satisfy the match.
  EXPECT_THAT(readText(conf() + "/secure.test.conf"), HasSubstr("ssl_certificate "));
  EXPECT_THAT(readText(conf() + "/twin.test.conf"), HasSubstr("/www.twin.test/fullchain.pem;"));
  // Suspended pages in three forms: paused.test has no certificate, locked.test has one, and
  // old.shop.test is a subdomain, which gets no www twin.
  for (const char* domain : {"paused.test", "locked.test", "old.shop.test"}) {
    auto suspended = ApplyVhost(domain, SuspendedVhost(domain), conf());
    ASSERT_TRUE(suspended) << domain << ": " << suspended.error().message();
  }
  EXPECT_THAT(readText(conf() + "/locked.test.conf"), HasSubstr("listen " + std::to_string(httpsPort_) + " ssl;"));
  // The leading spaces and the closing semicolon with its newline pin the whole directive, so a
  // www name before or after this one would fail the match.
  EXPECT_THAT(readText(conf() + "/old.shop.test.conf"), HasSubstr("    server_name old.shop.test;\n"));
  // The site operations made the log folder nginx writes to.
  EXPECT_TRUE(fs::is_directory(prefix() / "log" / "korvel" / "alice"));

  // Each change was tested as it was made; this last run loads all seven sites together.
  auto tested = server_->test();
  EXPECT_TRUE(tested) << tested.error().message();
  EXPECT_THAT(listing(conf()),
              ::testing::ElementsAre("blog.shop.test.conf", "locked.test.conf", "old.shop.test.conf",
                                     "paused.test.conf", "secure.test.conf", "shop.test.conf", "twin.test.conf"));
}

TEST_F(NginxSites, BadInputWritesNothing) {
  withoutReload();
  std::string root = makeSite("alice", "shop.test");
  // Each row would change the meaning of the file or its place. The first closes the server block
  // and opens another, $uri would be expanded as a variable, the dots climb from shop.test to
  // alice/bob outside public_html, and the space splits the path into two arguments. The last two
  // spoil the domain, which also becomes the file name.
  for (const auto& [domain, docRoot] : std::vector<std::pair<std::string, std::string>>{
           {"shop.test", root + "/x;\n}\nserver {\n"},
           {"shop.test", root + "/$uri"},
           {"shop.test", root + "/../../bob"},
           {"shop.test", root + " /etc"},
           {"shop.test;", root},
           {"../shop.test", root},
       }) {
    EXPECT_FALSE(WriteNginxConfig(domain, docRoot, conf(), "default")) << docRoot;
  }
  EXPECT_FALSE(ApplyVhost("../../etc/passwd", "x", conf()));
  EXPECT_TRUE(listing(conf()).empty());
  // A successful write makes the log folder, so its absence shows that bad input is turned down
  // before anything is created on disk.
  EXPECT_FALSE(fs::exists(prefix() / "log"));
}

TEST_F(NginxSites, LiveSiteHidesSecretsAndSuspendsWith503) {
  std::string root = makeSite("alice", "shop.test");
  ASSERT_TRUE(server_->start()) << server_->errorLog();
  // Taken before the change, because afterwards the list could already hold new workers. Waiting
  // for these pids to vanish ensures that the requests below are answered under the new
  // configuration.
  std::vector<pid_t> before = server_->workers();
  auto written = WriteNginxConfig("shop.test", root, conf(), "default");
  ASSERT_TRUE(written) << written.error().message();
  ASSERT_TRUE(server_->awaitWorkersGone(before));

  auto page = testing::httpGet(httpPort_, "shop.test", "/");
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->status, 200) << server_->errorLog();
  EXPECT_EQ(page->body, "hello shop.test");
  EXPECT_EQ(testing::httpGet(httpPort_, "www.shop.test", "/")->status, 200);
  EXPECT_EQ(testing::httpGet(httpPort_, "shop.test", "/.env")->status, 404);
  EXPECT_EQ(testing::httpGet(httpPort_, "shop.test", "/x.sql")->status, 404);
  // The file on disk is x.sql; the upper-case request checks the answer for a different spelling
  // of the extension.
  EXPECT_EQ(testing::httpGet(httpPort_, "shop.test", "/X.SQL")->status, 404);
  // .well-known starts with a dot just as .env does, so the rule that hides dot files has to let
  // this folder through.
  auto acme = testing::httpGet(httpPort_, "shop.test", "/.well-known/acme-challenge/token");
  EXPECT_EQ(acme->status, 200);
  EXPECT_EQ(acme->body, "acme shop.test");

  before = server_->workers();
  ASSERT_TRUE(ApplyVhost("shop.test", SuspendedVhost("shop.test"), conf()));
  ASSERT_TRUE(server_->awaitWorkersGone(before));
  // The hidden files are asked for as well: a suspended site answers 503 for them too, not the 404
  // of the live site.
  for (const char* path : {"/", "/index.html", "/.env", "/x.sql"}) {
    EXPECT_EQ(testing::httpGet(httpPort_, "shop.test", path)->status, 503) << path;
    EXPECT_EQ(testing::httpGet(httpPort_, "www.shop.test", path)->status, 503) << path;
  }

  before = server_->workers();
  ASSERT_TRUE(WriteNginxConfig("shop.test", root, conf(), "default"));
  ASSERT_TRUE(server_->awaitWorkersGone(before));
  EXPECT_EQ(testing::httpGet(httpPort_, "shop.test", "/")->status, 200);
}

TEST_F(NginxSites, ARefusedChangeLeavesThePreviousSiteServing) {
  std::string root = makeSite("alice", "shop.test");
  ASSERT_TRUE(server_->start()) << server_->errorLog();
  ASSERT_TRUE(WriteNginxConfig("shop.test", root, conf(), "default"));
  ASSERT_EQ(testing::awaitStatus(httpPort_, "shop.test", "/", 200)->status, 200);
  const std::string before = readText(conf() + "/shop.test.conf");

  // The text is well-formed but names a directive nginx does not know, so nginx -t fails and its
  // own message must reach the caller.
  auto refused = ApplyVhost("shop.test", "server {\n    bogus_directive on;\n}\n", conf());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("unknown directive \"bogus_directive\""));
  EXPECT_EQ(readText(conf() + "/shop.test.conf"), before);
  // Checks the files on disk, not the running master, which would go on serving its loaded
  // configuration even if conf.d were broken.
  EXPECT_TRUE(server_->test());

  // A site whose log folder cannot be made is not written at all.
  settings_.siteLogBase = "/proc/korvel-no-such-folder";
  // Directories cannot be created under /proc, even by root, so this failure does not depend on
  // the user running the tests.
  setNginxSettings(settings_);
  EXPECT_FALSE(WriteNginxConfig("shop.test", root, conf(), "8.2"));
  EXPECT_EQ(readText(conf() + "/shop.test.conf"), before);

  auto page = testing::httpGet(httpPort_, "shop.test", "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "hello shop.test");
  // No temporary file was left behind for the next include.
  EXPECT_THAT(listing(conf()), ::testing::ElementsAre("shop.test.conf"));
}

// nginx -t does not bind the listen addresses; only the running master finds one taken, and it then
// keeps its old workers instead of failing the reload command.
TEST_F(NginxSites, AChangeTheRunningServerCannotLoadIsRefusedAndUndone) {
  std::string root = makeSite("alice", "shop.test");
  ASSERT_TRUE(server_->start()) << server_->errorLog();
  ASSERT_TRUE(WriteNginxConfig("shop.test", root, conf(), "default"));
  ASSERT_EQ(testing::awaitStatus(httpPort_, "shop.test", "/", 200)->status, 200);

  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  // Zeroed, so sin_port is 0 and the kernel picks a free port at bind; getsockname then reads the
  // choice back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string taken = std::to_string(ntohs(addr.sin_port));

  settings_.reloadWait = std::chrono::seconds(5);
  setNginxSettings(settings_);
  const std::string text =
      "server {\n    listen 127.0.0.1:" + taken + ";\n    server_name taken.test;\n    return 200;\n}\n";
  // The holder must stay open until this returns. Closed earlier, the port would be free and nginx
  // could bind it.
  auto refused = ApplyVhost("taken.test", text, conf());
  ::close(holder);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("did not load the new configuration"));
  // Shows that the refusal came from the occupied address and not from some other fault in the
  // text.
  EXPECT_THAT(server_->errorLog(), HasSubstr("127.0.0.1:" + taken));
  EXPECT_THAT(listing(conf()), ::testing::ElementsAre("shop.test.conf"));
  auto page = testing::httpGet(httpPort_, "shop.test", "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "hello shop.test");
}

TEST_F(NginxSites, AFailedReloadPutsTheOldFileBack) {
  std::string root = makeSite("alice", "shop.test");
  // nginx is not running: the configuration passes its test but the reload cannot reach a master.
  auto written = WriteNginxConfig("shop.test", root, conf(), "default");
  // nginx -t passes, then the reload finds no pid file to signal. The site had no earlier file, so
  // undoing the change means removing the new one, and conf.d ends up empty.
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().message(), HasSubstr("nginx.pid"));
  EXPECT_TRUE(listing(conf()).empty());
}

TEST_F(NginxSites, TLSSiteRedirectsPlainRequestsButAnswersChallenges) {
  makeCert("secure.test", "secure.test");
  std::string root = makeSite("alice", "secure.test");
  ASSERT_TRUE(server_->start()) << server_->errorLog();
  ASSERT_TRUE(WriteNginxConfig("secure.test", root, conf(), "default"));

  auto redirect = testing::awaitStatus(httpPort_, "secure.test", "/a?b=1", 301);
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 301) << server_->errorLog();
  // Path and query survive the redirect, but the address carries no port. The test's TLS port is
  // therefore asked directly below instead of following the redirect.
  EXPECT_EQ(redirect->header("Location"), "https://secure.test/a?b=1");
  auto acme = testing::httpGet(httpPort_, "secure.test", "/.well-known/acme-challenge/token");
  EXPECT_EQ(acme->status, 200);
  EXPECT_EQ(acme->body, "acme secure.test");

  std::string url = "https://secure.test:" + std::to_string(httpsPort_) + "/";
  // The --resolve option maps the name to loopback without DNS while keeping secure.test as host
  // and TLS server name; -k accepts the self-signed pair.
  auto page = testing::runTool("curl", {"-sk", "--resolve", "secure.test:" + std::to_string(httpsPort_) + ":127.0.0.1",
                                        "--max-time", "10", url});
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(*page, "hello secure.test");
}

TEST_F(NginxSites, RemovingASiteTakesItOutOfService) {
  std::string shop = makeSite("alice", "shop.test");
  std::string blog = makeSite("alice", "blog.shop.test");
  ASSERT_TRUE(server_->start()) << server_->errorLog();
  ASSERT_TRUE(WriteNginxConfig("blog.shop.test", blog, conf(), "default"));
  ASSERT_TRUE(WriteNginxConfig("shop.test", shop, conf(), "default"));
  ASSERT_EQ(testing::awaitBody(httpPort_, "shop.test", "/", "hello shop.test")->body, "hello shop.test");

  ASSERT_TRUE(RemoveNginxConfig("shop.test", conf()));
  EXPECT_FALSE(VhostExists("shop.test", conf()));
  // Removing a site that is already gone counts as success, so a caller can repeat a removal.
  EXPECT_TRUE(RemoveNginxConfig("shop.test", conf()));
  // The only site left is the port's default now.
  auto page = testing::awaitBody(httpPort_, "shop.test", "/", "hello blog.shop.test");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "hello blog.shop.test");
}

TEST_F(NginxSites, ReloadRouteReportsNginxsReason) {
  ASSERT_TRUE(server_->start()) << server_->errorLog();
  // Calls the route handler directly, with no HTTP listener between. std::get throws if the
  // response body is not held as a string.
  auto call = [] {
    http::Request request;
    request.method = "POST";
    http::Response response;
    http::Context ctx(request, response, "127.0.0.1");
    ctx.finish(handlers::ReloadNginxRoute(ctx));
    return std::make_pair(response.status, nlohmann::json::parse(std::get<std::string>(response.body)));
  };
  auto [okStatus, okBody] = call();
  EXPECT_EQ(okStatus, 200);
  EXPECT_EQ(okBody, nlohmann::json({{"message", "Nginx reloaded successfully"}}));

  // Written straight into conf.d because ApplyVhost would refuse it and take it out again; the
  // route has to meet a file that is already broken.
  writeText(conf() + "/broken.conf", "server { listen " + std::to_string(httpPort_) + "; nonsense; }\n");
  auto [badStatus, badBody] = call();
  EXPECT_EQ(badStatus, 500);
  EXPECT_THAT(badBody.value("error", ""), HasSubstr("unknown directive \"nonsense\""));
  // A configuration that fails its test must not cost the running master, which still has its pid.
  EXPECT_TRUE(server_->pid() > 0);
}

}  // namespace
}  // namespace korvel::system
