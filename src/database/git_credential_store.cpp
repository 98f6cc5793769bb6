#include "database/git_credential_store.h"

#include "database/uuid.h"

namespace korvel::database {

Result<std::optional<GitCredential>> GitCredentialStore::Find(std::string_view accountId, std::string_view path) {
  const std::optional<Row> row = TRY(db_.queryRow(
      "SELECT repo_url, git_user, git_token FROM git_credentials WHERE account_id = ? AND path = ?", accountId, path));
  if (!row) return std::optional<GitCredential>();
  return std::optional<GitCredential>(GitCredential{
      .RepoURL = row->text("repo_url"), .GitUser = row->text("git_user"), .GitToken = row->text("git_token")});
}

Result<void> GitCredentialStore::Save(std::string_view accountId, std::string_view path, std::string_view repoURL,
                                      std::string_view gitUser, const std::optional<std::string>& sealedToken,
                                      std::string_view at) {
  // One upsert, so two saves at once cannot both find no row and collide on the insert, and a
  // kept token is never read and written back over a newer one. A kept token stays with the
  // address it was saved for: a save that names another address without a new token drops it.
  TRY(db_.exec(
      "INSERT INTO git_credentials (id, account_id, path, repo_url, git_user, git_token, created_at, updated_at)\n"
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)\n"
      "ON CONFLICT(account_id, path) DO UPDATE SET repo_url = excluded.repo_url, git_user = excluded.git_user,\n"
      "  git_token = CASE WHEN ? THEN excluded.git_token\n"
      "    WHEN excluded.repo_url = '' OR excluded.repo_url = git_credentials.repo_url THEN git_credentials.git_token\n"
      "    ELSE '' END,\n"
      "  updated_at = excluded.updated_at",
      newUUID(), accountId, path, repoURL, gitUser, sealedToken.value_or(std::string()), at, at,
      sealedToken.has_value()));
  return {};
}

}  // namespace korvel::database
