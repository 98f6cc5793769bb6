// Work done as an account's system user. glibc's setuid family changes the identity of every
// thread of the process, so a switch there would let other requests run as the client. Nor may
// any panel thread take the user's real or effective uid: kill() and prlimit() check the target
// thread's credentials but act on the whole process, so every process of that user could stop
// the panel or lower its limits. AsUser therefore runs its work on a thread of its own that
// switches only its file-system identity and ends after the work; programs, which need the full
// switch, get it in the child before exec. The development form stays in the panel's own identity.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "system/process.h"

namespace korvel::system {

// The account user's uid, primary gid, name and home from the host's user database, with the
// primary group as its only group. Refuses uid or gid 0 (nothing is done with the superuser's
// rights) and every user that is not a panel account's: uid and gid from 1000 to 60000 and the
// home HomeDir(username).
Result<Identity> accountIdentity(std::string_view username);

// Runs fn with the account's system user as its file-system identity (every file it opens,
// creates or removes is checked as, and owned by, that user; its own group is its only group)
// and returns its error unchanged. Work that needs the user's full identity (signals, limits,
// anything that checks the effective uid) belongs in a program run by OutputAsUser. A name CheckUsername
// refuses returns that error and fn never runs. fn has finished when AsUser returns; it runs on a
// thread of its own, so it must not rely on the caller's thread-local state, and work it hands to
// other threads runs with their identity. An exception thrown by fn is rethrown to the caller.
Result<void> AsUser(std::string_view username, const std::function<Result<void>()>& fn);

// Runs program name with args in dir as the account's system user: env entries (NAME=value) are
// laid over a clean environment with the user's HOME, USER and LOGNAME, stdinData is fed to its
// standard input (empty: nothing). The result carries stdout and stderr together in output, also
// when error is set (failure to start or a non-zero exit). A bad name runs nothing and returns
// empty output with CheckUsername's error.
ProcessResult OutputAsUser(std::string_view username, const std::string& dir, const std::vector<std::string>& env,
                           const std::string& name, std::string_view stdinData, const std::vector<std::string>& args);

// What a caller may bound in a run as an account user: a time limit after which the program's
// whole process group is killed (0: none), the cap on the captured output, and whether nothing it
// started may outlive it.
struct UserRunLimits {
  std::chrono::milliseconds timeout{0};
  std::size_t outputCap = std::size_t{8} << 20;
  // Everything the program started ends with it, detached processes too (Command::ownPidNamespace).
  bool endEverythingStarted = false;
};

// OutputAsUser with limits; the development form applies them too.
ProcessResult OutputAsUser(std::string_view username, const std::string& dir, const std::vector<std::string>& env,
                           const std::string& name, std::string_view stdinData, const std::vector<std::string>& args,
                           const UserRunLimits& limits);

// OutputAsUser with the output dropped.
Result<void> RunAsUser(std::string_view username, const std::string& dir, const std::vector<std::string>& env,
                       const std::string& name, std::string_view stdinData, const std::vector<std::string>& args);

}  // namespace korvel::system
