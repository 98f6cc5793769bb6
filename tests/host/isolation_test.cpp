// One customer against another, seen from outside: what an account's PHP can read of another
// account, what its site can be made to serve through links it plants, and whose logs it sees.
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
using testing::visit;

// Run by the intruder's own pool: reports for each path whether it could be read.
std::string isolationProbePage(const std::vector<std::string>& paths) {
  std::string page = "<?php\n";
  for (const std::string& p : paths) {
    page += "echo '" + p + "=', (@file_get_contents('" + p + "') === false ? 'denied' : 'READ'), \"\\n\";\n";
  }
  return page;
}

TEST(HostIsolation, OneAccountCannotReachAnothersFilesLogsOrNames) {
  HostPanel panel;
  HostAccount victim(panel);
  HostAccount intruder(panel);
  const std::string secret = "secret of " + victim.username();
  victim.save("public_html/secret.txt", secret);
  victim.save("public_html/config.php", "<?php // " + secret + "\n");
  ASSERT_EQ(visit(victim.domain(), "/secret.txt").body, secret);  // also writes the victim's access log

  // Another account's name is refused.
  HttpReply taken =
      intruder.client().post("/api/domains", nlohmann::json{{"name", victim.domain()}, {"type", "addon"}}.dump());
  EXPECT_EQ(taken.status, 409) << taken.body;

  // The intruder's PHP runs as the intruder: the victim's files and site logs stay closed.
  const std::string logs = "/var/log/korvel/" + victim.username();
  const std::vector<std::string> paths = {
      victim.home() + "/public_html/secret.txt", victim.home() + "/public_html/config.php",
      logs + "/" + victim.domain() + "_access.log", logs + "/" + victim.domain() + "_error.log"};
  intruder.save("public_html/probe.php", isolationProbePage(paths));
  testing::SiteReply probe = visit(intruder.domain(), "/probe.php");
  ASSERT_EQ(probe.status, 200) << probe.error << probe.body;
  for (const std::string& p : paths) EXPECT_NE(probe.body.find(p + "=denied"), std::string::npos) << probe.body;

  // Links the intruder plants (its PHP may make them) do not make its site serve the victim's
  // files: a file link, and the document root itself swapped for a link.
  intruder.save("public_html/plant.php",
                "<?php\n"
                "symlink('" +
                    victim.home() +
                    "/public_html/secret.txt', __DIR__ . '/leak.txt');\n"
                    "symlink('" +
                    victim.home() +
                    "/public_html/config.php', __DIR__ . '/leak.php.txt');\n"
                    "echo 'planted';\n");
  ASSERT_EQ(visit(intruder.domain(), "/plant.php").body, "planted");
  for (const char* path : {"/leak.txt", "/leak.php.txt"}) {
    testing::SiteReply leak = visit(intruder.domain(), path);
    EXPECT_EQ(leak.body.find(secret), std::string::npos) << path << " served the victim's file";
  }

  intruder.save("public_html/swap.php",
                "<?php\n"
                "rename(__DIR__, dirname(__DIR__) . '/public_html.real');\n"
                "symlink('" +
                    victim.home() +
                    "/public_html', dirname(__DIR__) . '/public_html');\n"
                    "echo 'swapped';\n");
  ASSERT_EQ(visit(intruder.domain(), "/swap.php").body, "swapped");
  ASSERT_TRUE(fs::is_symlink(intruder.home() + "/public_html"));
  for (const char* path : {"/secret.txt", "/config.php"}) {
    testing::SiteReply leak = visit(intruder.domain(), path);
    EXPECT_EQ(leak.body.find(secret), std::string::npos) << path << " served through a linked document root";
  }
  fs::remove(intruder.home() + "/public_html");
  fs::rename(intruder.home() + "/public_html.real", intruder.home() + "/public_html");
}

}  // namespace
}  // namespace korvel
