#include "system/user_runner.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "system/host_form.h"
#include "system/process.h"

namespace korvel::system {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::string randomSuffix() {
  std::random_device device;
  return std::to_string(std::uniform_int_distribution<unsigned>(100000, 999999)(device));
}

// useradd and userdel lock the user database; tests running in parallel may hold it a moment.
ProcessResult runUserTool(const std::string& tool, const std::vector<std::string>& args) {
  ProcessResult r;
  for (int attempt = 0; attempt < 50; ++attempt) {
    Command c;
    c.program = tool;
    c.args = args;
    r = runProcess(c);
    if (r.ok() || r.output.find("lock") == std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  return r;
}

// Removes the user it names when it goes out of scope, also after a failed assertion.
struct UserRemover {
  explicit UserRemover(std::string user) : name(std::move(user)) {}
  std::string name;
  UserRemover(const UserRemover&) = delete;
  UserRemover& operator=(const UserRemover&) = delete;
  ~UserRemover() { runUserTool("userdel", {name}); }
};

std::string makeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "korvel-asuser-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

struct Owner {
  uid_t uid;
  gid_t gid;
};
Owner ownerOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return {info.st_uid, info.st_gid};
}

bool createFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// A throw-away system user and a folder it owns, for each test.
class AccountUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    setDevModeForTesting(false);
    name_ = "korveltest" + randomSuffix();
    ProcessResult added = runUserTool("useradd", {"--system", "--no-create-home", name_});
    ASSERT_TRUE(added.ok()) << added.errorMessage() << ": " << added.output;
    created_ = true;
    passwd* entry = ::getpwnam(name_.c_str());
    ASSERT_NE(entry, nullptr);
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
    dir_ = makeTempDir();
    ASSERT_EQ(::chown(dir_.c_str(), uid_, gid_), 0);
    rootOnly_ = makeTempDir();  // 0700, root's
  }
  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    if (!rootOnly_.empty()) std::filesystem::remove_all(rootOnly_, ignored);
    if (created_) runUserTool("userdel", {name_});
    decideHostForm();
  }

  std::string name_;
  bool created_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string dir_;
  std::string rootOnly_;
};

TEST_F(AccountUserTest, WorkRunsAsTheUserWhileOtherThreadsStayRoot) {
  std::promise<void> workStarted;
  std::promise<void> otherChecked;
  uid_t otherUid = 12345;
  std::thread other([&] {
    workStarted.get_future().wait();
    otherUid = ::geteuid();
    createFile(rootOnly_ + "/by-other-thread");
    otherChecked.set_value();
  });

  uid_t workUid = 0;
  gid_t workGid = 0;
  bool deniedOutsideRights = false;
  bool regainDenied = false;
  Result<void> r = AsUser(name_, [&]() -> Result<void> {
    workStarted.set_value();
    otherChecked.get_future().wait();  // the other thread looks while the work is in progress
    workUid = ::geteuid();
    workGid = ::getegid();
    if (!createFile(dir_ + "/by-work")) return internal("create failed: " + errnoText(errno));
    std::filesystem::create_directories(dir_ + "/a/b");
    deniedOutsideRights = !createFile(rootOnly_ + "/by-work") && errno == EACCES;
    regainDenied = ::syscall(SYS_setresuid, 0, 0, 0) != 0 && errno == EPERM;
    return {};
  });
  other.join();

  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(workUid, uid_);
  EXPECT_EQ(workGid, gid_);
  EXPECT_EQ(otherUid, 0U);
  EXPECT_TRUE(deniedOutsideRights);
  EXPECT_TRUE(regainDenied);
  for (const std::string& path : {dir_ + "/by-work", dir_ + "/a", dir_ + "/a/b"}) {
    const Owner owner = ownerOf(path);
    EXPECT_EQ(owner.uid, uid_) << path;
    EXPECT_EQ(owner.gid, gid_) << path;
  }
  EXPECT_EQ(ownerOf(rootOnly_ + "/by-other-thread").uid, 0U);
}

