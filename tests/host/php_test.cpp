// PHP on the installed host: a php.ini saved through the panel is what the site's phpinfo()
// shows next, and switching a site between the host's PHP and its version number keeps serving.
#include <gtest/gtest.h>

#include <string>

#include "support/host_tier.h"

namespace korvel {
namespace {

using testing::HostAccount;
using testing::HostPanel;
using testing::HttpReply;
using testing::jsonOf;
using testing::visit;

TEST(HostPhp, APhpIniSaveShowsInTheNextPageAndVersionSwitchesKeepServing) {
  HostPanel panel;
  HostAccount account(panel);
  account.save("public_html/info.php", "<?php echo ini_get('max_input_vars'), ' ', PHP_VERSION;");
  testing::SiteReply before = visit(account.domain(), "/info.php");
  ASSERT_EQ(before.status, 200) << before.error << before.body;

  testing::ApiClient admin = panel.admin();
  const std::string original = jsonOf(admin.get("/api/admin/php-ini"))["config"].get<std::string>();
  ASSERT_FALSE(original.empty());
  HttpReply saved =
      admin.post("/api/admin/php-ini", nlohmann::json{{"config", original + "\nmax_input_vars = 4321\n"}}.dump());
  EXPECT_EQ(saved.status, 200) << saved.body;
  testing::SiteReply changed = visit(account.domain(), "/info.php");
  EXPECT_EQ(changed.status, 200) << changed.error << changed.body;
  EXPECT_TRUE(changed.body.starts_with("4321 ")) << changed.body;
  ASSERT_EQ(admin.post("/api/admin/php-ini", nlohmann::json{{"config", original}}.dump()).status, 200);

  // The host's own PHP is listed as installed; a site moved to it, and back, serves each time.
  const nlohmann::json versions = jsonOf(admin.get("/api/admin/php/versions"));
  std::string hostVersion;
  for (const auto& v : versions) {
    if (v.value("status", "") == "installed") hostVersion = v["version"];
  }
  ASSERT_FALSE(hostVersion.empty()) << versions.dump();
  const std::string switchPath = "/api/domains/" + account.domainId(account.domain()) + "/php-version";
  for (const std::string& version : {hostVersion, std::string("default"), hostVersion}) {
    SCOPED_TRACE(version);
    HttpReply switched = account.client().post(switchPath, nlohmann::json{{"version", version}}.dump());
    ASSERT_EQ(switched.status, 200) << switched.body;
    testing::SiteReply page = visit(account.domain(), "/info.php");
    EXPECT_EQ(page.status, 200) << page.error << page.body;
    EXPECT_NE(page.body.find(hostVersion), std::string::npos) << page.body;
  }
}

}  // namespace
}  // namespace korvel
