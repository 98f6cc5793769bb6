/*
 * Builds argument lists and environments for git and runs git, a shell and ssh-keygen as an
 * account's user. gitActionArgs gives the arguments and gitBaseEnv and gitAuthEnv the environment
 * entries, in the form runGitAsUser takes. An https remote can authenticate by a header made from
 * the token, other remotes by a key file under the home's .ssh folder. gitBaseEnv names that key
 * only if it already exists, so ensureDeployKey has to run before the git run that needs it. File
 * access in the home goes through AsUser, so the account's own permissions apply.
 */
#include "system/git.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/text.h"
#include "system/files.h"
#include "system/safety.h"
#include "system/user_runner.h"

namespace korvel::system {
namespace {

constexpr std::string_view kGitBlank = " \t\n\v\f\r";
constexpr std::string_view kDeployKeyPrefix = "korvel_deploy_";

std::string_view trimGitBlank(std::string_view text) {
  const auto first = text.find_first_not_of(kGitBlank);
  // Text of blanks alone has no first character to keep. Otherwise the result is a view into the
  // caller's text and lives no longer than it does.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kGitBlank) - first + 1);
}

std::string sshFolder(std::string_view username) { return HomeDir(username) + "/.ssh"; }

// A path handed to a program that runs in another folder (the checkout, the home). Homes are
// relative to the panel's working directory in the development form, so such a path is made
// absolute first; the Linux form's paths are absolute already and pass unchanged.
std::string gitProgramPath(const std::string& path) {
  if (path.starts_with('/')) return path;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  // Normalising only tidies "." and ".." in the text and resolves no links. If the working
  // directory cannot be found, the path goes on unchanged.
  return ec ? path : absolute.lexically_normal().string();
}

// Whether anything (a link included) sits at path, looked at as the account user.
bool existsAsUser(std::string_view username, const std::string& path) {
  bool found = false;
  (void)AsUser(username, [&]() -> Result<void> {
    struct stat st {};
    // Any lstat failure, not just a missing file, leaves found false, as does a failure to run as
    // the user at all.
    found = ::lstat(path.c_str(), &st) == 0;
    return {};
  });
  return found;
}

// Host with its port from an https URL: what lies between "https://" (or the user information's
// "@") and the first "/", "?" or "#".
std::string httpsHost(std::string_view url) {
  std::string_view rest = url.substr(std::string_view("https://").size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(authority);
}

// What a client's repository or command starts (hooks, `setsid`, `nohup … &`) ends with the run.
UserRunLimits limitsOf(std::chrono::milliseconds limit) {
  return UserRunLimits{.timeout = limit, .endEverythingStarted = true};
}

}  // namespace

bool isMaskedToken(std::string_view token) { return token.find(kMaskedToken) != std::string_view::npos; }

std::string redactURLCredentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t scheme = text.find("://", pos);
    if (scheme == std::string_view::npos) break;
    const std::size_t start = scheme + 3;
    out.append(text.substr(pos, start - pos));
    const std::size_t stop = text.find_first_of("@/ \n\t", start);
    if (stop != std::string_view::npos && text[stop] == '@') {
      out += "***@";
      pos = stop + 1;
    } else {
      pos = start;
    }
  }
  out.append(text.substr(pos));
  return out;
}

std::string deployKeyPath(std::string_view username, std::string_view accountId, std::string_view path) {
  std::string material(accountId);
  // The NUL keeps the two parts apart: without it, account "ab" with path "c" would hash like
  // account "a" with path "bc". A change to this material or to the digest length would leave
  // existing keys unfound.
  material += '\0';
  material += path;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  (void)EVP_Digest(material.data(), material.size(), digest.data(), &size, EVP_sha256(), nullptr);
  std::string hex;
  for (std::size_t i = 0; i < 6; ++i) hex += fmt::format("{:02x}", digest[i]);
  return sshFolder(username) + "/" + std::string(kDeployKeyPrefix) + hex;
}

std::string deployKeyComment(std::string_view username, std::string_view keyPath) {
  return fmt::format("korvel-{}-{}", username, text::pathLeaf(keyPath));
}

std::vector<std::string> gitBaseEnv(std::string_view username, std::string_view accountId, std::string_view path,
                                    std::string_view repoURL) {
  std::vector<std::string> env = {"GIT_ALLOW_PROTOCOL=https:ssh", "GIT_TERMINAL_PROMPT=0"};
  // An empty URL or an https one needs no ssh settings; any other URL is treated as an SSH remote.
  if (repoURL.empty() || repoURL.starts_with("https://")) return env;
  // BatchMode makes ssh fail instead of waiting for an answer no one can type. accept-new records
  // the key of a host seen for the first time but still refuses one that has changed.
  std::string command = "ssh -o BatchMode=yes -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile=" +
                        ShellQuote(gitProgramPath(sshFolder(username) + "/known_hosts"));
  const std::string key = deployKeyPath(username, accountId, path);
  // IdentitiesOnly keeps ssh from offering other keys, such as an agent's, in place of this one.
  // The path is made absolute because git runs in the checkout folder.
  if (existsAsUser(username, key)) command += " -o IdentitiesOnly=yes -i " + ShellQuote(gitProgramPath(key));
  env.push_back("GIT_SSH_COMMAND=" + command);
  return env;
}

