/*
 * Runs the Linux account functions as root against the host's real user database and checks what
 * they leave in passwd, group, shadow, /proc and the file system. The HostUsers fixture points the
 * home, site-log and PHP settings at temporary folders and picks a random name; the tests then
 * create, isolate, lock or delete that user and read the state back through the small host
 * helpers. The folder outside_ stands for everything beyond an account's reach: tests plant links
 * to it and then compare its owner, mode and files. Settings are process-wide, so SetUp saves them
 * before changing them and TearDown puts them back after removing the users.
 */
#include "system/linux_user.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <shadow.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/paths.h"
#include "support/sshd_server.h"
#include "support/temp_dir.h"
#include "support/text_files.h"
#include "system/host_form.h"
#include "system/nginx.h"
#include "system/phpfpm.h"
#include "system/process.h"
#include "system/safety.h"
#include "system/user_runner.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Draws a name such as kt482913, which stays well inside the length limit of Linux user names. The
// six random digits keep test processes that run in parallel on one host apart; nothing here
// checks that the name is free.
std::string hostAccountName() {
  std::random_device device;
  return "kt" + std::to_string(std::uniform_int_distribution<unsigned>(100000, 999999)(device));
}

// useradd, groupadd and their kin lock the user database; tests running in parallel may hold it.
ProcessResult runHostTool(const std::string& tool, const std::vector<std::string>& args, std::string input = "") {
  ProcessResult r;
  // Fifty attempts with 100 ms between them wait about five seconds for a lock, plus the time the
  // tool itself takes.
  for (int attempt = 0; attempt < 50; ++attempt) {
    Command c;
    c.program = tool;
    c.args = args;
    c.stdinData = input;
    r = runProcess(c);
    // Only a failure whose output mentions "lock" is worth repeating. Another failure, such as a
    // name that already exists, goes back to the caller at once.
    if (r.ok() || r.output.find("lock") == std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  // When the attempts run out, this is the last failed result, so callers see the lock message in
  // the output.
  return r;
}

// The copy is shallow: the numeric ids stay valid, but pw_dir and pw_shell still point into
// getpwnam's static storage. Read those strings before the next passwd lookup overwrites them.
std::optional<passwd> hostPasswd(const std::string& name) {
  passwd* entry = ::getpwnam(name.c_str());
  if (entry == nullptr) return std::nullopt;
  return *entry;
}
bool hostGroupExists(const std::string& name) { return ::getgrnam(name.c_str()) != nullptr; }
// A missing entry gives "(none)", so it cannot be mistaken for an empty password field or for the
// "!" of a user without a password.
std::string hostShadowPassword(const std::string& name) {
  spwd* entry = ::getspnam(name.c_str());
  return entry != nullptr && entry->sp_pwdp != nullptr ? entry->sp_pwdp : "(none)";
}
// Days since 1970-01-01 on which the account expires. The C library reports -1 for a user without
// an expiry date, so a missing entry needs a value of its own, -2.
long hostShadowExpiry(const std::string& name) {
  spwd* entry = ::getspnam(name.c_str());
  return entry != nullptr ? entry->sp_expire : -2;
}

// The explicit chmod gives exactly the wanted mode whatever the umask is, which matters because
// tests compare the mode of outside_ with 0700 later.
testing::TempDir makeHostTempDir(mode_t mode) {
  testing::TempDir dir("korvel-users-");
  ::chmod(dir.path().c_str(), mode);
  return dir;
}

// The defaults describe a path where nothing exists. Two missing paths therefore compare equal
// field by field, which the before-and-after checks rely on.
struct NodeInfo {
  bool exists = false;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;  // permission bits
  bool directory = false;
  bool link = false;
};
// Uses lstat, so a symbolic link is described itself and not its target; that is how tests tell a
// planted link from a real home.
NodeInfo nodeInfo(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {};
  // The mask 07777 keeps the setgid bit along with the permissions, so a document root reads as
  // 02750 and not as 0750.
  return {true, info.st_uid, info.st_gid, info.st_mode & 07777, S_ISDIR(info.st_mode), S_ISLNK(info.st_mode)};
}

// Live processes whose real uid is uid (zombies have ended).
std::vector<pid_t> processesOfUid(uid_t uid) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    // /proc also holds entries such as "self" and "meminfo"; names made of digits alone are the
    // processes.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string status = testing::readText(entry.path() / "status");
    const auto uidAt = status.find("\nUid:\t");
    const auto stateAt = status.find("\nState:\t");
    // Text without both fields is skipped, which covers a process that ended between the listing
    // and the read. "\nState:\t" is 8 characters long, so the state letter sits right behind it at
    // offset 8.
    if (uidAt == std::string::npos || stateAt == std::string::npos || status[stateAt + 8] == 'Z') continue;
    // The Uid line lists several ids separated by tabs, the real one first. "\nUid:\t" has 6
    // characters, and stoul stops at the tab after the first number.
    if (std::stoul(status.substr(uidAt + 6)) == uid) found.push_back(std::stoi(pid));
  }
  return found;
}

