#include "system/user_runner.h"

#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// Enough for what WP-CLI, git and the terminal print; a runaway program cannot fill memory.
constexpr std::size_t kUserOutputCap = std::size_t{8} << 20;

Result<std::vector<gid_t>> supplementaryGroups(const std::string& name, gid_t primary) {
  std::vector<gid_t> groups(32);
  for (int attempt = 0; attempt < 8; ++attempt) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(name.c_str(), primary, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      return groups;
    }
    groups.resize(static_cast<std::size_t>(count) > groups.size() ? static_cast<std::size_t>(count)
                                                                  : groups.size() * 2);
  }
  return internal(fmt::format("groups of account user {}: list keeps growing", QuotedText(name)));
}

// Changes the credentials of the calling thread only: the raw system calls bypass glibc, which
// would otherwise apply the change to every thread of the process.
Result<void> switchThreadIdentity(const Identity& id) {
  auto failed = [&](std::string_view call) {
    return internal(fmt::format("switch to account user {}: {}: {}", QuotedText(id.name), call, errnoText(errno)));
  };
  if (::syscall(SYS_setgroups, id.groups.size(), id.groups.data()) != 0) return failed("setgroups");
  if (::syscall(SYS_setresgid, id.gid, id.gid, id.gid) != 0) return failed("setresgid");
  if (::syscall(SYS_setresuid, id.uid, id.uid, id.uid) != 0) return failed("setresuid");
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
  if (rc != 0) return internal(fmt::format("look up account user {}: {}", QuotedText(name), errnoText(rc)));
  if (found == nullptr) return internal(fmt::format("account user {} does not exist", QuotedText(name)));
  // Acting as such a user would hand the work the very rights the switch is meant to drop.
  if (entry.pw_uid == 0 || entry.pw_gid == 0) {
    return internal(fmt::format("account user {} has superuser rights", QuotedText(name)));
  }
  Identity id;
  id.uid = entry.pw_uid;
  id.gid = entry.pw_gid;
  id.name = name;
  id.home = entry.pw_dir != nullptr ? entry.pw_dir : "/";
  id.groups = TRY(supplementaryGroups(name, entry.pw_gid));
  return id;
}

Result<void> AsUser(std::string_view username, const std::function<Result<void>()>& fn) {
  TRY_VOID(CheckUsername(username));
  if (devMode()) return fn();

  const Identity id = TRY(accountIdentity(username));
  Result<void> outcome;
  std::exception_ptr thrown;
  try {
    // A fresh thread per call: its credentials can never go back to root, so it is never reused.
    std::thread worker([&] {
      if (Result<void> switched = switchThreadIdentity(id); !switched) {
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
  if (Result<void> checked = CheckUsername(username); !checked) return refused(checked.error());

  Command command;
  command.program = name;
  command.args = args;
  command.workDir = dir;
  if (devMode()) {
    // The panel's own identity and environment, nothing fed, no limit.
    command.inheritEnvironment = true;
    command.outputCap = kUserOutputCap;
    return runProcess(command);
  }

  Result<Identity> id = accountIdentity(username);
  if (!id) return refused(id.error());
  command.identity = std::move(*id);
  command.env = env;
  command.stdinData = std::string(stdinData);
  command.outputCap = kUserOutputCap;
  return runProcess(command);
}

Result<void> RunAsUser(std::string_view username, const std::string& dir, const std::vector<std::string>& env,
                       const std::string& name, std::string_view stdinData, const std::vector<std::string>& args) {
  return OutputAsUser(username, dir, env, name, stdinData, args).status;
}

}  // namespace korvel::system
