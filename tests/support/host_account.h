// Integration fixture: a real hosting account on this host, as root. A fresh temporary root holds
// the panel's data folder (with a panel database), the home base and, when sites are asked for, a
// private nginx and the PHP-FPM layout; the panel talks to a private MariaDB server shared by the
// whole test process. Everything the fixture points elsewhere is pointed back at tear-down, and
// the account's system user is removed.
//
//   class ShopTest : public korvel::testing::HostAccountTest {
//    protected:
//     ShopTest() : HostAccountTest({.namePrefix = "ks", .sites = true}) {}
//   };
//   TEST_F(ShopTest, Case) {
//     auto id = provision();                      // system user, pool, site, database user
//     ASSERT_TRUE(id) << id.error().message();
//     userFile(home() / "public_html/a.php", "x");  // owned by the account's user
//   }
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "database/db.h"
#include "support/mariadb_server.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "system/mariadb.h"
#include "system/nginx.h"
#include "system/phpfpm.h"

namespace korvel::testing {

// The host's own PHP in Debian's layout below a temporary root, with commands that always pass;
// fixtures that check the pools with php-fpm -t set their own test command afterwards.
void useTestPHPLayout(const std::string& root);

// A private nginx on free ports, its site logs, log rotation file and certificate store below
// root, made the panel's nginx and started; the caller puts the panel's earlier settings back.
Result<std::unique_ptr<NginxServer>> startTestNginx(const std::string& root);

// The test process's MariaDB server, started on first use and stopped when the process ends.
Result<MariaDBServer*> sharedMariaDB();

struct HostAccountOptions {
  std::string namePrefix = "kh";  // the account name is the prefix and six random digits
  bool sites = false;             // nginx started on free ports, PHP-FPM pools below the root
  bool homeLink = false;          // the home base reached through a link, as when /home is one
};

class HostAccountTest : public ::testing::Test {
 protected:
  explicit HostAccountTest(HostAccountOptions options) : options_(std::move(options)) {}

  // Skips the test unless run as root. Derived fixtures call it first and return when
  // ready() is false.
  void SetUp() override;
  void TearDown() override;
  bool ready() const { return prepared_ && !IsSkipped() && !HasFatalFailure(); }

  // provisionAccount for the fixture's name with domain <name>.test and package "p1"; the id.
  Result<std::string> provision();
  // Only the system user, with a home of its own made by useradd (no panel row).
  Result<void> addSystemUser();

  std::filesystem::path home() const;
  uid_t uid() const;
  gid_t gid() const;
  // Writes the file with the mode and hands it and its folders up to the home to the account's user.
  void userFile(const std::filesystem::path& path, const std::string& text, mode_t mode = 0644) const;
  // Root's statements on the MariaDB server; the output without trailing white space, or
  // "error: " and the message.
  std::string sqlText(const std::string& sql) const;
  // A snapshot and backup destination row of kind "local" whose store is <root>/repo.
  void addLocalDestination(const std::string& id) const;
  // Paths in the data folder's scratch folder.
  std::vector<std::string> scratchNames() const;

  static constexpr const char* kHostPassword = "host-account-pass-123";

  HostAccountOptions options_;
  bool prepared_ = false;
  bool userMade_ = false;
  TempDir rootDir_;
  std::string root_;  // rootDir_'s path
  std::string name_;
  std::string domain_;
  MariaDBServer* mariadb_ = nullptr;
  std::unique_ptr<NginxServer> nginx_;
  std::unique_ptr<database::DB> db_;
  config::Config cfg_;

 private:
  system::NginxSettings previousNginx_;
  system::PHPFPMSettings previousPHP_;
  system::MySQLClient previousClient_;
  std::string previousHome_;
  std::string previousData_;
};

}  // namespace korvel::testing