// Every test gets a fresh homes base, site-log base and PHP host tree in /tmp, and a fresh
// account name; whatever a test leaves of the user is removed afterwards, also when it failed.
class HostUsers : public ::testing::Test {
 protected:
  // The order matters: previous settings are read before any setter runs, and prepared_ is set
  // last. TearDown touches nothing until then.
  void SetUp() override {
    // A skip leaves SetUp here and the test body is not run, but GoogleTest still calls TearDown,
    // which sees prepared_ as false and returns.
    if (::geteuid() != 0) GTEST_SKIP() << "system users are made and removed as root";
    setDevModeForTesting(false);
    // With a fixed umask, the modes the tests expect do not depend on the shell that started them.
    previousUmask_ = ::umask(022);
    previousHomeBase_ = config::homeBase();
    previousNginx_ = nginxSettings();
    previousPHP_ = phpFPMSettings();
    previousUsers_ = linuxUserSettings();
    // The bases are 0755 because the account's own user has to pass through them to reach its
    // home; outside_ is 0700 and root's, so that user cannot enter it.
    base_ = makeHostTempDir(0755);
    logs_ = makeHostTempDir(0755);
    phpRoot_ = makeHostTempDir(0755);
    outside_ = makeHostTempDir(0700);
    config::setHomeBase(base_.string());
    // Starts from a copy of the current settings, so just the log base changes and the host's
    // other nginx values stay in force.
    NginxSettings nginx = previousNginx_;
    nginx.siteLogBase = logs_.string();
    setNginxSettings(nginx);
    PHPFPMSettings php = previousPHP_;
    php.hostRoot = phpRoot_.string();  // no pool folders: the removal of pools finds nothing to do
    setPHPFPMSettings(php);
    setLinuxUserSettings({});
    name_ = hostAccountName();
    home_ = base_.string() + "/" + name_;
    prepared_ = true;
  }

  // Tool results are dropped on purpose: after a successful deletion test the user is already
  // gone, and userdel may have removed the group together with the user.
  void TearDown() override {
    if (!prepared_) return;
    for (const std::string& name : leftovers_) {
      (void)runHostTool("userdel", {name});
      (void)runHostTool("groupdel", {name});
    }
    (void)runHostTool("userdel", {name_});
    (void)runHostTool("groupdel", {name_});
    std::error_code ignored;
    // userdel leaves the crontab file alone, so a test that failed before its deletion step would
    // otherwise leave one in the host's spool.
    fs::remove("/var/spool/cron/crontabs/" + name_, ignored);
    config::setHomeBase(previousHomeBase_);
    setNginxSettings(previousNginx_);
    setPHPFPMSettings(previousPHP_);
    setLinuxUserSettings(previousUsers_);
    ::umask(previousUmask_);
    decideHostForm();
  }

  // Prefers the group nginx and falls back to www-data. The result is dereferenced directly, so
  // the host needs at least one of the two.
  gid_t webGroup() const { return ::getgrnam(::getgrnam("nginx") != nullptr ? "nginx" : "www-data")->gr_gid; }

  bool prepared_ = false;
  mode_t previousUmask_ = 022;
  std::string previousHomeBase_;
  NginxSettings previousNginx_;
  PHPFPMSettings previousPHP_;
  LinuxUserSettings previousUsers_;
  testing::TempDir base_;
  testing::TempDir logs_;
  testing::TempDir phpRoot_;
  testing::TempDir outside_;  // root's, 0700: what no account may reach
  std::string name_;
  std::string home_;
  std::vector<std::string> leftovers_;  // other users and groups a test made
};

