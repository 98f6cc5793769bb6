// phpMyAdmin single sign-on on the installed host: Debian's phpMyAdmin behind the panel's own
// site on port 8090 opens logged in as the client, showing the client's database, also when the
// panel's phpMyAdmin site was not there at its start (the package installed later).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/host_tier.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::HostAccount;
using testing::HostPanel;
using testing::HttpReply;
using testing::jsonOf;

// GET with a cookie jar, following redirects; the body.
std::string pmaBrowse(const std::string& jar, const std::string& url) {
  return testing::hostRun({"curl", "-sS", "-L", "--max-time", "30", "-c", jar, "-b", jar, url});
}

TEST(HostPhpMyAdmin, TheClientsSignOnOpensPhpMyAdminLoggedInEvenWhenSetUpAfterStart) {
  HostPanel panel;
  HostAccount account(panel);
  ASSERT_EQ(account.client().post("/api/databases", R"({"name":"shop"})").status, 201);
  const std::string database = account.username() + "_shop";

  // As on a host where phpMyAdmin came after the panel's first start: none of the panel's
  // phpMyAdmin site is there, while the start-up's set-up step is already behind it.
  for (const char* file : {"/etc/nginx/conf.d/phpmyadmin.conf", "/etc/php/8.2/fpm/pool.d/korvel-phpmyadmin.conf"}) {
    fs::remove(file);
  }
  testing::hostRun({"service", "nginx", "reload"});
  testing::hostRun({"service", "php8.2-fpm", "reload"});

  const fs::path jar = panel.process().dir() / "pma-cookies";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    HttpReply signOn = account.client().post("/api/databases/phpmyadmin/sso", "{}");
    ASSERT_EQ(signOn.status, 200) << signOn.body;
    const std::string url = jsonOf(signOn)["url"].get<std::string>();
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:8090/sso.php?token=")) << url;
    fs::remove(jar);
    const std::string opened = pmaBrowse(jar.string(), url);
    EXPECT_EQ(opened.find("pma_username"), std::string::npos)
        << "the log-in form came instead: " << opened.substr(0, 400);
    const std::string listed = pmaBrowse(jar.string(), "http://127.0.0.1:8090/index.php?route=/server/databases");
    EXPECT_NE(listed.find(database), std::string::npos) << listed.substr(0, 400);
    // A token opens one session only.
    fs::remove(jar);
    EXPECT_EQ(pmaBrowse(jar.string(), url).find(database), std::string::npos);
  }
}

}  // namespace
}  // namespace korvel
