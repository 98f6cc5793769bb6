/*
 * Exercises the account functions in their development form, where creating and deleting a user
 * prints a mock line and homes are plain folders under the working directory. The fixture moves
 * each test into its own temporary folder with a fixed umask, so relative paths such as
 * data/home/shop and the permission bits can be checked exactly. Process-wide settings are changed
 * for this, and TearDown puts them back for the tests that follow. A replaceable query runner
 * takes the place of MariaDB where names are looked up.
 */
#include "system/linux_user.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "system/host_form.h"
#include "system/mariadb.h"
#include "system/safety.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;

// Permission bits, or -1 when nothing is there.
int accountModeOf(const std::string& path) {
  struct stat info {};
  // lstat reports on the path itself, so a symbolic link would show its own bits and not those of
  // its target.
  if (::lstat(path.c_str(), &info) != 0) return -1;
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one
  // would make a comparison with 0750 fail.
  return static_cast<int>(info.st_mode & 07777);
}

// The development form keeps homes under data/home of the working directory: each test works in
// a fresh temporary one.
class AccountUsersDevForm : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir("korvel-devusers-");
    previousCwd_ = fs::current_path();
    fs::current_path(dir_.path());
    // Under 022 a folder made with open permissions would end up as 0755, so the 0750 seen in the
    // tests has to come from the code.
    previousUmask_ = ::umask(022);
    setDevModeForTesting(true);
  }
  void TearDown() override {
    // A test's runner refers to that test's local variables, so it must not stay installed after
    // the test has ended.
    setMySQLRunnerForTesting({});
    decideHostForm();
    ::umask(previousUmask_);
    // The process has to leave the temporary folder before dir_ is destroyed. The path is still
    // empty if SetUp failed before saving it.
    if (!previousCwd_.empty()) fs::current_path(previousCwd_);
  }

  testing::TempDir dir_;
  fs::path previousCwd_;
  mode_t previousUmask_ = 022;
};

TEST_F(AccountUsersDevForm, CreationPrintsTheMockLineAndMakesPublicHtml) {
  ::testing::internal::CaptureStdout();
  const Result<void> created = CreateLinuxUser("shop");
  // The capture ends before the first assertion, so that a failure message reaches the real
  // output.
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(out, "[MOCK] Creating Linux user: shop\n");
  EXPECT_EQ(HomeDir("shop"), "data/home/shop");
  EXPECT_EQ(accountModeOf("data/home/shop/public_html"), 0750);
  EXPECT_EQ(accountModeOf("data/home/shop"), 0750);
  // Isolating a home that is already at 0750 succeeds and changes nothing.
  EXPECT_TRUE(IsolateHome("shop"));
  EXPECT_EQ(accountModeOf("data/home/shop"), 0750);
}

// Only the mock line tells of the deletion: public_html must still be there afterwards with its
// mode unchanged.
TEST_F(AccountUsersDevForm, DeletionPrintsTheMockLineAndKeepsTheHome) {
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(CreateLinuxUser("shop"));
  const Result<void> deleted = DeleteLinuxUser("shop");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(out, "[MOCK] Creating Linux user: shop\n[MOCK] Deleting Linux user: shop\n");
  EXPECT_EQ(accountModeOf("data/home/shop/public_html"), 0750);
}

TEST_F(AccountUsersDevForm, LockingChecksTheNameAndDoesNothingElse) {
  ::testing::internal::CaptureStdout();
  const Result<void> locked = SetLinuxUserLocked("shop", true);
  const Result<void> unlocked = SetLinuxUserLocked("shop", false);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(locked);
  EXPECT_TRUE(unlocked);
  // Locking must not create the home tree as a side effect, and this test has made no account that
  // could have.
  EXPECT_FALSE(fs::exists("data"));
}

