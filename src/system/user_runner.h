// Work done as an account's system user. glibc's setuid family changes the identity of every
// thread of the process, so a switch there would let other requests run as the client: AsUser
// runs its work on a thread of its own that switches only its own credentials and ends after
// the work; programs switch in the child before exec. The development form stays in the panel's
// own identity.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "system/process.h"

namespace korvel::system {

// The account user's uid, primary gid, supplementary groups, name and home from the host's user
// database. Refuses uid 0: nothing is done as an account with the superuser's rights.
Result<Identity> accountIdentity(std::string_view username);

// Runs fn as the account's system user and returns its error unchanged. A name CheckUsername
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

// OutputAsUser with the output dropped.
Result<void> RunAsUser(std::string_view username, const std::string& dir, const std::vector<std::string>& env,
                       const std::string& name, std::string_view stdinData, const std::vector<std::string>& args);

}  // namespace korvel::system
