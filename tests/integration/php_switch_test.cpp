// A domain's PHP version switch on a host account with a private nginx and Debian's PHP layout
// (the host's own 8.2, and 8.3 beside it): the new version's pool comes first, so a pool PHP-FPM
// refuses leaves the site as it was; a version installed later is accepted and gets its pool at
// installation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "handlers/domains.h"
#include "http/context.h"
#include "http/router.h"
#include "support/host_account.h"
#include "support/requests.h"
#include "support/text_files.h"
#include "system/nginx.h"
#include "system/phpfpm.h"
#include "upgrade/upgrade.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class PhpSwitchTest : public testing::HostAccountTest {
 protected:
  PhpSwitchTest() : HostAccountTest({.namePrefix = "kps", .sites = true}) {}

  void SetUp() override {
    HostAccountTest::SetUp();
    if (!ready()) return;
    fs::create_directories(root_ + "/etc/php/8.3/fpm/pool.d");
    auto id = provision();
    ASSERT_TRUE(id) << id.error().message();
    auto row = db_->queryRow("SELECT id FROM domains WHERE name = ?", domain_);
    ASSERT_TRUE(row && *row);
    domainID_ = (*row)->text(0);
  }

  http::Response switchTo(const std::string& version) {
    handlers::DomainHandler handler(*db_, cfg_);
    auto router = http::Router::create({});
    EXPECT_TRUE(router);
    auto asAdmin = [&handler](http::Context& ctx) -> Result<void> {
      ctx.set(http::ctxkey::role, "superadmin");
      return handler.ChangePHPVersion(ctx);
    };
    (*router)->root().handle("POST", "/api/admin/domains/:id/php-version", asAdmin);
    http::Request request = testing::makeRequest("POST", "/api/admin/domains/" + domainID_ + "/php-version");
    request.body = http::RequestBody::fromMemory(nlohmann::json{{"version", version}}.dump());
    request.headers.add("Content-Type", "application/json");
    http::Response response;
    (*router)->serve(request, response);
    return response;
  }
  void useTestCommand(std::vector<std::string> command) {
    system::PHPFPMSettings php = system::phpFPMSettings();
    php.testCommand = std::move(command);
    system::setPHPFPMSettings(php);
  }
  std::string stored() {
    auto row = db_->queryRow("SELECT php_version FROM domains WHERE id = ?", domainID_);
    return row && *row ? (*row)->text(0) : "<none>";
  }
  std::string vhost() const { return testing::readText(cfg_.NginxConfigDir + "/" + domain_ + ".conf"); }
  std::string pool(const std::string& version) const {
    return root_ + "/etc/php/" + version + "/fpm/pool.d/korvel-" + name_ + ".conf";
  }

  std::string domainID_;
};

TEST_F(PhpSwitchTest, ARefusedPoolLeavesTheSiteAsItWas) {
  const std::string before = vhost();
  ASSERT_THAT(before, HasSubstr(root_ + "/run/php/korvel-" + name_ + ".sock"));
  useTestCommand({"/bin/sh", "-c", "echo 'ERROR: pool refused' >&2; exit 1"});
  http::Response refused = switchTo("8.3");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(nlohmann::json::parse(testing::bodyOf(refused))["error"],
            "Failed to switch PHP version: php-fpm configuration test failed: ERROR: pool refused");
  EXPECT_EQ(vhost(), before);
  EXPECT_EQ(stored(), "default");
  EXPECT_FALSE(fs::exists(pool("8.3")));
  EXPECT_TRUE(fs::exists(pool("8.2"))) << "the host's own pool serves the site still";

  useTestCommand({"true"});
  http::Response switched = switchTo("8.3");
  ASSERT_EQ(switched.status, 200) << testing::bodyOf(switched);
  EXPECT_THAT(vhost(), HasSubstr(root_ + "/run/php/php8.3-korvel-" + name_ + ".sock"));
  EXPECT_EQ(stored(), "8.3");
  EXPECT_TRUE(fs::exists(pool("8.3")));
  EXPECT_FALSE(fs::exists(pool("8.2"))) << "no site of the account uses the host's own PHP any more";

  // The host's own version under its number is the same pool as "default".
  ASSERT_EQ(switchTo("8.2").status, 200);
  EXPECT_THAT(vhost(), HasSubstr(root_ + "/run/php/korvel-" + name_ + ".sock"));
  EXPECT_TRUE(fs::exists(pool("8.2")));
  EXPECT_FALSE(fs::exists(pool("8.3")));

  // A version that is not installed yet is accepted: its pool comes with its installation.
  http::Response later = switchTo("8.4");
  ASSERT_EQ(later.status, 200) << testing::bodyOf(later);
  EXPECT_EQ(stored(), "8.4");
  EXPECT_FALSE(fs::exists(pool("8.2")));
}

// A site switched to "8.2" before the host's own PHP was known under its number points at
// another packaging's socket and has no pool; the one-time step at start gives it the host's.
TEST_F(PhpSwitchTest, TheUpgradeStepMovesSitesOnTheHostsVersionToItsSocket) {
  const std::string vhost = system::vhostPath(cfg_.NginxConfigDir, domain_);
  const std::string socket = system::PHPSocketFor(name_, "8.2").value_or("?");
  std::string text = testing::readText(vhost);
  const std::size_t at = text.find(socket);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, socket.size(), "/var/opt/remi/php82/run/php-fpm/korvel-" + name_ + ".sock");
  testing::writeText(vhost, text);
  ASSERT_TRUE(db_->exec("UPDATE domains SET php_version = '8.2' WHERE id = ?", domainID_));

  const auto& all = upgrade::steps();
  const auto step = std::find_if(all.begin(), all.end(),
                                 [](const upgrade::Step& s) { return s.name == "2026-12-18-sites-on-the-hosts-php"; });
  ASSERT_NE(step, all.end());
  upgrade::Run(*db_, cfg_, {*step});

  EXPECT_THAT(testing::readText(vhost), HasSubstr("fastcgi_pass unix:" + socket + ";"));
  EXPECT_TRUE(fs::exists(system::phpPoolPath(name_, "8.2").value_or("?")));
}

}  // namespace
}  // namespace korvel
