// The one-time upgrade steps on a seeded panel database: each step's effect, the run order and
// record, a second start that does nothing, a failing step retried, the rotated administrator
// password file, and root's git credentials in a temporary home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "auth/password.h"
#include "config/paths.h"
#include "database/db.h"
#include "support/temp_dir.h"
#include "system/host_form.h"
#include "system/secretbox.h"
#include "upgrade/upgrade.h"

namespace korvel::upgrade {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string upgradeTestRead(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class UpgradeStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir("korvel-upgrade-");
    previousData_ = config::dataDir();
    config::setDataDir(dir_.string());
    system::forgetSecretKeyForTesting();
    previousDev_ = system::devMode();
    system::setDevModeForTesting(true);
    auto opened = database::DB::New((dir_.path() / "panel.db").string());
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = std::move(*opened);
    ASSERT_TRUE(db_->exec("INSERT INTO packages (id, name) VALUES ('p1', 'basic')"));
  }
  void TearDown() override {
    db_.reset();
    system::setDevModeForTesting(previousDev_);
    setUpgradeHostForTesting({});
    config::setDataDir(previousData_);
    system::forgetSecretKeyForTesting();
  }

  void account(const std::string& id, const std::string& username, const std::string& email,
               const std::string& domain) {
    ASSERT_TRUE(
        db_->exec("INSERT INTO accounts (id, username, email, domain, package_id, db_password) "
                  "VALUES (?, ?, ?, ?, 'p1', 'old-db-pass')",
                  id, username, email, domain));
  }
  void user(const std::string& id, const std::string& role, const std::string& password,
            const std::string& accountId = "") {
    ASSERT_TRUE(
        db_->exec("INSERT INTO users (id, username, email, password_hash, role, account_id) "
                  "VALUES (?, ?, ?, ?, ?, ?)",
                  id, id, id + "@example.test", auth::HashPassword(password).value(), role,
                  accountId.empty() ? std::nullopt : std::optional<std::string>(accountId)));
  }
  std::string text(const std::string& sql) {
    auto row = db_->queryRow(sql);
    return row && *row ? (*row)->text(0) : std::string("<none>");
  }
  std::int64_t count(const std::string& sql) {
    auto row = db_->queryRow(sql);
    return row && *row ? (*row)->int64(0) : -1;
  }
  std::string runCaptured(const std::vector<Step>& list) {
    ::testing::internal::CaptureStdout();
    upgrade::Run(*db_, cfg_, list);
    return ::testing::internal::GetCapturedStdout();
  }

  testing::TempDir dir_;
  std::string previousData_;
  bool previousDev_ = true;
  config::Config cfg_;
  std::unique_ptr<database::DB> db_;
};