// Checks the account database first and the folders second, because the expected owner of home and
// public_html is the uid just read from passwd.
TEST_F(HostUsers, CreationMakesTheUserWithAnIsolatedHomeAndPublicHtml) {
  ASSERT_TRUE(CreateLinuxUser(name_)) << "create";

  const std::optional<passwd> entry = hostPasswd(name_);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(std::string(entry->pw_dir), home_);
  EXPECT_EQ(std::string(entry->pw_shell), "/bin/bash");
  EXPECT_GE(entry->pw_uid, 1000U);
  const group* own = ::getgrnam(name_.c_str());
  ASSERT_NE(own, nullptr) << "a group of its own";
  EXPECT_EQ(own->gr_gid, entry->pw_gid);

  // useradd makes 0755 homes; the account's is 0750 with the web server's group.
  const NodeInfo home = nodeInfo(home_);
  // Mode 0750 with the web server's group lets that server pass through the home while other
  // accounts get nothing.
  EXPECT_TRUE(home.directory);
  EXPECT_EQ(home.uid, entry->pw_uid);
  EXPECT_EQ(home.gid, webGroup());
  EXPECT_EQ(home.mode, 0750);
  const NodeInfo publicHtml = nodeInfo(home_ + "/public_html");
  EXPECT_TRUE(publicHtml.directory);
  EXPECT_EQ(publicHtml.uid, entry->pw_uid);
  // The web server reads the site; what is made in it later inherits that group.
  EXPECT_EQ(publicHtml.gid, webGroup());
  // The leading 2 is setgid: files and folders created below take the folder's group instead of
  // the creating user's primary group.
  EXPECT_EQ(publicHtml.mode, 02750);
  // The user starts without a password.
  EXPECT_EQ(hostShadowPassword(name_), "!");
  // The user is one AsUser accepts.
  EXPECT_TRUE(accountIdentity(name_).has_value());
}

// A recreated account gets the ids it had elsewhere only where each is an account id free here;
// an id of another user, of root or outside the accounts' range is never taken over.
TEST_F(HostUsers, OldIdsAreKeptOnlyWhereFreeAndInTheAccountsRange) {
  // A second real user supplies a uid and a gid that are certainly taken. It joins leftovers_ once
  // useradd has succeeded, so TearDown removes it.
  const std::string other = hostAccountName();
  ASSERT_TRUE(
      runHostTool("useradd", {"--no-create-home", "--home-dir", outside_.string(), "--user-group", other}).ok());
  leftovers_.push_back(other);
  const passwd taken = *hostPasswd(other);
  // An id no user and no group has, high in the accounts' range.
  std::uint32_t free = 0;
  // Walks down from 59999 and stops at the first number that is neither a uid nor a gid, since the
  // first case asks for the same number as both. If 59999 is a group's id and 59998 is unused,
  // free becomes 59998.
  for (std::uint32_t id = 59999; id > 50000 && free == 0; --id) {
    if (::getpwuid(id) == nullptr && ::getgrgid(id) == nullptr) free = id;
  }
  ASSERT_NE(free, 0U);
  struct HostIdsCase {
    std::string name;
    LinuxUserIDs wanted;
    bool uidKept;
    bool gidKept;
  };
  // The two ids are judged separately: with a taken uid and a free gid, the gid is still kept and
  // the uid alone is chosen anew. 999 and 60001 lie just beyond the accounts' range on either
  // side.
  const std::vector<HostIdsCase> cases = {
      {"both free", {.uid = free, .gid = free}, true, true},
      {"uid of another user", {.uid = taken.pw_uid, .gid = free}, false, true},
      {"gid of another group", {.uid = free, .gid = taken.pw_gid}, true, false},
      {"root", {.uid = 0, .gid = 0}, false, false},
      {"below the range", {.uid = 999, .gid = 999}, false, false},
      {"above the range", {.uid = 60001, .gid = 60001}, false, false},
      {"none", {}, false, false},
  };
  // The cases share name_ and the number in free, so each pass has to end with user, group and
  // home gone or the next creation would meet them.
  for (const HostIdsCase& c : cases) {
    ASSERT_TRUE(CreateLinuxUserWithIDs(name_, c.wanted)) << c.name;
    const std::optional<passwd> entry = hostPasswd(name_);
    ASSERT_TRUE(entry.has_value()) << c.name;
    if (c.uidKept) {
      EXPECT_EQ(entry->pw_uid, *c.wanted.uid) << c.name;
    } else {
      // Without a wanted uid the comparison is with 0, so the case "none" still checks that the
      // new user is not root.
      EXPECT_NE(entry->pw_uid, c.wanted.uid.value_or(0)) << c.name;
      EXPECT_NE(entry->pw_uid, taken.pw_uid) << c.name;
    }
    if (c.gidKept) {
      EXPECT_EQ(entry->pw_gid, *c.wanted.gid) << c.name;
    } else {
      EXPECT_NE(entry->pw_gid, c.wanted.gid.value_or(0)) << c.name;
    }
    const group* own = ::getgrnam(name_.c_str());
    ASSERT_NE(own, nullptr) << c.name;
    EXPECT_EQ(own->gr_gid, entry->pw_gid) << c.name << ": the user's group is its own";
    EXPECT_TRUE(accountIdentity(name_).has_value()) << c.name;
    ASSERT_TRUE(runHostTool("userdel", {name_}).ok()) << c.name;
    (void)runHostTool("groupdel", {name_});
    std::error_code ignored;
    // userdel without its remove option keeps the home, and an existing home folder is one of the
    // things that makes a creation fail.
    fs::remove_all(home_, ignored);
  }
}