TEST_F(AccountUsersDevForm, BadNamesAreRefusedByEveryOperationBeforeAnythingHappens) {
  // Each entry fixes the other arguments, so that all five operations can be run with all eight
  // names. The domain folder entry passes a root outside the account's home, yet the name error is
  // expected, which shows that the name is checked first.
  const std::vector<std::pair<std::string, std::function<Result<void>(std::string_view)>>> operations = {
      {"create", [](std::string_view n) { return CreateLinuxUser(n); }},
      {"delete", [](std::string_view n) { return DeleteLinuxUser(n); }},
      {"lock", [](std::string_view n) { return SetLinuxUserLocked(n, true); }},
      {"isolate", [](std::string_view n) { return IsolateHome(n); }},
      {"domain folder", [](std::string_view n) { return ConfigureDomainDirectory(n, "data/home/x/site"); }},
  };
  // The message quotes the name as given, except that a zero byte appears as \x00. That name needs
  // an explicit length, or the string would end at "sh". The last one consists of 33 allowed
  // letters, so only its length can be wrong.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"", "invalid account username \"\""},
      {"Root", "invalid account username \"Root\""},
      {"../etc", "invalid account username \"../etc\""},
      {"-rf", "invalid account username \"-rf\""},
      {"a b", "invalid account username \"a b\""},
      {"shop;reboot", "invalid account username \"shop;reboot\""},
      {std::string("sh\0p", 4), "invalid account username \"sh\\x00p\""},
      {std::string(33, 'a'), "invalid account username \"" + std::string(33, 'a') + "\""},
  };
  for (const auto& [operation, run] : operations) {
    for (const auto& [name, message] : names) {
      ::testing::internal::CaptureStdout();
      const Result<void> r = run(name);
      EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << operation << " " << message;
      ASSERT_FALSE(r.has_value()) << operation << " " << message;
      EXPECT_EQ(r.error().message(), message) << operation;
      EXPECT_EQ(r.error().kind(), ErrorKind::BadInput) << operation << " " << message;
    }
  }
  EXPECT_FALSE(fs::exists("data"));
}

// The account is not created first, so the missing parent folders have to be made as well, each
// with mode 0750. A leading "./" and a trailing slash are accepted.
TEST_F(AccountUsersDevForm, DomainDirectoriesAreMadeOnlyInsideTheAccountsHome) {
  ASSERT_TRUE(ConfigureDomainDirectory("shop", "data/home/shop/shop.test"));
  EXPECT_EQ(accountModeOf("data/home/shop/shop.test"), 0750);
  ASSERT_TRUE(ConfigureDomainDirectory("shop", "./data/home/shop/blog.test/public/"));
  EXPECT_EQ(accountModeOf("data/home/shop/blog.test/public"), 0750);
  EXPECT_EQ(accountModeOf("data/home/shop/blog.test"), 0750);

  // The comparison must be made on the resolved path and on whole segments:
  // "data/home/shop/a/../../other/site" ends in another home, and "data/home/shopper" merely
  // starts with the same letters. The length of 18 keeps the zero byte and the "/x" behind it in
  // the string.
  const std::vector<std::string> refused = {
      "/etc/korvel-site",
      "data/home/shop/../other/site",
      "data/home/shop/a/../../other/site",
      "data/home/shopper/site",  // a name that begins with the account's
      "data/home/other/site",
      "data/home",
      std::string("data/home/shop/\0/x", 18),
      "",
  };
  for (const std::string& root : refused) {
    const Result<void> r = ConfigureDomainDirectory("shop", root);
    ASSERT_FALSE(r.has_value()) << root;
    EXPECT_EQ(r.error().message(), "document root outside account home") << root;
  }
  // A refusal must come before any folder is made, so nothing may be left behind from the rejected
  // roots.
  EXPECT_FALSE(fs::exists("data/home/other"));
  EXPECT_FALSE(fs::exists("data/home/shopper"));
  EXPECT_FALSE(fs::exists("/etc/korvel-site"));
}

TEST_F(AccountUsersDevForm, NamesInUseOnTheHostAreTaken) {
  std::vector<std::string> asked;
  std::string answer;
  bool failing = false;
  // The runner records each query and reads answer and failing by reference, so changing those
  // variables between calls changes the next reply.
  setMySQLRunnerForTesting([&](std::string_view sql) -> Result<std::string> {
    asked.emplace_back(sql);
    if (failing) return internal("server went away");
    return answer;
  });

  // The reply is still an empty string here, and that doesn't count as taken.
  EXPECT_FALSE(NameTakenOnHost("kfreename"));
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0], "SELECT COUNT(*) FROM mysql.user WHERE User='kfreename';");
  EXPECT_TRUE(NameTakenOnHost("root")) << "a user of the host";
  // In the development form this makes a folder but no user of the host, which is just the
  // leftover state needed here.
  ASSERT_TRUE(CreateLinuxUser("kleftover"));
  EXPECT_TRUE(NameTakenOnHost("kleftover")) << "a home folder without a user";

  answer = "2";
  EXPECT_TRUE(NameTakenOnHost("kfreename")) << "a MariaDB user";
  answer = "0";
  EXPECT_FALSE(NameTakenOnHost("kfreename"));
  // A failed query must not make every name taken: the name chooser would never end.
  failing = true;
  EXPECT_FALSE(NameTakenOnHost("kfreename"));
  // No account could have such a name; nothing is asked.
  asked.clear();
  EXPECT_FALSE(NameTakenOnHost("../etc"));
  EXPECT_TRUE(asked.empty());
}

}  // namespace
}  // namespace korvel::system
