// The names the panel keeps for itself: the host names it answers under, which no site may take,
// and the account names that would own its MariaDB users.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "support/text_files.h"
#include "system/linux_user.h"
#include "system/mariadb.h"
#include "system/panel_ssl.h"

namespace korvel::system {
namespace {

using ::testing::UnorderedElementsAre;

// Each source carries a different name, so a source that was not read shows up as one missing
// element. The names come back in lower case: Cert.Example.Test is expected as cert.example.test.
TEST(PanelHostNames, GathersTheConfiguredNamesTheCertificateAndTheLastRequest) {
  testing::TempDir dir("korvel-panelnames-");
  testing::CertificateSpec spec;
  spec.commonName = "Cert.Example.Test";
  spec.dnsNames = {"panel.example.test", "*.wild.example.test", "alias.example.test"};
  testing::writeText(dir.path() / "cert.pem", testing::makeCertificate(spec).certificate);
  testing::writeText(dir.path() / "nginx" / std::string(kPanelAcmeBlockFile),
                     "server {\n    server_name acme.example.test;\n}\n");
  config::Config cfg;
  cfg.Host = "127.0.0.1";
  // Only the host part of this URL counts; the scheme, port 8443 and the path are cut off.
  cfg.FrontendURL = "https://ui.example.test:8443/app";
  cfg.TLSCert = (dir.path() / "cert.pem").string();
  cfg.NginxConfigDir = (dir.path() / "nginx").string();
  std::vector<std::string> names = PanelHostNames(cfg);
  // The host's own name counts when it is a domain; this machine's may be a bare word.
  std::erase_if(names, [](const std::string& name) { return name.find("example.test") == std::string::npos; });
  // The wildcard name *.wild.example.test contains example.test and so passes the filter above;
  // its absence here shows that PanelHostNames itself leaves it out.
  EXPECT_THAT(names, UnorderedElementsAre("ui.example.test", "cert.example.test", "panel.example.test",
                                          "alias.example.test", "acme.example.test"));

  // A certificate path that cannot be read does not stop the gathering: the configured host is
  // still returned, in lower case.
  cfg.Host = "Panel.Host.Example";
  cfg.TLSCert = (dir.path() / "missing.pem").string();
  EXPECT_THAT(PanelHostNames(cfg), ::testing::Contains("panel.host.example"));
}

TEST(PanelHostNames, ANameOrANameBelowItIsThePanels) {
  const std::vector<std::string> panel = {"panel.example.test"};
  struct NameCase {
    std::string name;
    bool panels;
  };
  for (const NameCase& c : std::vector<NameCase>{{"panel.example.test", true},
                                                 {"www.panel.example.test", true},
                                                 {"a.b.panel.example.test", true},
                                                 {"mypanel.example.test", false},
                                                 {"example.test", false},
                                                 {"panel.example.test.evil", false},
                                                 {"shop.example.test", false}}) {
    EXPECT_EQ(IsPanelHostName(c.name, panel), c.panels) << c.name;
  }
  EXPECT_FALSE(IsPanelHostName("panel.example.test", {}));
  // The site of example.test would answer www.example.test too.
  EXPECT_TRUE(IsPanelHostName("example.test", {"www.example.test"}));
}

TEST(ReservedAccountNames, NamesThatWouldOwnThePanelsMariaDBUsersAreRefused) {
  struct AccountNameCase {
    std::string name;
    bool reserved;
  };
  // The names performance and information would be the prefixes of MariaDB's performance_schema
  // and information_schema. The match is on the whole name: korvel1 and korv, one letter longer
  // and two shorter than korvel, stay free.
  for (const AccountNameCase& c : std::vector<AccountNameCase>{{"korvel", true},
                                                               {"root", true},
                                                               {"mysql", true},
                                                               {"korvel-pma", true},
                                                               {"performance", true},
                                                               {"information", true},
                                                               {"phpmyadmin", true},
                                                               {"korvel1", false},
                                                               {"korv", false},
                                                               {"alice", false}}) {
    Result<void> checked = CheckNewAccountName(c.name);
    EXPECT_EQ(!checked, c.reserved) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error().message(), "account name \"" + c.name + "\" is reserved") << c.name;
    }
  }
  // This name fails for its form, not because it is reserved, so no message is compared.
  EXPECT_FALSE(CheckNewAccountName("Bad Name"));
  // The predicate is asked directly here, without the other checks on a new name; korvel_a is not
  // claimed although it begins with korvel_.
  EXPECT_TRUE(accountNameClaimsReservedMariaDBName("korvel"));
  EXPECT_FALSE(accountNameClaimsReservedMariaDBName("korvel_a"));
}

}  // namespace
}  // namespace korvel::system