std::vector<std::string> gitAuthEnv(std::string_view repoURL, std::string_view gitUser, std::string_view token) {
  if (token.empty() || !repoURL.starts_with("https://")) return {};
  const std::string host = httpsHost(repoURL);
  if (host.empty()) return {};
  const std::string user = gitUser.empty() ? std::string("x-access-token") : std::string(gitUser);
  // The host in the configuration key limits the header to requests for that host. User "u" with
  // token "t" is sent as the Base64 of "u:t", which is "dTp0".
  return {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=http.https://" + host + "/.extraHeader",
          "GIT_CONFIG_VALUE_0=Authorization: Basic " + text::encodeBase64(user + ":" + std::string(token))};
}

std::string checkoutBranchName(std::string_view branch) {
  std::string_view name = trimGitBlank(branch);
  if (name.starts_with("remotes/")) {
    // remotes/<remote>/<rest>: the rest may itself hold slashes (feature/x).
    const std::size_t first = name.find('/');
    // In "remotes/origin/feature/x" the slashes found are at 7 and 14, which leaves "feature/x".
    // "remotes/origin" has no second slash and stays whole.
    const std::size_t second = name.find('/', first + 1);
    if (second != std::string_view::npos) name = name.substr(second + 1);
  }
  return std::string(name);
}

Result<std::vector<std::string>> gitActionArgs(std::string_view action, std::string_view branch,
                                               std::string_view repoURL) {
  auto withBranch = [&](std::vector<std::string> args) -> Result<std::vector<std::string>> {
    // With no branch named, no remote is named either, and git falls back on the checkout's own
    // configuration.
    if (branch.empty()) return args;
    if (!ValidGitRef(branch)) return badInput("Invalid branch name");
    args.emplace_back("origin");
    args.emplace_back(branch);
    return args;
  };
  if (action == "log") return std::vector<std::string>{"log", "--oneline", "-n", "20"};
  if (action == "init") return std::vector<std::string>{"init"};
  if (action == "pull") return withBranch({"pull", "--ff-only"});
  if (action == "push") return withBranch({"push"});
  if (action == "clone") {
    if (repoURL.empty()) return badInput("Repository URL is required for clone");
    // After "--" a URL that begins with "-" cannot be read as an option. The "." clones into the
    // folder git runs in, which must therefore exist already.
    return std::vector<std::string>{"clone", "--", std::string(repoURL), "."};
  }
  if (action == "fetch") return std::vector<std::string>{"fetch", "--all", "--prune"};
  if (action == "status") return std::vector<std::string>{"status"};
  if (action == "branches") return std::vector<std::string>{"branch", "-a"};
  if (action == "checkout") {
    std::string name = checkoutBranchName(branch);
    if (!ValidGitRef(name)) return badInput("Invalid branch name");
    // The closing "--" makes git take the name as a branch or commit, not as a file to restore.
    return std::vector<std::string>{"checkout", std::move(name), "--"};
  }
  return badInput("Invalid action");
}

ProcessResult runGitAsUser(std::string_view username, const std::string& dir, const std::vector<std::string>& env,
                           const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  return OutputAsUser(username, dir, env, "git", "", args, limitsOf(limit));
}

ProcessResult runShellAsUser(std::string_view username, const std::string& dir, const std::vector<std::string>& env,
                             const std::string& command, std::chrono::milliseconds limit) {
  return OutputAsUser(username, dir, env, "/bin/sh", "", {"-c", command}, limitsOf(limit));
}

Result<void> makeCheckoutFolder(std::string_view username, const std::string& dir) {
  // Run as the account user so that new folders belong to the account.
  return AsUser(username, [&] { return makeDirectories(dir, 0750); });
}

Result<std::string> ensureDeployKey(std::string_view username, const std::string& keyPath,
                                    std::chrono::milliseconds limit) {
  // Only the private file is looked for. If it exists but its ".pub" is missing, no new pair is
  // made and the call ends in "deploy key not readable".
  if (!existsAsUser(username, keyPath)) {
    const std::string folder = sshFolder(username);
    if (!AsUser(username, [&] { return makeDirectories(folder, 0700); })) return internal("cannot create ~/.ssh");
    const ProcessResult made = OutputAsUser(
        username, HomeDir(username), {}, "ssh-keygen", "",
        {"-q", "-t", "ed25519", "-N", "", "-C", deployKeyComment(username, keyPath), "-f", gitProgramPath(keyPath)},
        limitsOf(limit));
    if (!made.ok()) return internal("ssh-keygen failed: " + std::string(trimGitBlank(made.output)));
  }
  std::string publicKey;
  (void)AsUser(username, [&]() -> Result<void> {
    auto text = readServiceFile(keyPath + ".pub");
    // A missing file, a read error and a blank file all leave publicKey empty, and the check below
    // turns them into one error.
    if (text && *text) publicKey = std::string(trimGitBlank(**text));
    return {};
  });
  if (publicKey.empty()) return internal("deploy key not readable");
  return publicKey;
}

void setCheckoutOrigin(std::string_view username, const std::string& dir, const std::string& url,
                       std::chrono::milliseconds limit) {
  // Where git finds no repository there is no origin to set. The limit holds for each run, so with
  // 10 seconds the three runs can take up to 30.
  if (!runGitAsUser(username, dir, {}, {"rev-parse", "--is-inside-work-tree"}, limit).ok()) return;
  if (!runGitAsUser(username, dir, {}, {"remote", "set-url", "origin", "--", url}, limit).ok()) {
    (void)runGitAsUser(username, dir, {}, {"remote", "add", "origin", "--", url}, limit);
  }
}

void setGlobalGitUser(std::string_view username, const std::string& name, std::chrono::milliseconds limit) {
  // "--" so a name beginning with "-" stays the value.
  (void)runGitAsUser(username, HomeDir(username), {}, {"config", "--global", "--", "user.name", name}, limit);
}

}  // namespace korvel::system
