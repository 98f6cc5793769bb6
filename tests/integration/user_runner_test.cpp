#include "system/user_runner.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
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
#include <vector>

#include "config/paths.h"
#include "support/temp_dir.h"
#include "system/host_form.h"
#include "system/process.h"

namespace korvel::system {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::string randomUserSuffix() {
  std::random_device device;
  return std::to_string(std::uniform_int_distribution<unsigned>(100000, 999999)(device));
}

// useradd and userdel lock the user database; tests running in parallel may hold it a moment.
ProcessResult runUserToolProcess(const std::string& tool, const std::vector<std::string>& args) {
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
  ~UserRemover() { runUserToolProcess("userdel", {name}); }
};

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

// The file-system uid and gid of the calling thread: an invalid id changes nothing and the call
// answers the current one.
uid_t threadFsuid() { return static_cast<uid_t>(::syscall(SYS_setfsuid, -1)); }
gid_t threadFsgid() { return static_cast<gid_t>(::syscall(SYS_setfsgid, -1)); }

std::vector<gid_t> threadGroups() {
  std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)));
  groups.resize(static_cast<std::size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
  return groups;
}

std::vector<pid_t> panelThreadIds() {
  std::vector<pid_t> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return ids;
}

// Holds the work of AsUser until the test has looked at the process from outside.
class Latch {
 public:
  void open() { opened_.set_value(); }
  void wait() { opened_.get_future().wait(); }

 private:
  std::promise<void> opened_;
};

// A throw-away panel account's user (uid from 1000, home below a temporary homes base, also
// member of another group) for each test.
class AccountUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    setDevModeForTesting(false);
    previousHomeBase_ = config::homeBase();
    base_ = testing::TempDir("korvel-asuser-");
    ASSERT_EQ(::chmod(base_.path().c_str(), 0755), 0);
    config::setHomeBase(base_.string());
    name_ = "korveltest" + randomUserSuffix();
    dir_ = base_.string() + "/" + name_;
    ProcessResult added = runUserToolProcess(
        "useradd", {"--create-home", "--home-dir", dir_, "--shell", "/usr/sbin/nologin", "--groups", "users", name_});
    ASSERT_TRUE(added.ok()) << added.errorMessage() << ": " << added.output;
    created_ = true;
    passwd* entry = ::getpwnam(name_.c_str());
    ASSERT_NE(entry, nullptr);
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
    ASSERT_GE(uid_, 1000U);
    rootOnly_ = testing::TempDir("korvel-asuser-");  // 0700, root's
    rootFile_ = base_.string() + "/root-only";
    const int fd = ::open(rootFile_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  void TearDown() override {
    if (created_) runUserToolProcess("userdel", {name_});
    if (!base_.path().empty()) config::setHomeBase(previousHomeBase_);
    decideHostForm();
  }

  std::string previousHomeBase_;
  testing::TempDir base_;
  std::string name_;
  bool created_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string dir_;
  testing::TempDir rootOnly_;
  std::string rootFile_;
};