// Each case puts one obstacle in the way, and the state is recorded before and after the refused
// creation. A partial creation or an over-eager rollback would show up as a difference.
TEST_F(HostUsers, CreationRefusesANameThatIsTakenAndChangesNothing) {
  struct Case {
    std::string what;
    std::vector<std::vector<std::string>> prepare;  // commands run first
    std::string error;
  };
  const std::string elsewhere = outside_.string() + "/elsewhere";
  // The existing user gets the shared group "users" and a home elsewhere, so neither an own group
  // nor a home folder can be the cause of the refusal. NAME and HOME are filled in per case.
  const std::vector<Case> cases = {
      {"user",
       {{"useradd", "--no-user-group", "--gid", "users", "--no-create-home", "--home-dir", elsewhere, "NAME"}},
       "system user \"NAME\" already exists"},
      {"group", {{"groupadd", "NAME"}}, "group \"NAME\" already exists"},
      {"home folder", {{"mkdir", "HOME"}, {"touch", "HOME/kept"}}, "home folder HOME already exists"},
      {"link at the home", {{"ln", "-s", outside_.string(), "HOME"}}, "home folder HOME already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = hostAccountName();
    const std::string home = base_.string() + "/" + name;
    // Registered before the preparing commands run, so a user or group is cleaned up even if a
    // later assertion ends the test.
    leftovers_.push_back(name);
    auto fill = [&](std::string text) {
      for (const auto& [from, to] : {std::pair{std::string("NAME"), name}, std::pair{std::string("HOME"), home}}) {
        // The search resumes behind the inserted text, so a replacement that happened to contain
        // the placeholder could not loop forever. "HOME/kept" becomes the case's home path
        // followed by "/kept".
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
          text.replace(at, from.size(), to);
        }
      }
      return text;
    };
    for (const auto& command : c.prepare) {
      std::vector<std::string> args;
      // Element 0 is the program and is passed separately; the arguments start at index 1.
      for (std::size_t i = 1; i < command.size(); ++i) args.push_back(fill(command[i]));
      const ProcessResult prepared = runHostTool(command[0], args);
      ASSERT_TRUE(prepared.ok()) << prepared.errorMessage() << prepared.output;
    }
    const std::optional<passwd> userBefore = hostPasswd(name);
    const bool groupBefore = hostGroupExists(name);
    const NodeInfo homeBefore = nodeInfo(home);
    const NodeInfo outsideBefore = nodeInfo(outside_.string());

    const Result<void> created = CreateLinuxUser(name);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().message(), fill(c.error));
    EXPECT_EQ(created.error().kind(), ErrorKind::Conflict);

    const std::optional<passwd> userAfter = hostPasswd(name);
    EXPECT_EQ(userAfter.has_value(), userBefore.has_value());
    if (userBefore && userAfter) {
      EXPECT_EQ(userAfter->pw_uid, userBefore->pw_uid);
    }
    EXPECT_EQ(hostGroupExists(name), groupBefore);
    const NodeInfo homeAfter = nodeInfo(home);
    EXPECT_EQ(homeAfter.exists, homeBefore.exists);
    EXPECT_EQ(homeAfter.uid, homeBefore.uid);
    EXPECT_EQ(homeAfter.mode, homeBefore.mode);
    // In the link case HOME points here, so a chmod or chown that followed the link would change
    // these values and not those of the link.
    EXPECT_EQ(nodeInfo(outside_.string()).mode, outsideBefore.mode);
    EXPECT_EQ(nodeInfo(outside_.string()).uid, 0U);
    if (c.what == "home folder") {
      EXPECT_TRUE(fs::exists(home + "/kept"));
    }
  }
}

