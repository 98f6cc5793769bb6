#include "system/user_runner.h"

#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "system/host_form.h"
#include "system/safety.h"

namespace korvel::system {
namespace {

// uids from here to kLastAccountUid are the ones useradd gives ordinary users (Debian's
// UID_MIN and UID_MAX); below are system users, above nobody and the like.
constexpr uid_t kFirstAccountUid = 1000;
constexpr uid_t kLastAccountUid = 60000;

bool isAccountId(unsigned id) { return id >= kFirstAccountUid && id <= kLastAccountUid; }

// Switches only the file-system identity of the calling thread: the kernel then checks every
// open, create, rename and unlink as the user and drops the file capabilities from this thread,
// while its real, effective and saved ids stay root's, so no process of the user may signal the
// panel or change its limits through it. The raw system calls change this thread alone; glibc's
// wrappers would apply them to every thread of the process.
Result<void> switchFileSystemIdentity(const Identity& id) {
  auto failed = [&](std::string_view what) {
    return internal(fmt::format("switch to account user {}: {}", QuotedText(id.name), what));
  };
  const std::array<gid_t, 1> ownGroup{id.gid};
  if (::syscall(SYS_setgroups, ownGroup.size(), ownGroup.data()) != 0) {
    return failed("setgroups: " + errnoText(errno));
  }
  // setfsgid and setfsuid report no error, only the previous value: the second call reads back
  // what the first one left.
  ::syscall(SYS_setfsgid, id.gid);
  if (static_cast<gid_t>(::syscall(SYS_setfsgid, id.gid)) != id.gid) return failed("setfsgid did not take effect");
  ::syscall(SYS_setfsuid, id.uid);
  if (static_cast<uid_t>(::syscall(SYS_setfsuid, id.uid)) != id.uid) return failed("setfsuid did not take effect");
  return {};
}

ProcessResult refused(Error error) {
  ProcessResult result;
  result.status = std::unexpected(std::move(error));
  return result;
}

}  // namespace

Result<Identity> accountIdentity(std::string_view username) {
  TRY_VOID(CheckUsername(username));
  const std::string name(username);
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(4096);
  int rc = 0;
  while ((rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (std::size_t{1} << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0) return failErrno("look up account user", QuotedText(name), rc);
  if (found == nullptr) return internal(fmt::format("account user {} does not exist", QuotedText(name)));
  // Acting as such a user would hand the work the very rights the switch is meant to drop.
  if (entry.pw_uid == 0 || entry.pw_gid == 0) {
    return internal(fmt::format("account user {} has superuser rights", QuotedText(name)));
  }
  // Only users made for panel accounts: a service's user (www-data, mysql) owns files and
  // processes of the whole host, which no account's work may reach.
  const std::string home = entry.pw_dir != nullptr ? CleanPath(entry.pw_dir) : std::string();
  if (!isAccountId(entry.pw_uid) || !isAccountId(entry.pw_gid) || home != HomeDir(name)) {
    return internal(fmt::format("user {} is not a panel account's user", QuotedText(name)));
  }
  Identity id;
  id.uid = entry.pw_uid;
  id.gid = entry.pw_gid;
  id.name = name;
  id.home = home;
  // Its own group only: neither the panel's groups nor any the host has added the user to.
  id.groups = {entry.pw_gid};
  return id;
}

Result<void> AsUser(std::string_view username, const std::function<Result<void>()>& fn) {
  TRY_VOID(CheckUsername(username));
  if (devMode()) return fn();

  const Identity id = TRY(accountIdentity(username));
  Result<void> outcome;
  std::exception_ptr thrown;
  try {
    // A fresh thread per call that ends with the work, so no thread with the user's identity
    // outlives it.
    std::thread worker([&] {
      if (Result<void> switched = switchFileSystemIdentity(id); !switched) {
        outcome = std::move(switched);
        return;
      }
      try {
        outcome = fn();
      } catch (...) {
        thrown = std::current_exception();
      }
    });
    worker.join();
  } catch (const std::system_error& e) {
    return internal(fmt::format("run as account user {}: {}", QuotedText(id.name), e.what()));
  }
  if (thrown) std::rethrow_exception(thrown);
  return outcome;
}

ProcessResult OutputAsUser(std::string_view username, const std::string& dir, const std::vector<std::string>& env,
                           const std::string& name, std::string_view stdinData, const std::vector<std::string>& args) {
  // The default cap is enough for what WP-CLI, git and the terminal print; a runaway program
  // cannot fill memory.
  return OutputAsUser(username, dir, env, name, stdinData, args, UserRunLimits{});
}

ProcessResult OutputAsUser(std::string_view username, const std::string& dir, const std::vector<std::string>& env,
                           const std::string& name, std::string_view stdinData, const std::vector<std::string>& args,
                           const UserRunLimits& limits) {
  if (Result<void> checked = CheckUsername(username); !checked) return refused(checked.error());

  Command command;
  command.program = name;
  command.args = args;
  command.workDir = dir;
  command.outputCap = limits.outputCap;
  command.timeout = limits.timeout;
  command.ownPidNamespace = limits.endEverythingStarted;
  if (devMode()) {
    // The panel's own identity and environment, nothing fed.
    command.inheritEnvironment = true;
    return runProcess(command);
  }

  Result<Identity> id = accountIdentity(username);
  if (!id) return refused(id.error());
  command.identity = std::move(*id);
  command.env = env;
  command.stdinData = std::string(stdinData);
  return runProcess(command);
}

Result<void> RunAsUser(std::string_view username, const std::string& dir, const std::vector<std::string>& env,
                       const std::string& name, std::string_view stdinData, const std::vector<std::string>& args) {
  return OutputAsUser(username, dir, env, name, stdinData, args).status;
}

}  // namespace korvel::system
