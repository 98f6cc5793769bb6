// The git_credentials table: per checkout of an account (account id and the path as the client
// sent it), the repository address, the git user name and the access token in sealed form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "database/db.h"

namespace korvel::database {

struct GitCredential {
  std::string RepoURL;
  std::string GitUser;
  std::string GitToken;  // as stored: secret-box text, or empty

  friend bool operator==(const GitCredential&, const GitCredential&) = default;
};

class GitCredentialStore {
 public:
  explicit GitCredentialStore(DB& db) : db_(db) {}

  // Nothing when the checkout has no row.
  Result<std::optional<GitCredential>> Find(std::string_view accountId, std::string_view path);

  // Inserts the row or overwrites its address and user name in one statement. With no sealed
  // token the stored one stays (or the new row gets none); at is the UTC time in RFC 3339 form.
  Result<void> Save(std::string_view accountId, std::string_view path, std::string_view repoURL,
                    std::string_view gitUser, const std::optional<std::string>& sealedToken, std::string_view at);

 private:
  DB& db_;
};

}  // namespace korvel::database