TEST_F(HostUsers, ACreationThatFailsAfterUseraddLeavesNothingBehind) {
  // The missing group lets useradd succeed and makes the later step on the home fail, which forces
  // the creation to undo its own work. TearDown restores the settings.
  setLinuxUserSettings({.webServerGroup = "korvel-no-such-group"});
  const Result<void> created = CreateLinuxUser(name_);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().message(), "web server group \"korvel-no-such-group\" does not exist");
  EXPECT_FALSE(hostPasswd(name_).has_value());
  EXPECT_FALSE(hostGroupExists(name_));
  EXPECT_FALSE(nodeInfo(home_).exists);
}

TEST_F(HostUsers, IsolatingAHomeReplacedByALinkLeavesTheLinksTargetAlone) {
  ASSERT_TRUE(CreateLinuxUser(name_));
  // Swaps the real home for a link to root's folder, as a user with control over the path might
  // leave it. The original is kept under another name so that the link can take its place.
  fs::rename(home_, base_.string() + "/moved-away");
  fs::create_directory_symlink(outside_.string(), home_);

  const Result<void> isolated = IsolateHome(name_);
  ASSERT_FALSE(isolated.has_value());
  const NodeInfo target = nodeInfo(outside_.string());
  EXPECT_EQ(target.uid, 0U);
  EXPECT_EQ(target.gid, 0U);
  // A call that followed the link would have left 0750 and the user's uid on outside_.
  EXPECT_EQ(target.mode, 0700);
}

// Covers three paths: one below the home, one that starts in the home but leaves it through a
// link, and one that is outside by its text alone.
TEST_F(HostUsers, DomainDirectoriesAreMadeAsTheUserInsideTheHomeOnly) {
  ASSERT_TRUE(CreateLinuxUser(name_));
  const passwd entry = *hostPasswd(name_);
  ASSERT_TRUE(ConfigureDomainDirectory(name_, home_ + "/shop.test/public"));
  // The folder on the way is passable by the web server, the document root readable by it.
  for (const auto& [made, mode] : {std::pair{home_ + "/shop.test", 0750}, {home_ + "/shop.test/public", 02750}}) {
    const NodeInfo info = nodeInfo(made);
    EXPECT_TRUE(info.directory) << made;
    EXPECT_EQ(info.uid, entry.pw_uid) << made;
    EXPECT_EQ(info.gid, webGroup()) << made;
    EXPECT_EQ(info.mode, mode) << made;
  }
  // A link the user planted leads the creation only where the user may write anyway.
  fs::create_directory_symlink(outside_.string(), home_ + "/to-outside");
  // The text of this path lies inside the home, so a prefix check would pass. It fails because the
  // work is done as the user, who cannot write to outside_.
  const Result<void> through = ConfigureDomainDirectory(name_, home_ + "/to-outside/site");
  ASSERT_FALSE(through.has_value());
  EXPECT_FALSE(fs::exists(outside_.string() + "/site"));

  const Result<void> outside = ConfigureDomainDirectory(name_, base_.string() + "/other/site");
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message(), "document root outside account home");
  // Not even the parent folder may appear: the refusal comes before anything is created.
  EXPECT_FALSE(fs::exists(base_.string() + "/other"));
}

