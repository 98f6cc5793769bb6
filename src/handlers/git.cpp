/*
 * Runs git and shell commands in a hosting account's checkout, and keeps the repository address,
 * user and token that belong to it. Each request names an account and a path, which are first
 * resolved to a system user and a folder inside that user's home; this step also decides whether
 * the caller may reach the account. Saved credentials are stored under that account and path,
 * sealed before they are written, and later fill the gaps of an action that leaves them out.
 * Tokens go back to the client only as a mask, and a mask sent in is read as no token at all.
 * Finished runs answer 200 even when git fails, with the failure in the body.
 */
#include "handlers/git.h"

#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/middleware.h"
#include "common/time_text.h"
#include "database/account_store.h"
#include "database/git_credential_store.h"
#include "handlers/routes.h"
#include "http/json.h"
#include "system/git.h"
#include "system/safety.h"
#include "system/secretbox.h"

namespace korvel::handlers {
namespace {

constexpr std::size_t kMaxTerminalCommandBytes = 4000;
constexpr std::size_t kMaxGitTokenBytes = 500;
constexpr std::string_view kNotARepoOutput =
    "Not a Git repository. To start using Git, run 'git init' or clone a repo inside this directory.";
constexpr std::string_view kDeployKeyHelp =
    "Add this as a read-only deploy key on the repository (GitHub: Settings → Deploy keys), then use the SSH URL, "
    "e.g. git@github.com:org/repo.git. No token needed.";

// The status every handler but the action gives a failed resolution: a database failure stays a
// 500, anything else (unknown account included) is 403.
Error asForbidden(const Error& cause) {
  // A NotFound from resolveAccountDir thus becomes a 403 with its message unchanged.
  if (cause.kind() == ErrorKind::Internal) return cause;
  return Error(ErrorKind::Forbidden, cause.message());
}

// The action tells an unknown account (404) from one the caller may not reach (403).
Error asActionFailure(const Error& cause) {
  if (cause.kind() == ErrorKind::Internal || cause.kind() == ErrorKind::NotFound) return cause;
  return Error(ErrorKind::Forbidden, cause.message());
}

// Floored to whole seconds, so the saved stamp carries no fraction.
std::string gitUtcNow() {
  return text::rfc3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()), text::Zone::UTC);
}