TEST_F(UpgradeStepsTest, FirstStartRunsEveryStepOnceInOrder) {
  account("a1", "shop", "shop@example.test", "shop.example.test");
  account("demo", std::string(kDemoUsername), std::string(kDemoEmail), std::string(kDemoDomain));
  user("demo-login", "client", "client-password-1", "demo");
  ASSERT_TRUE(db_->exec("INSERT INTO audit_logs (id, user_id, action) VALUES ('l1', 'demo-login', 'LOGIN')"));
  user("admin", "superadmin", std::string(kOldDefaultPassword));
  user("root2", "superadmin", "kept-password-123");
  const std::string sealedBefore = system::EncryptSecret("already").value();
  ASSERT_TRUE(
      db_->exec("INSERT INTO backup_destinations (id, name, host, username, password) VALUES "
                "('d1', 'n', 'h', 'u', 'clear-pass'), ('d2', 'n', 'h', 'u', ?), ('d3', 'n', 'h', 'u', '')",
                sealedBefore));
  ASSERT_TRUE(
      db_->exec("INSERT INTO git_credentials (id, account_id, path, git_token) VALUES ('g1', 'a1', 'x', 'tok')"));

  const std::string out = runCaptured(steps());
  std::size_t at = 0;
  for (const Step& step : steps()) {
    const std::size_t found = out.find("[UPGRADE] running " + step.name + "\n", at);
    ASSERT_NE(found, std::string::npos) << step.name << " missing or out of order in:\n" << out;
    at = found;
  }
  EXPECT_THAT(out, ::testing::Not(HasSubstr("failed")));
  const std::string file = (dir_.path() / "initial_admin_password").string();
  EXPECT_THAT(
      out, HasSubstr("[UPGRADE] 'admin' still used the default password; a new one is in " + file + " (root-only)\n"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM schema_migrations"), static_cast<std::int64_t>(steps().size()));

  // 1: database passwords emptied.  2: clear secrets sealed, sealed and empty ones untouched.
  EXPECT_EQ(text("SELECT db_password FROM accounts WHERE id = 'a1'"), "");
  const std::string sealed = text("SELECT password FROM backup_destinations WHERE id = 'd1'");
  EXPECT_TRUE(sealed.starts_with("enc:v1:"));
  EXPECT_EQ(system::DecryptSecret(sealed).value(), "clear-pass");
  EXPECT_EQ(text("SELECT password FROM backup_destinations WHERE id = 'd2'"), sealedBefore);
  EXPECT_EQ(text("SELECT password FROM backup_destinations WHERE id = 'd3'"), "");
  EXPECT_EQ(system::DecryptSecret(text("SELECT git_token FROM git_credentials")).value(), "tok");
  // 7: the demo account and its login gone, its audit entry kept without a user.
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE id = 'demo'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE id = 'demo-login'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE id = 'l1' AND user_id IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE id = 'a1'"), 1);
  // 8: the administrator on the old password got a new one, written 0600; the other kept hers.
  const std::string line = upgradeTestRead(file);
  ASSERT_TRUE(line.starts_with("admin: ")) << line;
  const std::string password = line.substr(7, line.size() - 8);
  EXPECT_EQ(password.size(), 24U);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_TRUE(auth::CheckPassword(text("SELECT password_hash FROM users WHERE id = 'admin'"), password));
  EXPECT_FALSE(auth::CheckPassword(text("SELECT password_hash FROM users WHERE id = 'admin'"), kOldDefaultPassword));
  EXPECT_TRUE(auth::CheckPassword(text("SELECT password_hash FROM users WHERE id = 'root2'"), "kept-password-123"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);

  EXPECT_EQ(runCaptured(steps()), "");
}

TEST_F(UpgradeStepsTest, EveryRotatedAdministratorKeepsALineAndLinksAreRefused) {
  user("admin", "superadmin", std::string(kOldDefaultPassword));
  user("second", "superadmin", std::string(kOldDefaultPassword));
  const fs::path file = dir_.path() / "initial_admin_password";
  // A link planted at the file's place: nothing is written through it and nothing rotates.
  fs::create_symlink(dir_.path() / "elsewhere", file);
  const auto named = std::find_if(steps().begin(), steps().end(),
                                  [](const Step& step) { return step.name == "2026-12-08-rotate-default-admin"; });
  ASSERT_NE(named, steps().end());
  const Step rotate = *named;
  EXPECT_THAT(runCaptured({rotate}), HasSubstr("failed (will retry on next start)"));
  EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere"));
  EXPECT_TRUE(auth::CheckPassword(text("SELECT password_hash FROM users WHERE id = 'admin'"), kOldDefaultPassword));

  fs::remove(file);
  const std::string out = runCaptured({rotate});
  EXPECT_THAT(out, HasSubstr("'admin' still used the default password"));
  EXPECT_THAT(out, HasSubstr("'second' still used the default password"));
  const std::string lines = upgradeTestRead(file);
  EXPECT_TRUE(lines.starts_with("admin: ")) << lines;
  EXPECT_THAT(lines, HasSubstr("\nsecond: "));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
}

TEST_F(UpgradeStepsTest, FailingStepIsRetriedAtTheNextStart) {
  int runsOfThird = 0;
  bool secondFails = true;
  const std::vector<Step> list = {
      {"s1", [](database::DB&, const config::Config&) -> Result<void> { return {}; }},
      {"s2",
       [&](database::DB&, const config::Config&) -> Result<void> {
         if (secondFails) return internal("not yet");
         return {};
       }},
      {"s3",
       [&](database::DB&, const config::Config&) -> Result<void> {
         ++runsOfThird;
         return {};
       }},
  };
  EXPECT_EQ(runCaptured(list),
            "[UPGRADE] running s1\n[UPGRADE] running s2\n[UPGRADE] s2 failed (will retry on next start): not yet\n");
  EXPECT_EQ(runsOfThird, 0);
  secondFails = false;
  EXPECT_EQ(runCaptured(list), "[UPGRADE] running s2\n[UPGRADE] running s3\n");
  EXPECT_EQ(runsOfThird, 1);
  EXPECT_EQ(runCaptured(list), "");
}

TEST_F(UpgradeStepsTest, ScrubRuleForCredentialFiles) {
  struct ScrubCase {
    std::string in;
    std::string out;
    bool changed;
  };
  const std::vector<std::string> tokens = {"tok1", "tok2"};
  const ScrubCase cases[] = {
      {"https://u:tok1@git.example\nhttps://u:tok2@other\n", "", true},
      {"https://u:tok1@git.example\n\n  \nhttps://u:keep@x\n", "https://u:keep@x\n", true},
      {"https://u:keep@x\n\n\nhttps://v:keep@y", "https://u:keep@x\n\n\nhttps://v:keep@y", false},
      {"", "", false},
  };
  for (const ScrubCase& c : cases) {
    bool changed = false;
    EXPECT_EQ(scrubGitCredentials(c.in, tokens, changed), c.out) << c.in;
    EXPECT_EQ(changed, c.changed) << c.in;
  }
}

TEST_F(UpgradeStepsTest, RootGitCredentialsInATemporaryHome) {
  system::setDevModeForTesting(false);
  const fs::path home = dir_.path() / "root-home";
  fs::create_directories(home);
  setUpgradeHostForTesting({.rootHome = home.string()});
  ASSERT_TRUE(db_->exec("INSERT INTO git_credentials (id, account_id, path, git_token) VALUES ('g1', 'a1', 'x', ?)",
                        system::EncryptSecret("sekrit").value()));
  std::ofstream(home / ".git-credentials") << "https://me:sekrit@git.example\n\nhttps://me:other@git.example\n";
  std::ofstream(home / ".gitconfig") << "[credential]\n\thelper = store\n[user]\n\tname = Root\n";
  const Step git = steps().at(3);
  ASSERT_EQ(git.name, "2026-12-04-root-git-credentials");
  ASSERT_TRUE(git.run(*db_, cfg_));
  EXPECT_EQ(upgradeTestRead(home / ".git-credentials"), "https://me:other@git.example\n");
  EXPECT_THAT(upgradeTestRead(home / ".gitconfig"), ::testing::Not(HasSubstr("helper")));
  EXPECT_THAT(upgradeTestRead(home / ".gitconfig"), HasSubstr("name = Root"));

  // A link in the file's place is not followed.
  fs::remove(home / ".git-credentials");
  std::ofstream(dir_.path() / "target") << "https://me:sekrit@git.example\n";
  fs::create_symlink(dir_.path() / "target", home / ".git-credentials");
  ASSERT_TRUE(git.run(*db_, cfg_));
  EXPECT_EQ(upgradeTestRead(dir_.path() / "target"), "https://me:sekrit@git.example\n");
}

}  // namespace
}  // namespace korvel::upgrade