// A key log-in of the account's user over a real sshd: refused while locked, accepted again
// after unlocking. Debian runs sshd with PAM, whose account check reads the expiry date; without
// PAM sshd reads it itself, but then also refuses a user whose password field is locked, so
// that user gets a password hash first.
class HostUserLocking : public HostUsers, public ::testing::WithParamInterface<bool> {};

TEST_P(HostUserLocking, KeyLogInIsRefusedWhileLockedAndAcceptedAfterUnlocking) {
  const bool usePam = GetParam();
  ASSERT_TRUE(CreateLinuxUser(name_));
  // The password field expected once the user is unlocked again: "!" as after creation, or the
  // hash set below for sshd without PAM.
  std::string password = "!";
  if (!usePam) {
    password = "$6$korveltest$notarealhash";
    // With -e, chpasswd stores the given text as the finished hash, so the final comparison can
    // expect it unchanged. It is never used to log in, since the test logs in by key.
    const ProcessResult set = runHostTool("chpasswd", {"-e"}, name_ + ":" + password + "\n");
    ASSERT_TRUE(set.ok()) << set.errorMessage() << set.output;
  }
  auto sshd = testing::SshdServer::Start({.usePam = usePam});
  ASSERT_TRUE(sshd) << sshd.error().message();
  ASSERT_TRUE((*sshd)->authorize(name_));

  // Shows that the key works before the lock; without this, the refusal below could come from a
  // broken sshd setup.
  const Result<std::string> before = (*sshd)->runAs(name_, "id -un");
  ASSERT_TRUE(before) << before.error().message() << (*sshd)->log();
  EXPECT_EQ(*before, name_ + "\n");

  ASSERT_TRUE(SetLinuxUserLocked(name_, true));
  EXPECT_FALSE((*sshd)->runAs(name_, "true")) << "a key log-in of a locked user";
  // Day 1 is 2 January 1970, long past, so the account counts as expired and key log-ins are
  // refused too. A locked password alone would not stop a key under PAM.
  EXPECT_EQ(hostShadowExpiry(name_), 1);
  EXPECT_TRUE(hostShadowPassword(name_).starts_with("!"));
  // Locking twice (a suspension repeated) unlocks with one call all the same.
  ASSERT_TRUE(SetLinuxUserLocked(name_, true));

  ASSERT_TRUE(SetLinuxUserLocked(name_, false));
  const Result<std::string> after = (*sshd)->runAs(name_, "true");
  EXPECT_TRUE(after) << after.error().message() << (*sshd)->log();
  // -1 means that the expiry field is empty again, not merely moved to a later date.
  EXPECT_EQ(hostShadowExpiry(name_), -1);
  // A user without a password stays without one: unlocking must not leave it empty.
  EXPECT_EQ(hostShadowPassword(name_), password);
}

// The names Pam and NoPam replace the index GoogleTest would append, so a failure shows which sshd
// setup it belongs to.
INSTANTIATE_TEST_SUITE_P(WithAndWithoutPam, HostUserLocking, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& pam) { return pam.param ? "Pam" : "NoPam"; });