// An empty command counts as blank too, since the search then also returns npos.
bool blankCommand(std::string_view command) {
  return command.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// Lowers only ASCII letters, independent of the locale, which is enough to match git's English
// message in RunGitAction.
std::string lowerGitText(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The answer of every started run: 200 with the output and the run's error text, both with URL
// credentials masked.
void respondGit(http::Context& ctx, const system::ProcessResult& run) {
  ctx.json(200, nlohmann::ordered_json{{"output", system::redactURLCredentials(run.output)},
                                       {"error", system::redactURLCredentials(run.errorMessage())}});
}

// RunGitAction fills empty repoUrl, gitUser and gitToken in place from the saved record, so after
// that step these members hold the values in effect, not what the client sent.
struct GitActionInput {
  std::string accountId, path, action, branch, repoUrl, gitUser, gitToken, command;
};

Result<GitActionInput> bindGitAction(const http::Context& ctx) {
  auto invalid = [](const Error& e) { return Error(ErrorKind::BadInput, "Invalid request: " + e.message()); };
  auto in = http::bindJson(ctx);
  if (!in) return std::unexpected(invalid(in.error()));
  GitActionInput out;
  // Each row ties a member of out to its JSON key. The order matters for errors: the first row
  // that fails is the one reported, so a body lacking both accountId and action complains about
  // accountId.
  const std::array<std::pair<std::string*, std::pair<std::string_view, http::Need>>, 8> members = {{
      {&out.accountId, {"accountId", http::Required}},
      {&out.path, {"path", http::Optional}},
      {&out.action, {"action", http::Required}},
      {&out.branch, {"branch", http::Optional}},
      {&out.repoUrl, {"repoUrl", http::Optional}},
      {&out.gitUser, {"gitUser", http::Optional}},
      {&out.gitToken, {"gitToken", http::Optional}},
      {&out.command, {"command", http::Optional}},
  }};
  for (const auto& [target, member] : members) {
    auto value = in->text(member.first, member.second);
    if (!value) return std::unexpected(invalid(value.error()));
    *target = std::move(*value);
  }
  return out;
}

// A stored token in plain text; one that cannot be opened counts as none.
std::string openStoredToken(std::string_view stored) {
  auto opened = system::DecryptSecret(stored);
  return opened ? *opened : std::string();
}

}  // namespace

std::unique_ptr<GitHandler> NewGitHandler(database::DB& db, std::chrono::milliseconds limit) {
  return std::make_unique<GitHandler>(db, limit);
}

void registerGitRoutes(RouteGroups& g, Deps& deps) {
  GitHandler& h = *deps.git;
  const http::Handler fresh = auth::RequireFreshAuth();
  // Administrators and clients get the same handlers; what separates them is the account check in
  // resolveAccountDir. Only saving credentials also demands fresh authentication.
  for (http::RouteGroup* group : {&g.admin, &g.client}) {
    group->post("/git/action", route(h, &GitHandler::RunGitAction));
    group->post("/git/credentials", {fresh}, route(h, &GitHandler::SaveGitCredentials));
    group->get("/git/credentials", route(h, &GitHandler::GetGitCredentials));
    group->post("/git/deploy-key", route(h, &GitHandler::DeployKey));
  }
}

// Every handler calls this before touching credentials, keys or the checkout. It returns plain
// error kinds, and the caller maps them with asForbidden or asActionFailure.
Result<GitHandler::Checkout> GitHandler::resolveAccountDir(const http::Context& ctx, const std::string& accountId,
                                                           const std::string& path) {
  // Done before the database is read, so a client naming a foreign account gets the same 403
  // whether or not that account exists.
  if (ctx.text(http::ctxkey::role) != "superadmin" && accountId != ctx.text(http::ctxkey::accountId)) {
    return forbidden("forbidden: you do not have access to this account");
  }
  auto found = database::AccountStore(db_).Username(accountId);
  if (!found) return std::unexpected(Error::wrap("failed to read hosting account", found.error()));
  const auto& name = *found;
  // A missing row and an empty username are treated alike, since neither gives a home to work in.
  if (!name || name->empty()) return notFound("hosting account not found");
  const std::string username = *name;
  // The name becomes part of the home path and the identity commands run under, so it is checked
  // before either use.
  TRY_VOID(system::CheckUsername(username));
  std::string dir = TRY(system::JoinWithin(system::HomeDir(username), path));
  return Checkout{.username = username, .dir = std::move(dir)};
}

Result<void> GitHandler::RunGitAction(http::Context& ctx) {
  GitActionInput in = TRY(bindGitAction(ctx));
  auto checkout = resolveAccountDir(ctx, in.accountId, in.path);
  if (!checkout) return std::unexpected(asActionFailure(checkout.error()));

  // GetGitCredentials hands out a mask in place of the token, and a client may send it back
  // unchanged. Clearing it here lets the saved token take its place; otherwise the mask itself
  // would be used as the password.
  if (system::isMaskedToken(in.gitToken)) in.gitToken.clear();
  if (in.repoUrl.empty() || in.gitUser.empty() || in.gitToken.empty()) {
    auto found = database::GitCredentialStore(db_).Find(in.accountId, in.path);
    if (!found) return std::unexpected(Error::wrap("failed to read git credentials", found.error()));
    // A stored credential belongs to the address it was saved for: an action naming another
    // address runs with what it brought, so a saved token never travels to a host the caller picks.
    const auto& saved = *found;
    // The addresses must match character for character. A request with no address and its own
    // gitUser takes the saved address and token but keeps its user; one with a different address
    // takes nothing from the record.
    if (saved && (in.repoUrl.empty() || in.repoUrl == saved->RepoURL)) {
      in.repoUrl = saved->RepoURL;
      if (in.gitUser.empty()) in.gitUser = saved->GitUser;
      if (in.gitToken.empty()) in.gitToken = openStoredToken(saved->GitToken);
    }
  }
  // Checked after the merge, so saved values pass the same tests as those in the request.
  if (!in.repoUrl.empty() && !system::ValidGitRepoURL(in.repoUrl)) {
    return badInput("Repository URL must be https://… or an SSH remote");
  }
  if (!in.gitUser.empty() && !system::ValidPersonName(in.gitUser)) return badInput("Invalid Git username");

  const std::vector<std::string> baseEnv = system::gitBaseEnv(checkout->username, in.accountId, in.path, in.repoUrl);

  if (in.action == "terminal") {
    // The limit counts bytes, not characters: 4000 pass and 4001 are refused.
    if (blankCommand(in.command) || in.command.size() > kMaxTerminalCommandBytes) {
      return badInput("Command is required");
    }
    // The audit entry gets a fixed text, which keeps the typed command, and whatever it may
    // contain, out of this detail.
    ctx.set(http::ctxkey::auditDetails, "git terminal command");
    // The shell gets no credential entries: a token an administrator saved must not be readable
    // by whatever the client types here.
    respondGit(ctx, system::runShellAsUser(checkout->username, checkout->dir, baseEnv, in.command, limit_));
    return {};
  }

  // Comes before the folder is made, so an action refused here leaves nothing behind on disk.
  const std::vector<std::string> args = TRY(system::gitActionArgs(in.action, in.branch, in.repoUrl));
  std::vector<std::string> env = baseEnv;
  // The credential entries go into a copy of the environment made after the terminal branch has
  // returned.
  for (std::string& entry : system::gitAuthEnv(in.repoUrl, in.gitUser, in.gitToken)) env.push_back(std::move(entry));
  if (in.action == "clone" || in.action == "init") {
    // A folder that cannot be made shows up in git's own answer.
    (void)system::makeCheckoutFolder(checkout->username, checkout->dir);
  }
  const system::ProcessResult run = system::runGitAsUser(checkout->username, checkout->dir, env, args, limit_);
  // Tested without regard to case, so both "Not a git repository" and "fatal: not a git
  // repository" match. The client gets the fixed code "not_a_repo" to test for instead of git's
  // wording. A successful run that merely prints the phrase is left alone.
  if (!run.ok() && lowerGitText(run.output).find("not a git repository") != std::string::npos) {
    ctx.json(200, nlohmann::ordered_json{{"output", kNotARepoOutput}, {"error", "not_a_repo"}});
    return {};
  }
  respondGit(ctx, run);
  return {};
}

Result<void> GitHandler::SaveGitCredentials(http::Context& ctx) {
  auto in = http::bindJson(ctx);
  if (!in) return badInput("Invalid request: " + in.error().message());
  std::array<std::string, 5> values;
  const std::array<std::pair<std::string_view, http::Need>, 5> keys = {{{"accountId", http::Required},
                                                                        {"path", http::Optional},
                                                                        {"repoUrl", http::Optional},
                                                                        {"gitUser", http::Optional},
                                                                        {"gitToken", http::Optional}}};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto value = in->text(keys[i].first, keys[i].second);
    if (!value) return badInput("Invalid request: " + value.error().message());
    values[i] = std::move(*value);
  }
  // The names bind by position, so they must keep the order of keys above; swapping two rows there
  // would silently swap their values here.
  auto& [accountId, path, repoUrl, gitUser, gitToken] = values;
  auto checkout = resolveAccountDir(ctx, accountId, path);
  if (!checkout) return std::unexpected(asForbidden(checkout.error()));

  if (!repoUrl.empty() && !system::ValidGitRepoURL(repoUrl)) {
    return badInput("Repository URL must be https://… or an SSH remote, without spaces");
  }
  // The address is stored and given back by GetGitCredentials as it is, so a token inside it would
  // be shown unmasked. Any "@" in an https address counts, even in its path; SSH remotes such as
  // git@host:org/repo.git are not affected.
  if (repoUrl.starts_with("https://") && repoUrl.find('@') != std::string::npos) {
    return badInput("Put the token in the token field, not in the URL");
  }
  if (!gitUser.empty() && !system::ValidPersonName(gitUser)) return badInput("Invalid Git username");
  if (system::isMaskedToken(gitToken)) gitToken.clear();
  // A token of 500 bytes passes and one of 501 is refused. An empty one skips the test, because
  // saving without a token is allowed.
  if (!gitToken.empty() && (gitToken.size() > kMaxGitTokenBytes || system::HasControlOrSpace(gitToken))) {
    return badInput("Invalid token");
  }

  // Stays nullopt when no new token came, which tells the store apart "no token given" from a
  // sealed value. A failed encryption ends the request, so the plain token is not stored in its
  // place.
  std::optional<std::string> sealed;
  if (!gitToken.empty()) {
    auto box = system::EncryptSecret(gitToken);
    if (!box) return internal("Failed to protect token");
    sealed = std::move(*box);
  }
  if (!database::GitCredentialStore(db_).Save(accountId, path, repoUrl, gitUser, sealed, gitUtcNow())) {
    return internal("Failed to save credentials");
  }
  // The git settings follow only once the record is saved, so a failed save leaves them untouched.
  // An empty address or user changes nothing in git.
  if (!repoUrl.empty()) system::setCheckoutOrigin(checkout->username, checkout->dir, repoUrl, limit_);
  if (!gitUser.empty()) system::setGlobalGitUser(checkout->username, gitUser, limit_);
  ctx.message("Git credentials saved successfully");
  return {};
}

