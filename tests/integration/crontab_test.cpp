/*
 * Reads, saves, suspends and resumes crontabs through the host's own crontab program, with a
 * system user made for each test. Tests write through the code under test and compare the result
 * with what crontab -l prints. Empty text means "no crontab" in both directions, while a user the
 * host does not know is an error. A suspended crontab is kept in a file under the data directory,
 * from which reads are still answered, and resuming puts it back and removes the file.
 */
#include "system/crontab.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/paths.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "support/text_files.h"
#include "system/host_form.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Six random digits, so that leftovers of an earlier run are unlikely to clash with the new name.
std::string cronUserSuffix() {
  std::random_device device;
  return std::to_string(std::uniform_int_distribution<unsigned>(100000, 999999)(device));
}

// Debian's real crontab on a throw-away system user; the panel's data directory is a temporary
// folder. crontab needs no running cron daemon to read and write the spool.
class HostCrontab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "crontab -u needs root";
    dataDir_ = testing::TempDir("korvel-crontab-");
    config::setDataDir(dataDir_.string());
    setDevModeForTesting(false);
    user_ = "kvc" + cronUserSuffix();
    auto added = testing::runUserTool("useradd", {"-M", "-N", "-d", "/nonexistent", "-s", "/usr/sbin/nologin", user_});
    ASSERT_TRUE(added) << added.error().message();
    userMade_ = true;
  }
  void TearDown() override {
    // The crontab is removed first, while the host still knows the user.
    if (userMade_) {
      (void)testing::runTool("crontab", {"-r", "-u", user_});
      (void)testing::runUserTool("userdel", {user_});
    }
    config::setDataDir("./data");
  }

  // What crontab itself says the user's crontab is, independent of the code under test.
  Result<std::string> crontabList() const { return testing::runTool("crontab", {"-l", "-u", user_}); }

  testing::TempDir dataDir_;
  std::string user_;
  bool userMade_ = false;
};

TEST_F(HostCrontab, ANewUserHasTheEmptyCrontab) {
  auto text = readCrontab(user_);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "");
}

TEST_F(HostCrontab, TextWithoutAFinalLineFeedIsSavedAndReadBack) {
  const std::string text = "# nightly\n0 3 * * * /usr/bin/true\n*/5 * * * * echo 'a b' > /dev/null";
  auto saved = saveCrontab(user_, text);
  ASSERT_TRUE(saved) << saved.error().message();
  // saveCrontab adds the missing line feed. The "?" keeps a failed read apart from an empty
  // crontab.
  EXPECT_EQ(readCrontab(user_).value_or("?"), text + "\n");
  auto listed = crontabList();
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_THAT(*listed, HasSubstr("*/5 * * * * echo 'a b' > /dev/null\n"));
}

TEST_F(HostCrontab, EmptyTextRemovesTheCrontab) {
  ASSERT_TRUE(saveCrontab(user_, "0 3 * * * /usr/bin/true"));
  auto removed = saveCrontab(user_, "");
  ASSERT_TRUE(removed) << removed.error().message();
  auto listed = crontabList();
  ASSERT_FALSE(listed);
  EXPECT_THAT(listed.error().message(), HasSubstr("no crontab for " + user_));
  EXPECT_EQ(readCrontab(user_).value_or("?"), "");
  // Saving empty text when there is no crontab succeeds, so removal can be repeated.
  EXPECT_TRUE(saveCrontab(user_, ""));
}

TEST_F(HostCrontab, SuspensionTakesTheCrontabOutOfServiceAndResumeBringsItBack) {
  const std::string text = "0 3 * * * /usr/bin/true\n";
  ASSERT_TRUE(saveCrontab(user_, text));
  setCrontabSuspended(user_, true);
  // crontab itself finds nothing now, so the jobs cannot run.
  EXPECT_FALSE(crontabList());
  // Readers see the kept text; what they save meanwhile stays out of service too.
  EXPECT_EQ(readCrontab(user_).value_or("?"), text);
  const fs::path kept = dataDir_.path() / "crontabs-suspended" / user_;
  EXPECT_EQ(testing::readText(kept), text);
  struct stat info {};
  ASSERT_EQ(::stat(kept.c_str(), &info), 0);
  // Commands in a crontab may hold secrets, so the kept file is readable by its owner alone, and
  // that owner is root.
  EXPECT_EQ(info.st_mode & 07777, 0600U);
  EXPECT_EQ(info.st_uid, 0U);

  setCrontabSuspended(user_, false);
  EXPECT_EQ(readCrontab(user_).value_or("?"), text);
  EXPECT_FALSE(fs::exists(kept));
}

TEST_F(HostCrontab, AUserTheHostDoesNotKnowIsAnErrorNotAnEmptyCrontab) {
  const std::string ghost = "kvcghost" + cronUserSuffix();
  auto text = readCrontab(ghost);
  ASSERT_FALSE(text);
  EXPECT_THAT(text.error().message(), HasSubstr("read crontab of " + ghost));
  EXPECT_FALSE(saveCrontab(ghost, "0 3 * * * /usr/bin/true"));
  // Removing nothing is fine for a known user, but an unknown one must fail here too.
  EXPECT_FALSE(saveCrontab(ghost, ""));
}

}  // namespace
}  // namespace korvel::system