// Builds all that an account can leave on a host, then deletes it once while a process is running
// and once more when nothing is left. The contents of outside_ show whether a link was followed.
TEST_F(HostUsers, DeletionEndsProcessesAndRemovesEverythingWithoutFollowingLinks) {
  ASSERT_TRUE(CreateLinuxUser(name_));
  const passwd entry = *hostPasswd(name_);

  // Outside the home: a folder and files the account's links point at.
  testing::writeText(outside_.string() + "/keep.txt", "precious");
  fs::create_directories(outside_.string() + "/dir/sub");
  testing::writeText(outside_.string() + "/dir/sub/deep.txt", "deep");
  // Inside: a tree with links out of it at several depths, a hard link and a link loop.
  ASSERT_TRUE(AsUser(name_, [&]() -> Result<void> {
    // Runs under the user's identity, so the tree belongs to the account. The links can be made
    // although the user cannot enter outside_, because a symbolic link's target is not checked.
    fs::create_directories(home_ + "/public_html/a/b/c");
    testing::writeText(home_ + "/public_html/index.php", "<?php");
    testing::writeText(home_ + "/public_html/a/b/c/file", "x");
    fs::create_directory_symlink(outside_.string(), home_ + "/etc-link");
    fs::create_directory_symlink(outside_.string() + "/dir", home_ + "/public_html/a/b/dir-link");
    fs::create_symlink(outside_.string() + "/keep.txt", home_ + "/public_html/a/file-link");
    fs::create_directory_symlink(home_, home_ + "/public_html/loop");
    return {};
  }));
  // Made as root, since the user cannot reach the file in outside_. Removing the hard link must
  // take away one name and leave the shared content intact.
  fs::create_hard_link(outside_.string() + "/keep.txt", home_ + "/hard-link");
  const ProcessResult crontab = runHostTool("crontab", {"-u", name_, "-"}, "@daily true\n");
  ASSERT_TRUE(crontab.ok()) << crontab.errorMessage() << crontab.output;
  fs::create_directories(SiteLogDir(name_));
  testing::writeText(SiteLogDir(name_) + "/access.log", "GET /\n");

  // A process of the user, as a log-in or a cron job would leave one running; its time limit
  // only ends it when the deletion did not.
  ProcessResult sleeper;
  // runProcess returns when the child has ended, so it needs its own thread while this one waits
  // for the process and deletes the user.
  std::thread running([&] {
    Command sleep;
    sleep.program = "sleep";
    sleep.args = {"1000"};
    sleep.timeout = 60s;
    sleep.identity = *accountIdentity(name_);
    sleeper = runProcess(sleep);
  });
  // Deleting before the child exists would prove nothing about ending processes, hence the wait
  // for it to appear in /proc, for 20 seconds at most.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (processesOfUid(entry.pw_uid).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(processesOfUid(entry.pw_uid).empty()) << "the user's process did not start";

  const Result<void> deleted = DeleteLinuxUser(name_);
  // Joined before the result is asserted: a failing ASSERT leaves the function, and destroying a
  // joinable thread would terminate the test program. The join also makes it valid to read sleeper
  // here.
  running.join();
  ASSERT_TRUE(deleted) << deleted.error().message();

  // SIGKILL without a timeout shows that the deletion ended the process, not the 60-second limit.
  EXPECT_EQ(sleeper.termSignal, SIGKILL);
  EXPECT_FALSE(sleeper.timedOut);
  EXPECT_TRUE(processesOfUid(entry.pw_uid).empty());
  EXPECT_FALSE(hostPasswd(name_).has_value());
  EXPECT_FALSE(hostGroupExists(name_));
  EXPECT_FALSE(nodeInfo(home_).exists);
  EXPECT_FALSE(nodeInfo(SiteLogDir(name_)).exists);
  EXPECT_FALSE(nodeInfo("/var/spool/cron/crontabs/" + name_).exists) << "the crontab";
  EXPECT_EQ(testing::readText(outside_.string() + "/keep.txt"), "precious");
  EXPECT_EQ(testing::readText(outside_.string() + "/dir/sub/deep.txt"), "deep");
  EXPECT_EQ(nodeInfo(outside_.string()).mode, 0700);
  EXPECT_EQ(nodeInfo(outside_.string()).uid, 0U);

  // Once more: nothing is left, and nothing fails.
  const Result<void> again = DeleteLinuxUser(name_);
  EXPECT_TRUE(again) << again.error().message();
}

