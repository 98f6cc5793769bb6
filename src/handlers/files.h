// The file manager: an account's files listed, read, saved, created, uploaded, deleted, renamed
// and copied, packed into and unpacked from archives, searched and replaced, for clients (their
// own account) and administrators (the account named by the query's accountId). Every route
// runs behind AsAccountUser, so its file work is done as the account's system user and stays
// inside the account's home.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/config.h"
#include "database/account_store.h"
#include "database/db.h"
#include "http/context.h"
#include "system/account_files.h"

namespace korvel::handlers {

// Request-context key: the system user of the account a file-manager request works on.
inline constexpr std::string_view kFmUsername = "fmUsername";

class FileHandler {
 public:
  FileHandler(database::DB& db, const config::Config& cfg) : db_(db), cfg_(cfg) {}

  // Group middleware: resolves the account, refuses writes over the disk quota with 507 and
  // runs the rest of the chain as the account's user.
  http::Handler AsAccountUser();
  // The most bytes of body a file-manager request may carry (MaxUploadMB).
  std::uint64_t bodyCap() const;

  Result<void> List(http::Context& ctx);
  Result<void> GetContent(http::Context& ctx);
  Result<void> SaveContent(http::Context& ctx);
  Result<void> Create(http::Context& ctx);
  Result<void> Upload(http::Context& ctx);
  Result<void> Delete(http::Context& ctx);
  Result<void> Rename(http::Context& ctx);
  Result<void> Copy(http::Context& ctx);
  Result<void> Unzip(http::Context& ctx);
  Result<void> Zip(http::Context& ctx);
  Result<void> Search(http::Context& ctx);
  Result<void> ReplaceInFiles(http::Context& ctx);

  // The account the request works on (the client's own, or the one an administrator selected
  // with accountId), read in one query with what the quota check needs.
  Result<database::AccountDisk> requestAccount(const http::Context& ctx);
  // The path inside the home of the request's account, lexically confined.
  static Result<std::string> securePath(const http::Context& ctx, std::string_view rel);
  static std::string getUsername(const http::Context& ctx);

 private:
  database::DB& db_;
  const config::Config& cfg_;
};

std::unique_ptr<FileHandler> NewFileHandler(database::DB& db, const config::Config& cfg);

// The opened home of the request's account and the home-relative form of a securePath result.
struct FileRequestTree {
  system::HomeTree tree;
  std::string home;
  std::string rel(std::string_view joined) const { return system::homeRelative(home, joined); }
};
Result<FileRequestTree> openRequestTree(const http::Context& ctx);

struct RouteGroups;
struct Deps;
void registerFileRoutes(RouteGroups& groups, Deps& deps);

}  // namespace korvel::handlers
