// Rebuilding a hosting account from its account metadata: the old account of that name torn
// down, then the system user, the panel rows, virtual hosts, DNS records, databases and database
// users, crontab and standard folders made again. The files and database contents come from the
// caller's data step (a backup archive or a snapshot). The single steps also serve partial
// restores. Every restore reports its progress through logRestorationProgress.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "database/db.h"
#include "database/restore_store.h"

namespace korvel::backup {

// Restore types and statuses of the restoration log.
inline constexpr std::string_view kRestoreGranular = "granular";
inline constexpr std::string_view kRestoreAll = "disaster_recovery";
inline constexpr std::string_view kRestoreRunning = "running";
inline constexpr std::string_view kRestoreSuccess = "success";
inline constexpr std::string_view kRestoreFailed = "failed";

// Appends "[<local date and time>] <message>\n" to the restore's row and sets its status and
// step; the first report of a restore creates the row with its type and target. Write errors are
// ignored: a restore never fails for its log.
void logRestorationProgress(database::DB& db, std::string_view id, std::string_view restoreType,
                            std::string_view target, std::string_view status, std::string_view step,
                            std::string_view message);

// Why `username` may not come into the panel beside the existing accounts, or "" when it may: a
// grant on bob's databases (bob\_%) covers every database of an account bob_x, so neither name
// may be another account's name followed by "_".
std::string restoreNameClash(std::string_view username, const std::vector<std::string>& otherUsernames);

// The step that fills a recreated account's home with files and databases.
using DataRestoreStep = std::function<Result<void>(const std::string& home)>;

// The databases a full restore's data step loads. A live database of the replaced account is
// dropped only when its dump is among `loaded`: any other is kept as it is, registered to the
// new account, and named in `kept`.
struct RestoredDatabases {
  std::set<std::string> loaded;
  std::vector<std::string> kept;
};

class AccountRestorer {
 public:
  AccountRestorer(database::DB& db, const config::Config& cfg) : db_(db), cfg_(cfg) {}

  // Tears down any account of the name and recreates it from the metadata (whose DNS records'
  // domain ids are rewritten in place). Stops, with nothing changed, for an invalid or clashing
  // username or a failed read of the panel database; stops for a failed system-user creation or
  // account insert. Failures after that (the data step, reads of the new account's rows) are
  // returned at the end as "account recreated, but some data was not restored: <causes>".
  // Without `databases`, every live database of the old account is kept. `homeBytes` is what the
  // data step states it writes into the home: a restore that would not fit the new account's
  // package quota or the disk's free space (less the reserve; the old home's room counts as free)
  // stops before the old account is touched.
  Result<void> performFullRestoreFrom(std::string_view username, nlohmann::json& metadata,
                                      const DataRestoreStep& dataRestore, RestoredDatabases* databases = nullptr,
                                      std::uint64_t homeBytes = 0);
  // The same where the caller has looked the account up already: existingID is its id, or ""
  // when there is none.
  Result<void> performFullRestoreFrom(std::string_view username, std::string_view existingID, nlohmann::json& metadata,
                                      const DataRestoreStep& dataRestore, RestoredDatabases* databases = nullptr,
                                      std::uint64_t homeBytes = 0);
  // Removes the account's virtual hosts, database users, system user and rows, and those of its
  // databases named in `replaced`; host errors are ignored. Its other databases are kept: their
  // names are returned. Names of another account (bob_x_shop beside bob) are left alone. A failed
  // read of the panel database is returned before anything is removed.
  Result<std::vector<std::string>> teardownAccount(std::string_view accountID, std::string_view username,
                                                   const std::set<std::string>& replaced);
  // Writes the virtual host of every domain of the account again; host errors are printed, a
  // failed read of its domains is returned.
  Result<void> rewriteVhosts(std::string_view accountID, std::string_view username);
  // Gives the account a row for each of its databases on the server that has none.
  Result<void> registerDatabases(std::string_view accountID, std::string_view username);
  // Recreates one database user from the metadata; a warning text, or "" when none.
  std::string restoreDBUser(const nlohmann::json& metadata, std::string_view accountID, std::string_view username,
                            std::string_view dbUser);
  // Replaces every DNS record of the account's domains with the metadata's records; a failed read
  // of the account's domains is returned with nothing changed.
  Result<void> restoreDNS(const nlohmann::json& metadata, std::string_view accountID);

 private:
  // The new account's row, with every read of the panel database it needs done (the name clash,
  // the package); nothing is changed.
  Result<database::RestoredAccount> planRecreation(std::string_view username, const nlohmann::json& metadata);
  // Steps 9 on of a recreation: domains, PHP pools, virtual hosts, DNS, databases, database
  // users, crontab and standard folders of the new account. What could not be done for a failed
  // read of the panel database.
  std::vector<std::string> completeRecreation(nlohmann::json& metadata, std::string_view accountID,
                                              std::string_view username);
  // Inserts the metadata's domains that pass the checks; old domain id to new one.
  std::map<std::string, std::string> recreateDomains(const nlohmann::json& metadata, std::string_view accountID,
                                                     std::string_view home, std::vector<std::string>& problems);

  database::DB& db_;
  const config::Config& cfg_;
};

// The text of a metadata member, "" when it is missing or not text.
std::string metadataText(const nlohmann::json& object, std::string_view key);

}  // namespace korvel::backup
