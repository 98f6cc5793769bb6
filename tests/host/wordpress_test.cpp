// WordPress on the installed host without WP-CLI (Debian packages none): the installer fetches a
// release-shaped archive made from Debian's wordpress package from a local HTTPS host, unpacks it
// as the account into the site, and the site then answers WordPress's own installer page through
// nginx and the account's PHP.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/host_tier.h"
#include "support/spawned_process.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::HostAccount;
using testing::HostPanel;
using testing::HttpReply;
using testing::visit;

// latest.tar.gz (a "wordpress/" folder, as the release host publishes it) and its SHA-1, served
// over HTTPS by openssl's s_server from a folder of the test's own.
class WordPressReleaseHost {
 public:
  WordPressReleaseHost() : dir_("korvel-wp-release-"), port_(testing::freePort()) {
    int code = 0;
    const std::string made = testing::hostRun(
        {"sh", "-c",
         "set -e; cd '" + dir_.string() +
             "'; apt-get download wordpress >/dev/null 2>&1 || { apt-get update -q >/dev/null && apt-get download "
             "wordpress; }; dpkg-deb -x wordpress_*.deb deb; mkdir release; cp -a deb/usr/share/wordpress "
             "release/wordpress; rm -f release/wordpress/wp-config.php; find release -type l -delete; tar -C release "
             "-czf latest.tar.gz wordpress; sha1sum latest.tar.gz | cut -d' ' -f1 > latest.tar.gz.sha1; rm -rf deb "
             "release wordpress_*.deb; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
             "-keyout key.pem -out ca.pem -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>&1"},
        &code);
    if (code != 0) throw std::runtime_error("release archive: " + made);
    auto server = testing::SpawnedProcess::Start(
        {"/bin/sh", "-c",
         "cd '" + dir_.string() + "' && exec openssl s_server -quiet -WWW -accept 127.0.0.1:" + std::to_string(port_) +
             " -cert ca.pem -key key.pem"},
        dir_.path() / "server.log");
    if (!server) throw std::runtime_error("s_server: " + server.error().message());
    server_ = std::move(*server);
    const bool up = testing::waitFor(
        [&] {
          int answered = 0;
          testing::hostRun({"curl", "-sS", "--max-time", "5", "--cacert", caFile(), "-o", "/dev/null",
                            baseURL() + "/latest.tar.gz.sha1"},
                           &answered);
          return answered == 0;
        },
        std::chrono::seconds(20));
    if (!up) throw std::runtime_error("s_server did not answer: " + testing::readText(dir_.path() / "server.log"));
  }
  WordPressReleaseHost(const WordPressReleaseHost&) = delete;
  WordPressReleaseHost& operator=(const WordPressReleaseHost&) = delete;

  std::string baseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string caFile() const { return (dir_.path() / "ca.pem").string(); }

 private:
  testing::TempDir dir_;  // outlives server_, which serves from it
  std::uint16_t port_;
  std::unique_ptr<testing::SpawnedProcess> server_;
};

TEST(HostWordPress, WithoutWpCliTheUnpackedSiteAnswersWordPressesInstallerPage) {
  WordPressReleaseHost release;
  HostPanel panel({{"KORVEL_WORDPRESS_URL", release.baseURL()}, {"KORVEL_WORDPRESS_CA", release.caFile()}});
  HostAccount account(panel);
  const nlohmann::json body{{"dbName", "wp"},
                            {"dbUser", "wp"},
                            {"dbPassword", "wp-db-password-1"},
                            {"title", "Host journey"},
                            {"adminUser", "editor"},
                            {"adminPassword", "wp-admin-password-1"},
                            {"adminEmail", "editor@" + account.domain()}};
  HttpReply installed =
      account.client().post("/api/domains/" + account.domainId(account.domain()) + "/wordpress", body.dump());
  // The panel unpacks and configures the site, then WP-CLI's core installation cannot run here.
  EXPECT_EQ(installed.status, 500) << installed.body;
  EXPECT_TRUE(testing::errorOf(installed).starts_with("wp core install failed: ")) << installed.body;

  const std::string root = account.home() + "/public_html";
  for (const char* file : {"/wp-config.php", "/wp-admin/install.php", "/wp-content/plugins/korvel-page-cache"}) {
    EXPECT_TRUE(fs::exists(root + file)) << file;
  }
  EXPECT_EQ(testing::hostRun({"stat", "-c", "%U", root + "/wp-config.php"}), account.username() + "\n");
  testing::SiteReply page = visit(account.domain(), "/wp-admin/install.php");
  EXPECT_EQ(page.status, 200) << page.error << page.body.substr(0, 400);
  EXPECT_NE(page.body.find("WordPress"), std::string::npos) << page.body.substr(0, 400);
  EXPECT_NE(page.body.find("weblog_title"), std::string::npos) << "the installer's form" << page.body.substr(0, 400);
}

}  // namespace
}  // namespace korvel