TEST_F(AccountUserTest, TheProcessIsStillRootAfterwards) {
  ASSERT_TRUE(AsUser(name_, [] { return Result<void>(); }).has_value());
  EXPECT_EQ(::getuid(), 0U);
  EXPECT_EQ(::geteuid(), 0U);
  EXPECT_EQ(::getegid(), 0U);
  uid_t fresh = 1;
  std::thread([&] { fresh = ::geteuid(); }).join();
  EXPECT_EQ(fresh, 0U);
  // A second call starts from root again rather than from the user's thread.
  uid_t second = 0;
  ASSERT_TRUE(AsUser(name_, [&]() -> Result<void> {
                second = ::geteuid();
                return {};
              }).has_value());
  EXPECT_EQ(second, uid_);
}

TEST_F(AccountUserTest, TheWorksOwnErrorAndExceptionComeBackUnchanged) {
  Result<void> r = AsUser(name_, [] { return Result<void>(fail(ErrorKind::Conflict, "name taken")); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(r.error().message(), "name taken");

  EXPECT_THROW((void)AsUser(name_, []() -> Result<void> { throw std::runtime_error("boom"); }), std::runtime_error);
}

TEST_F(AccountUserTest, BadOrUnknownNamesNeverRunTheWork) {
  struct Case {
    std::string name;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"Root", "invalid account username \"Root\""},
      {"../etc", "invalid account username \"../etc\""},
      {"korvelnobody" + randomSuffix(), ""},
  };
  for (const Case& c : cases) {
    bool ran = false;
    Result<void> r = AsUser(c.name, [&] {
      ran = true;
      return Result<void>();
    });
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_FALSE(ran) << c.name;
    const std::string expected = c.message.empty() ? "account user \"" + c.name + "\" does not exist" : c.message;
    EXPECT_EQ(r.error().message(), expected);
  }
}

TEST_F(AccountUserTest, UsersWithTheSuperusersIdsAreRefused) {
  const std::string rootGroupUser = "korveltestg" + randomSuffix();
  ProcessResult added = runUserTool("useradd", {"--system", "--no-create-home", "--gid", "0", rootGroupUser});
  ASSERT_TRUE(added.ok()) << added.errorMessage() << ": " << added.output;
  const UserRemover remover(rootGroupUser);
  for (const std::string& name : {std::string("root"), rootGroupUser}) {
    bool ran = false;
    Result<void> r = AsUser(name, [&] {
      ran = true;
      return Result<void>();
    });
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_FALSE(ran) << name;
    EXPECT_EQ(r.error().message(), "account user \"" + name + "\" has superuser rights");
    EXPECT_FALSE(RunAsUser(name, "/", {}, "true", "", {}).has_value()) << name;
  }
}

TEST_F(AccountUserTest, OutputAsUserRunsTheProgramAsTheUser) {
  ProcessResult r = OutputAsUser(name_, dir_, {}, "id", "", {"-u"});
  ASSERT_TRUE(r.ok()) << r.errorMessage() << r.output;
  EXPECT_EQ(r.output, std::to_string(uid_) + "\n");
}

TEST_F(AccountUserTest, OutputAsUserAppliesFolderEnvironmentAndInput) {
  ::setenv("KORVEL_PANEL_ONLY", "leak", 1);
  ProcessResult r = OutputAsUser(name_, dir_, {"GIT_TOKEN=t0ken"}, "/bin/sh", "s3cret\n",
                                 {"-c", "echo \"$GIT_TOKEN|$KORVEL_PANEL_ONLY|$USER\"; cat; pwd; touch made"});
  ::unsetenv("KORVEL_PANEL_ONLY");
  ASSERT_TRUE(r.ok()) << r.errorMessage() << r.output;
  EXPECT_EQ(r.output, "t0ken||" + name_ + "\ns3cret\n" + dir_ + "\n");
  EXPECT_EQ(ownerOf(dir_ + "/made").uid, uid_);
}

TEST_F(AccountUserTest, OutputAsUserFailureKeepsTheOutput) {
  ProcessResult r = OutputAsUser(name_, dir_, {}, "sh", "", {"-c", "echo fatal: not a git repository >&2; exit 128"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.errorMessage(), "sh: exit status 128");
  EXPECT_EQ(r.output, "fatal: not a git repository\n");

  Result<void> run = RunAsUser(name_, dir_, {}, "sh", "", {"-c", "exit 2"});
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().message(), "sh: exit status 2");
  EXPECT_TRUE(RunAsUser(name_, dir_, {}, "true", "", {}).has_value());
}

TEST_F(AccountUserTest, OutputAsUserCannotEnterAFolderTheUserMayNot) {
  ProcessResult r = OutputAsUser(name_, rootOnly_, {}, "pwd", "", {});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.errorMessage(), HasSubstr("chdir " + rootOnly_ + ": Permission denied"));
}

