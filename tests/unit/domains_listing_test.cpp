// The domain listing against a certificate store, site files and homes in a temporary folder (the
// Linux form's paths): the live status of each certificate case, its storage, and the WordPress
// mark that never looks outside the account's home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/paths.h"
#include "database/db.h"
#include "handlers/domains.h"
#include "support/site_lineage.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "support/text_files.h"
#include "system/host_form.h"
#include "system/nginx.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One domain with its certificate and the listing expected for it.
struct DomainsListingCase {
  std::string name;
  std::string storeFolder;  // "" no certificate
  // The names the certificate is issued for, which need not include the domain.
  std::vector<std::string> certNames;
  // Relative to the present; a negative value makes a certificate that has already expired.
  std::chrono::seconds notAfter;
  bool served;  // the site file names the chain file
  std::string status;
  // Whether an expiry is listed, which depends on a certificate being found and not on its status.
  bool expires;
};

// Points the certificate store, the nginx folder and the homes at a temporary folder and creates
// one account, "a" with the user "listuser", that owns the domains the tests add.
class DomainsListing : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir("korvel-domlist-");
    system::NginxSettings ns;
    ns.certStoreDir = (dir_.path() / "live").string();
    system::setNginxSettings(ns);
    // With the development form off, the listing reads the store and site files set up here.
    system::setDevModeForTesting(false);
    config::setHomeBase((dir_.path() / "home").string());
    cfg_.NginxConfigDir = (dir_.path() / "nginx").string();
    auto db = database::DB::New((dir_.path() / "db" / "tervane.db").string());
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    ASSERT_TRUE(db_->exec("INSERT INTO packages (id, name) VALUES ('p', 'p')"));
    ASSERT_TRUE(
        db_->exec("INSERT INTO accounts (id, username, email, domain, package_id, status) "
                  "VALUES ('a', 'listuser', 'o@example.com', 'x.example', 'p', 'active')"));
  }
  // Puts back the default nginx settings and the development form, both process-wide.
  void TearDown() override {
    system::setNginxSettings(system::NginxSettings{});
    system::setDevModeForTesting(true);
  }
  // The name doubles as the row's id, so each may be added once per test. The document root is
  // only recorded, not created. A failing insert ends this helper but not the test that called it.
  void addDomain(const std::string& name, const std::string& sslStatus) {
    ASSERT_TRUE(
        db_->exec("INSERT INTO domains (id, account_id, name, type, document_root, ssl_status) "
                  "VALUES (?, 'a', ?, 'addon', ?, ?)",
                  name, name, (dir_.path() / "home" / "listuser" / name).string(), sslStatus));
  }

  testing::TempDir dir_;
  config::Config cfg_;
  std::unique_ptr<database::DB> db_;
};

TEST_F(DomainsListing, ShowsAndStoresTheLiveStatusOfEachCertificate) {
  const std::vector<DomainsListingCase> cases = {
      {"active.example", "active.example", {"active.example"}, 720h, true, "active", true},
      {"www.example", "www.www.example", {"www.example", "www.www.example"}, 720h, true, "active", true},
      {"unserved.example", "unserved.example", {"unserved.example"}, 720h, false, "none", true},
      {"expired.example", "expired.example", {"expired.example"}, -1h, true, "expired", true},
      {"other.example", "other.example", {"another.example"}, 720h, true, "none", true},
      {"nocert.example", "", {}, 0s, false, "none", false},
  };
  for (const DomainsListingCase& c : cases) {
    // Every row starts as "active", so the four cases expecting something else can only pass if
    // the listing writes the live status back.
    addDomain(c.name, "active");
    std::string site = "server { server_name " + c.name + "; }\n";
    if (!c.storeFolder.empty()) {
      testing::CertificateSpec spec;
      spec.dnsNames = c.certNames;
      // Must lie before the earliest end used, one hour ago, or the expired certificate would end
      // before it began.
      spec.notBefore = -2h;
      spec.notAfter = c.notAfter;
      const testing::PemPair pair = testing::makeCertificate(spec);
      const fs::path folder = dir_.path() / "live" / c.storeFolder;
      testing::writeText(folder / "fullchain.pem", pair.certificate);
      testing::writeText(folder / "privkey.pem", pair.privateKey);
      testing::writeSiteRenewalFile(dir_.path() / "live", c.storeFolder, "listuser");
      // This directive is all that separates a served certificate from an unserved one.
      if (c.served) site += "ssl_certificate " + (folder / "fullchain.pem").string() + ";\n";
    }
    testing::writeText(dir_.path() / "nginx" / (c.name + ".conf"), site);
  }

  // No account given, so the domains of all accounts are listed.
  const nlohmann::ordered_json listed = handlers::listDomainEntries(*db_, cfg_, std::nullopt);
  ASSERT_EQ(listed.size(), cases.size());
  for (const DomainsListingCase& c : cases) {
    const auto entry = std::find_if(listed.begin(), listed.end(), [&](const auto& e) { return e["name"] == c.name; });
    ASSERT_NE(entry, listed.end()) << c.name;
    EXPECT_EQ((*entry)["sslStatus"], c.status) << c.name;
    EXPECT_EQ((*entry)["sslExpires"].is_string(), c.expires) << c.name;
    auto row = db_->queryRow("SELECT ssl_status FROM domains WHERE name = ?", c.name);
    // The first test is for a query that worked, the second for a row that was found.
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->text("ssl_status"), c.status) << c.name << ": the live status is stored";
  }
}

TEST_F(DomainsListing, TheWordPressMarkLooksOnlyInsideTheHome) {
  addDomain("inside.example", "none");
  addDomain("escape.example", "none");
  const fs::path home = dir_.path() / "home" / "listuser";
  testing::writeText(home / "inside.example" / "wp-config.php", "<?php\n");
  testing::writeText(dir_.path() / "outside" / "wp-config.php", "<?php\n");
  fs::create_directories(home);
  // The document root of escape.example is this link. A wp-config.php can be reached through it,
  // but the file lies outside the home, so the mark must stay false.
  fs::create_directory_symlink(dir_.path() / "outside", home / "escape.example");

  std::map<std::string, bool> marks;
  for (const auto& e : handlers::listDomainEntries(*db_, cfg_, std::string("a"))) marks[e["name"]] = e["wpInstalled"];
  // Comparing whole maps ignores the order of the listing and also fails if a domain is missing or
  // an extra one appears.
  EXPECT_EQ(marks, (std::map<std::string, bool>{{"escape.example", false}, {"inside.example", true}}));
  // An unknown account id gives an empty listing, not the domains of everyone.
  EXPECT_EQ(handlers::listDomainEntries(*db_, cfg_, std::string("nobody")).size(), 0U);
}

}  // namespace
}  // namespace korvel
