// Certificates on the installed host, from a local ACME authority that checks certbot's HTTP
// challenge on this machine's port 80 (the host's nginx): a site's certificate, then served over
// HTTPS; and the panel's own, served by its listener without a restart.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/acme_server.h"
#include "support/host_tier.h"
#include "support/panel_db.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "support/text_files.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::AcmeServer;
using testing::HostAccount;
using testing::HostPanel;
using testing::HttpReply;
using testing::visit;

std::vector<std::pair<std::string, std::string>> certsAuthorityEnv(const AcmeServer& acme) {
  return {{"KORVEL_ACME_SERVER", acme.directory()}, {"KORVEL_ACME_CA_BUNDLE", acme.listenerCA()}};
}

TEST(HostCertificates, ASiteCertificateFromTheAuthorityIsServedOverHttps) {
  AcmeServer acme;
  HostPanel panel(certsAuthorityEnv(acme));
  HostAccount account(panel);
  HostAccount other(panel);
  account.save("public_html/index.html", "tls site of " + account.username());
  const std::string secret = "secret of " + other.username();
  other.save("public_html/config.php", "<?php // " + secret + "\n");

  HttpReply issued = account.client().post("/api/domains/" + account.domainId(account.domain()) + "/ssl", "{}");
  ASSERT_EQ(issued.status, 200) << issued.body;
  EXPECT_TRUE(fs::exists("/etc/letsencrypt/live/" + account.domain() + "/fullchain.pem"));

  for (const std::string& host : {account.domain(), "www." + account.domain()}) {
    SCOPED_TRACE(host);
    testing::SiteReply secure = visit(host, "/", true, acme.issuedRoot());
    EXPECT_EQ(secure.status, 200) << secure.error << secure.body;
    EXPECT_EQ(secure.body, "tls site of " + account.username());
    EXPECT_EQ(visit(host, "/").status, 301) << "plain HTTP redirects to HTTPS";
  }

  // Port 80 still answers challenges from the document root, but not through a link the account
  // planted there towards another account's files.
  account.save("public_html/plant.php",
               "<?php\n"
               "@mkdir(__DIR__ . '/.well-known/acme-challenge', 0755, true);\n"
               "symlink('" +
                   other.home() +
                   "/public_html/config.php', __DIR__ . '/.well-known/acme-challenge/leak');\n"
                   "echo 'planted';\n");
  ASSERT_EQ(visit(account.domain(), "/plant.php", true, acme.issuedRoot()).body, "planted");
  testing::SiteReply leak = visit(account.domain(), "/.well-known/acme-challenge/leak");
  EXPECT_EQ(leak.body.find(secret), std::string::npos) << "the challenge location served another account's file";

  // A name without a site gets no certificate and leaves nothing behind.
  const std::string nowhere = account.username() + "-nosite.test";
  int code = 0;
  const std::string said = testing::hostRun(testing::installedCommand(panel, {"issue-ssl", nowhere}), &code);
  EXPECT_EQ(code, 1) << said;
  EXPECT_NE(said.find("error:"), std::string::npos) << said;
  EXPECT_FALSE(fs::exists("/etc/letsencrypt/live/" + nowhere));
  EXPECT_FALSE(fs::exists("/etc/nginx/conf.d/" + nowhere + ".conf"));

  // Deleting the account takes its certificate with it.
  ASSERT_EQ(account.remove().status, 200);
  for (const std::string store : {"live/", "archive/", "renewal/"}) {
    EXPECT_FALSE(fs::exists("/etc/letsencrypt/" + store + account.domain())) << store;
    EXPECT_FALSE(fs::exists("/etc/letsencrypt/" + store + account.domain() + ".conf")) << store;
  }
}

// curl against the panel's HTTPS listener with a cookie jar (the API client speaks plain HTTP).
std::string certsPanelCall(const std::string& base, const std::string& jar, const std::string& path,
                           const std::string& body) {
  std::vector<std::string> argv = {"curl",       "-sk",
                                   "--max-time", "300",
                                   "-c",         jar,
                                   "-b",         jar,
                                   "-H",         "X-Requested-With: korvel",
                                   "-H",         "Origin: " + base,
                                   "-H",         "Content-Type: application/json"};
  if (!body.empty()) argv.insert(argv.end(), {"--data", body});
  argv.push_back(base + path);
  return testing::hostRun(argv);
}

void certsPanelJourney(const fs::path& tls) {
  AcmeServer acme;
  const std::string hostname = std::string(testing::kHostPrefix) + "panel" + std::to_string(::getpid()) + ".test";
  const testing::PemPair first = testing::makeCertificate({.dnsNames = {hostname}, .commonName = "first pair"});
  testing::writeText(tls / "panel.crt", first.certificate);
  testing::writeText(tls / "panel.key", first.privateKey);
  auto env = certsAuthorityEnv(acme);
  env.emplace_back("TERVANE_TLS_CERT", (tls / "panel.crt").string());
  env.emplace_back("TERVANE_TLS_KEY", (tls / "panel.key").string());
  HostPanel panel(std::move(env));
  const pid_t before = panel.process().pid();

  const std::string base = "https://127.0.0.1:" + std::to_string(panel.port());
  const std::string jar = (tls / "cookies").string();
  const std::string password = testing::initialAdminPassword(panel.process());
  const nlohmann::json credentials{{"username", "admin"}, {"password", password}};
  certsPanelCall(base, jar, "/api/auth/login", credentials.dump());
  certsPanelCall(base, jar, "/api/auth/reauth", nlohmann::json{{"password", password}}.dump());
  const std::string answer =
      certsPanelCall(base, jar, "/api/admin/panel-ssl", nlohmann::json{{"hostname", hostname}}.dump());
  EXPECT_NE(answer.find("Certificate installed."), std::string::npos) << answer;

  const std::string served =
      testing::hostRun({"sh", "-c",
                        "openssl s_client -connect 127.0.0.1:" + std::to_string(panel.port()) + " -servername " +
                            hostname + " </dev/null 2>/dev/null | openssl x509 -noout -issuer"});
  EXPECT_NE(served.find("Pebble"), std::string::npos) << served;
  EXPECT_EQ(panel.process().pid(), before);
  EXPECT_TRUE(panel.process().running());
}

TEST(HostCertificates, ThePanelsOwnCertificateIsServedByItsListenerWithoutARestart) {
  {
    const testing::TempDir tls("korvel-host-tls-");
    certsPanelJourney(tls.path());
  }
  // The panel served its phpMyAdmin site with the pair just removed: a panel without TLS puts the
  // host's site back as it was.
  HostPanel plain;
  EXPECT_EQ(testing::hostRun({"grep", "-c", "ssl_certificate", "/etc/nginx/conf.d/phpmyadmin.conf"}), "0\n");
}

}  // namespace
}  // namespace korvel