TEST(OutputAsUser, BadNameRunsNothing) {
  const std::string marker = makeTempDir() + "/ran";
  for (bool dev : {false, true}) {
    setDevModeForTesting(dev);
    ProcessResult r = OutputAsUser("bad name", "/", {}, "touch", "", {marker});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.errorMessage(), "invalid account username \"bad name\"");
    EXPECT_EQ(r.output, "");
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(RunAsUser("9lives", "/", {}, "touch", "", {marker}).has_value());
  }
  decideHostForm();
  std::filesystem::remove(std::filesystem::path(marker).parent_path());
}

// The development form: the panel's identity and environment; env and stdin are not applied.
class DevelopmentFormTest : public ::testing::Test {
 protected:
  void SetUp() override { setDevModeForTesting(true); }
  void TearDown() override { decideHostForm(); }
};

TEST_F(DevelopmentFormTest, AsUserRunsTheWorkOnTheCallingThreadInThePanelsIdentity) {
  std::thread::id workThread;
  uid_t workUid = 1;
  // No such system user is needed: the development form never looks it up.
  Result<void> r = AsUser("nosuchuser", [&]() -> Result<void> {
    workThread = std::this_thread::get_id();
    workUid = ::geteuid();
    return fail(ErrorKind::NotFound, "from the work");
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "from the work");
  EXPECT_EQ(workThread, std::this_thread::get_id());
  EXPECT_EQ(workUid, ::geteuid());

  bool ran = false;
  r = AsUser("-bad", [&] {
    ran = true;
    return Result<void>();
  });
  EXPECT_FALSE(ran);
  EXPECT_EQ(r.error().message(), "invalid account username \"-bad\"");
}

TEST_F(DevelopmentFormTest, OutputAsUserKeepsThePanelsEnvironmentAndFeedsNothing) {
  ::setenv("KORVEL_DEV_PROBE", "panel", 1);
  const std::string dir = makeTempDir();
  ProcessResult r = OutputAsUser("nosuchuser", dir, {"EXTRA=ignored"}, "sh", "typed input",
                                 {"-c", "echo \"[$KORVEL_DEV_PROBE][$EXTRA]\"; cat; id -u; pwd"});
  ::unsetenv("KORVEL_DEV_PROBE");
  std::filesystem::remove(dir);
  ASSERT_TRUE(r.ok()) << r.errorMessage() << r.output;
  EXPECT_EQ(r.output, "[panel][]\n" + std::to_string(::geteuid()) + "\n" + dir + "\n");

  r = OutputAsUser("nosuchuser", "/", {}, "sh", "", {"-c", "echo out; echo err >&2; exit 4"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.output, "out\nerr\n");
  EXPECT_EQ(r.errorMessage(), "sh: exit status 4");
}

}  // namespace
}  // namespace korvel::system
