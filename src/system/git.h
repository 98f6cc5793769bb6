// Git for hosting accounts: the argument vectors of the fixed git actions, the environment that
// points git at a stored token or a deploy key, and the runs themselves, every one as the
// account's system user with a time limit, never through a shell except the terminal's own
// command.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "system/process.h"

namespace korvel::system {

// What an answer shows in place of a stored token.
inline constexpr std::string_view kMaskedToken = "****";

// A token text holding the mask anywhere is the form echoing the masked value back: no token.
bool isMaskedToken(std::string_view token);

// Every "scheme://user:secret@" in text becomes "scheme://***@"; the user@host:path form has no
// "://" and stays.
std::string redactURLCredentials(std::string_view text);

// The private deploy key of a checkout: <home>/.ssh/korvel_deploy_ and 12 hex digits of
// SHA-256(account id, NUL, path). The public key is this path + ".pub".
std::string deployKeyPath(std::string_view username, std::string_view accountId, std::string_view path);
// "korvel-<username>-<key file name>".
std::string deployKeyComment(std::string_view username, std::string_view keyPath);

// GIT_ALLOW_PROTOCOL and GIT_TERMINAL_PROMPT, and for an SSH remote a GIT_SSH_COMMAND with the
// account's known_hosts and, once it exists, the checkout's deploy key. Every path in the
// command is shell-quoted: git hands GIT_SSH_COMMAND to a shell.
std::vector<std::string> gitBaseEnv(std::string_view username, std::string_view accountId, std::string_view path,
                                    std::string_view repoURL);
// For an https URL with a token: git configuration entries carrying an Authorization header for
// that host (the user name "x-access-token" when gitUser is empty). Otherwise nothing. The token
// so never appears in an argument vector or a URL.
std::vector<std::string> gitAuthEnv(std::string_view repoURL, std::string_view gitUser, std::string_view token);

// The branch a checkout action names: trimmed, and "remotes/<remote>/<name>" reduced to <name>.
std::string checkoutBranchName(std::string_view branch);

// The arguments after "git" for a fixed action, with the branch and URL checked: BadInput
// "Invalid branch name", "Repository URL is required for clone" or "Invalid action".
Result<std::vector<std::string>> gitActionArgs(std::string_view action, std::string_view branch,
                                               std::string_view repoURL);

// git with args in dir as the account user; the limit kills its whole process group.
ProcessResult runGitAsUser(std::string_view username, const std::string& dir, const std::vector<std::string>& env,
                           const std::vector<std::string>& args, std::chrono::milliseconds limit);
// The terminal: /bin/sh -c command, the one run that goes through a shell.
ProcessResult runShellAsUser(std::string_view username, const std::string& dir, const std::vector<std::string>& env,
                             const std::string& command, std::chrono::milliseconds limit);

// Creates the checkout folder with missing parents (0750) as the account user.
Result<void> makeCheckoutFolder(std::string_view username, const std::string& dir);

// The public half of the checkout's deploy key, made first (ed25519, no passphrase, in the
// home's .ssh folder, 0700) when no key file is there yet; a key once made is kept.
// Errors: "cannot create ~/.ssh", "ssh-keygen failed: <output>", "deploy key not readable".
Result<std::string> ensureDeployKey(std::string_view username, const std::string& keyPath,
                                    std::chrono::milliseconds limit);

// Points the checkout's origin at url (set-url, or add when there is none yet); failures are
// ignored, as the address itself was already stored.
void setCheckoutOrigin(std::string_view username, const std::string& dir, const std::string& url,
                       std::chrono::milliseconds limit);
// The user's global git user.name; a failure is ignored.
void setGlobalGitUser(std::string_view username, const std::string& name, std::chrono::milliseconds limit);

}  // namespace korvel::system