TEST_F(AccountUserTest, FileWorkRunsAsTheUserWhileOtherThreadsStayRoot) {
  std::promise<void> workStarted;
  std::promise<void> otherChecked;
  uid_t otherFsuid = 12345;
  std::thread other([&] {
    workStarted.get_future().wait();
    otherFsuid = threadFsuid();
    createFile(rootOnly_.string() + "/by-other-thread");
    otherChecked.set_value();
  });

  uid_t workFsuid = 0;
  gid_t workFsgid = 0;
  std::vector<gid_t> workGroups;
  int outsideRightsErrno = 0;
  int rootFileErrno = 0;
  Result<void> r = AsUser(name_, [&]() -> Result<void> {
    workStarted.set_value();
    otherChecked.get_future().wait();  // the other thread looks while the work is in progress
    workFsuid = threadFsuid();
    workFsgid = threadFsgid();
    workGroups = threadGroups();
    if (!createFile(dir_ + "/by-work")) return internal("create failed: " + errnoText(errno));
    std::filesystem::create_directories(dir_ + "/a/b");
    if (!createFile(rootOnly_.string() + "/by-work")) outsideRightsErrno = errno;
    const int fd = ::open(rootFile_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    rootFileErrno = fd < 0 ? errno : 0;
    return {};
  });
  other.join();

  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(workFsuid, uid_);
  EXPECT_EQ(workFsgid, gid_);
  EXPECT_THAT(workGroups, ::testing::ElementsAre(gid_)) << "only the user's own group";
  EXPECT_EQ(otherFsuid, 0U);
  EXPECT_EQ(outsideRightsErrno, EACCES);
  EXPECT_EQ(rootFileErrno, EACCES);
  for (const std::string& path : {dir_ + "/by-work", dir_ + "/a", dir_ + "/a/b"}) {
    const Owner owner = ownerOf(path);
    EXPECT_EQ(owner.uid, uid_) << path;
    EXPECT_EQ(owner.gid, gid_) << path;
  }
  EXPECT_EQ(ownerOf(rootOnly_.string() + "/by-other-thread").uid, 0U);
}

// What a process of the user gets when it tries to reach the panel through one of its threads.
struct Probe {
  pid_t target;
  int killErrno;
  int readLimitErrno;
  int setLimitErrno;
};

// Forks a child that takes the user's identity in full, as any of the user's own programs has it,
// and tries to signal every given thread and to read and change the process's limits through it.
std::vector<Probe> probeFromUserProcess(uid_t uid, gid_t gid, const std::vector<pid_t>& targets) {
  std::vector<Probe> probes;
  for (pid_t target : targets) probes.push_back({target, -1, -1, -1});
  rlimit current{};
  ::getrlimit(RLIMIT_NOFILE, &current);
  std::array<int, 2> pipeFds{};
  if (::pipe2(pipeFds.data(), O_CLOEXEC) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    // Only system calls from here on: the parent has other threads.
    const gid_t groups[] = {gid};
    if (::syscall(SYS_setgroups, 1, groups) != 0 || ::syscall(SYS_setresgid, gid, gid, gid) != 0 ||
        ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
      ::_exit(1);
    }
    auto errnoOf = [](long rc) { return rc == 0 ? 0 : errno; };
    for (Probe& probe : probes) {
      rlimit seen{};
      probe.killErrno = errnoOf(::kill(probe.target, 0));
      probe.readLimitErrno = errnoOf(::prlimit(probe.target, RLIMIT_NOFILE, nullptr, &seen));
      // The same values: harmless even where the check would let it through.
      probe.setLimitErrno = errnoOf(::prlimit(probe.target, RLIMIT_NOFILE, &current, nullptr));
    }
    const auto bytes = static_cast<ssize_t>(probes.size() * sizeof(Probe));
    ::_exit(::write(pipeFds[1], probes.data(), static_cast<std::size_t>(bytes)) == bytes ? 0 : 2);
  }
  ::close(pipeFds[1]);
  const auto wanted = static_cast<ssize_t>(probes.size() * sizeof(Probe));
  const ssize_t got = child > 0 ? ::read(pipeFds[0], probes.data(), static_cast<std::size_t>(wanted)) : -1;
  ::close(pipeFds[0]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  if (got != wanted || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return probes;
}

TEST_F(AccountUserTest, AProcessOfTheUserCannotSignalThePanelOrChangeItsLimits) {
  Latch holdWork;
  Latch workRunning;
  pid_t workThread = 0;
  std::thread caller([&] {
    Result<void> r = AsUser(name_, [&]() -> Result<void> {
      workThread = static_cast<pid_t>(::syscall(SYS_gettid));
      workRunning.open();
      holdWork.wait();
      return {};
    });
    EXPECT_TRUE(r.has_value()) << r.error().message();
  });
  workRunning.wait();

  std::vector<pid_t> targets = panelThreadIds();
  EXPECT_THAT(targets, ::testing::Contains(workThread));
  targets.push_back(::getpid());
  const std::vector<Probe> probes = probeFromUserProcess(uid_, gid_, targets);
  holdWork.open();
  caller.join();

  ASSERT_EQ(probes.size(), targets.size()) << "the probing child failed";
  for (const Probe& probe : probes) {
    const std::string which = "thread " + std::to_string(probe.target) + (probe.target == workThread ? " (work)" : "");
    EXPECT_EQ(probe.killErrno, EPERM) << which;
    EXPECT_EQ(probe.readLimitErrno, EPERM) << which;
    EXPECT_EQ(probe.setLimitErrno, EPERM) << which;
  }
}

TEST_F(AccountUserTest, UsersThatAreNoPanelAccountsAreRefused) {
  const std::string elsewhere = "korveltesto" + randomUserSuffix();
  const std::string elsewhereHome = rootOnly_.string() + "/" + elsewhere;
  ProcessResult added = runUserToolProcess("useradd", {"--no-create-home", "--home-dir", elsewhereHome, elsewhere});
  ASSERT_TRUE(added.ok()) << added.errorMessage() << ": " << added.output;
  const UserRemover remover(elsewhere);
  const std::string marker = rootOnly_.string() + "/ran";
  for (const std::string& name : {std::string("www-data"), std::string("nobody"), elsewhere}) {
    bool ran = false;
    Result<void> r = AsUser(name, [&] {
      ran = true;
      return Result<void>();
    });
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_FALSE(ran) << name;
    EXPECT_EQ(r.error().message(), "user \"" + name + "\" is not a panel account's user");
    EXPECT_FALSE(RunAsUser(name, "/", {}, "touch", "", {marker}).has_value()) << name;
    EXPECT_FALSE(std::filesystem::exists(marker)) << name;
  }
}

TEST_F(AccountUserTest, TheProcessIsStillRootAfterwards) {
  ASSERT_TRUE(AsUser(name_, [] { return Result<void>(); }).has_value());
  EXPECT_EQ(::getuid(), 0U);
  EXPECT_EQ(::geteuid(), 0U);
  EXPECT_EQ(::getegid(), 0U);
  EXPECT_EQ(threadFsuid(), 0U);
  uid_t fresh = 1;
  std::thread([&] { fresh = threadFsuid(); }).join();
  EXPECT_EQ(fresh, 0U);
  // A second call starts from root again rather than from the user's thread.
  uid_t second = 0;
  ASSERT_TRUE(AsUser(name_, [&]() -> Result<void> {
                second = threadFsuid();
                return {};
              }).has_value());
  EXPECT_EQ(second, uid_);
  // No thread with the user's identity is left behind.
  for (const pid_t thread : panelThreadIds()) {
    std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Uid:")) {
        EXPECT_THAT(line, ::testing::Not(HasSubstr(std::to_string(uid_)))) << thread;
      }
    }
  }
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
      {"korvelnobody" + randomUserSuffix(), ""},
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
  const std::string rootGroupUser = "korveltestg" + randomUserSuffix();
  ProcessResult added = runUserToolProcess("useradd", {"--system", "--no-create-home", "--gid", "0", rootGroupUser});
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

TEST_F(AccountUserTest, OutputAsUserRunsTheProgramAsTheUserWithItsOwnGroupOnly) {
  ProcessResult r = OutputAsUser(name_, dir_, {}, "sh", "", {"-c", "id -u; id -G"});
  ASSERT_TRUE(r.ok()) << r.errorMessage() << r.output;
  EXPECT_EQ(r.output, std::to_string(uid_) + "\n" + std::to_string(gid_) + "\n");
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
  ProcessResult r = OutputAsUser(name_, rootOnly_.string(), {}, "pwd", "", {});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.errorMessage(), HasSubstr("chdir " + rootOnly_.string() + ": Permission denied"));
}

TEST(OutputAsUser, BadNameRunsNothing) {
  const testing::TempDir dir("korvel-asuser-");
  const std::string marker = dir.string() + "/ran";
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
  const testing::TempDir temp("korvel-asuser-");
  const std::string dir = temp.string();
  ProcessResult r = OutputAsUser("nosuchuser", dir, {"EXTRA=ignored"}, "sh", "typed input",
                                 {"-c", "echo \"[$KORVEL_DEV_PROBE][$EXTRA]\"; cat; id -u; pwd"});
  ::unsetenv("KORVEL_DEV_PROBE");
  ASSERT_TRUE(r.ok()) << r.errorMessage() << r.output;
  EXPECT_EQ(r.output, "[panel][]\n" + std::to_string(::geteuid()) + "\n" + dir + "\n");

  r = OutputAsUser("nosuchuser", "/", {}, "sh", "", {"-c", "echo out; echo err >&2; exit 4"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.output, "out\nerr\n");
  EXPECT_EQ(r.errorMessage(), "sh: exit status 4");
}

}  // namespace
}  // namespace korvel::system
