// Git for hosting accounts: the fixed git actions and the terminal in a checkout inside the
// account's home, the checkout's stored repository address, git user and token, and its deploy
// key; for clients (their own account) and administrators (any account).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"
#include "database/db.h"
#include "http/context.h"

namespace korvel::handlers {

class GitHandler {
 public:
  // limit bounds every git, ssh-keygen and terminal run; its process group is killed after it.
  GitHandler(database::DB& db, std::chrono::milliseconds limit) : db_(db), limit_(limit) {}

  // POST /git/action {"accountId", "path", "action", "branch", "repoUrl", "gitUser", "gitToken",
  // "command"}: 200 {"output", "error"} whenever the command started.
  Result<void> RunGitAction(http::Context& ctx);
  // POST /git/credentials {"accountId", "path", "repoUrl", "gitUser", "gitToken"}.
  Result<void> SaveGitCredentials(http::Context& ctx);
  // GET /git/credentials?accountId=&path=: {"repoUrl", "gitUser", "gitToken", "hasToken"}.
  Result<void> GetGitCredentials(http::Context& ctx);
  // POST /git/deploy-key {"accountId", "path"}: {"publicKey", "help"}.
  Result<void> DeployKey(http::Context& ctx);

  // The account's system user and the checkout folder inside its home, for a client only its own
  // account. Errors: Forbidden "forbidden: you do not have access to this account" or "access
  // denied: path outside home directory", NotFound "hosting account not found", BadInput from
  // CheckUsername.
  struct Checkout {
    std::string username;
    std::string dir;
  };
  Result<Checkout> resolveAccountDir(const http::Context& ctx, const std::string& accountId, const std::string& path);

 private:
  database::DB& db_;
  std::chrono::milliseconds limit_;
};

std::unique_ptr<GitHandler> NewGitHandler(database::DB& db, std::chrono::milliseconds limit);

struct RouteGroups;
struct Deps;
void registerGitRoutes(RouteGroups& groups, Deps& deps);

}  // namespace korvel::handlers