Result<void> GitHandler::GetGitCredentials(http::Context& ctx) {
  const std::string accountId = ctx.request().query("accountId").value_or("");
  if (accountId.empty()) return badInput("accountId is required");
  const std::string path = ctx.request().query("path").value_or("");
  auto checkout = resolveAccountDir(ctx, accountId, path);
  if (!checkout) return std::unexpected(asForbidden(checkout.error()));
  auto found = database::GitCredentialStore(db_).Find(accountId, path);
  if (!found) return std::unexpected(Error::wrap("failed to read git credentials", found.error()));
  const auto& saved = *found;
  // Nothing saved is not an error: the answer is 200 with empty strings and without the hasToken
  // member.
  if (!saved) {
    ctx.json(200, nlohmann::ordered_json{{"repoUrl", ""}, {"gitUser", ""}, {"gitToken", ""}});
    return {};
  }
  // Looks at the sealed text without opening it, so a stored token that can no longer be decrypted
  // still reports true, though RunGitAction would treat it as none.
  const bool hasToken = !saved->GitToken.empty();
  ctx.json(200, nlohmann::ordered_json{{"repoUrl", saved->RepoURL},
                                       {"gitUser", saved->GitUser},
                                       {"gitToken", hasToken ? system::kMaskedToken : ""},
                                       {"hasToken", hasToken}});
  return {};
}

Result<void> GitHandler::DeployKey(http::Context& ctx) {
  auto [accountId, path] = TRY(
      http::bindTexts<2>(ctx, {{{"accountId", http::Required}, {"path", http::Optional}}}, "accountId is required"));
  auto checkout = resolveAccountDir(ctx, accountId, path);
  if (!checkout) return std::unexpected(asForbidden(checkout.error()));
  // Built from the same user, account and path that RunGitAction passes to gitBaseEnv, with the
  // path as the request spelled it. Only the public key goes into the answer.
  const std::string keyPath = system::deployKeyPath(checkout->username, accountId, path);
  const std::string publicKey = TRY(system::ensureDeployKey(checkout->username, keyPath, limit_));
  ctx.json(200, nlohmann::ordered_json{{"publicKey", publicKey}, {"help", kDeployKeyHelp}});
  return {};
}

}  // namespace korvel::handlers