// Deeper than PATH_MAX: only a walk relative to descriptors reaches the bottom.
TEST_F(HostUsers, DeletionRemovesATreeDeeperThanAPathCanName) {
  ASSERT_TRUE(CreateLinuxUser(name_));
  // 1500 levels of "/deep" come to 7500 characters, well beyond the 4096 of PATH_MAX.
  constexpr int kDepth = 1500;
  ASSERT_TRUE(AsUser(name_, [&]() -> Result<void> {
    int dir = ::open(home_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < kDepth && dir >= 0; ++i) {
      if (::mkdirat(dir, "deep", 0750) != 0) break;
      // The child is opened before its parent is closed, as it can be named only relative to the
      // parent. At most two folders of the chain are open at a time, so the depth does not exhaust
      // the descriptors.
      const int next = ::openat(dir, "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      // Levels 0, 100 and so on up to 1400 get a link to /etc, so the removal meets links along
      // the whole way down.
      if (i % 100 == 0) ::symlinkat("/etc", dir, "etc-link");
      ::close(dir);
      dir = next;
    }
    // The last folder is made from the deepest descriptor, which shows that the loop did not stop
    // early on a failed open.
    const bool reachedBottom = dir >= 0 && ::mkdirat(dir, "bottom", 0750) == 0;
    if (dir >= 0) ::close(dir);
    return reachedBottom ? Result<void>() : internal("could not build the tree: " + errnoText(errno));
  }));

  const Result<void> deleted = DeleteLinuxUser(name_);
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_FALSE(nodeInfo(home_).exists);
  // Would fail if the walk had gone through one of the links.
  EXPECT_TRUE(fs::exists("/etc/passwd"));
}

TEST_F(HostUsers, DeletionLeavesAHomeThatIsALinkAndItsTarget) {
  ASSERT_TRUE(CreateLinuxUser(name_));
  fs::rename(home_, base_.string() + "/moved-away");
  testing::writeText(outside_.string() + "/keep.txt", "precious");
  fs::create_directory_symlink(outside_.string(), home_);

  // The deletion reports an error and yet carries on: the home is left as it is, but the user is
  // removed. A failure here therefore does not mean that nothing happened.
  const Result<void> deleted = DeleteLinuxUser(name_);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_THAT(deleted.error().message(), HasSubstr("symbolic link"));
  EXPECT_TRUE(nodeInfo(home_).link) << "the link stays";
  EXPECT_EQ(testing::readText(outside_.string() + "/keep.txt"), "precious");
  EXPECT_FALSE(hostPasswd(name_).has_value()) << "the other steps ran";
}

TEST_F(HostUsers, DeletionRefusesAUserThatIsNoPanelAccount) {
  // A service's user of the host (uid below 1000, home elsewhere) under an account-like name.
  const ProcessResult added =
      runHostTool("useradd", {"--system", "--no-create-home", "--home-dir", outside_.string(), "--user-group", name_});
  ASSERT_TRUE(added.ok()) << added.errorMessage() << added.output;
  testing::writeText(outside_.string() + "/keep.txt", "precious");

  // The refusal comes before any step is taken, unlike with a linked home: user, group and files
  // are all still there.
  const Result<void> deleted = DeleteLinuxUser(name_);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().message(), "user \"" + name_ + "\" is not a panel account's user");
  EXPECT_TRUE(hostPasswd(name_).has_value());
  EXPECT_TRUE(hostGroupExists(name_));
  EXPECT_EQ(testing::readText(outside_.string() + "/keep.txt"), "precious");
  // Locking applies the same check, and the expiry of -1 shows that the shadow entry was not
  // touched.
  EXPECT_FALSE(SetLinuxUserLocked(name_, true).has_value());
  EXPECT_EQ(hostShadowExpiry(name_), -1);
}

TEST_F(HostUsers, NamesInUseOnTheHostAreTaken) {
  // A fresh name has to come back as free first; otherwise a function that calls everything taken
  // would pass the rest.
  EXPECT_FALSE(NameTakenOnHost(name_));
  EXPECT_TRUE(NameTakenOnHost("root"));
  EXPECT_TRUE(NameTakenOnHost("www-data"));

  // A group alone or a home folder alone is enough to make a name taken, which matches what a
  // creation refuses.
  const std::string groupOnly = hostAccountName();
  leftovers_.push_back(groupOnly);
  ASSERT_TRUE(runHostTool("groupadd", {groupOnly}).ok());
  EXPECT_TRUE(NameTakenOnHost(groupOnly));

  const std::string homeOnly = hostAccountName();
  // Not added to leftovers_, because just a folder in the temporary home base is made and no user
  // or group.
  fs::create_directory(base_.string() + "/" + homeOnly);
  EXPECT_TRUE(NameTakenOnHost(homeOnly));

  ASSERT_TRUE(CreateLinuxUser(name_));
  EXPECT_TRUE(NameTakenOnHost(name_));
}

}  // namespace
}  // namespace korvel::system
