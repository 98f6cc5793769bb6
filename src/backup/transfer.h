// Transfers of hosting accounts from other servers (cPanel/WHM, another Korvel server, Centmin
// Mod): the jobs in memory and the copy of one account onto this server. The panel stores nothing
// of a source; every request brings the connection details with the confirmed key.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "database/db.h"
#include "database/values.h"
#include "system/remote_ssh.h"
#include "system/whm.h"

namespace korvel::backup {

inline constexpr std::string_view kTransferRunning = "running";
inline constexpr std::string_view kTransferCompleted = "completed";
inline constexpr std::string_view kTransferCompletedWithErrors = "completed_with_errors";
inline constexpr std::string_view kTransferFailed = "failed";

// One account of a job: "queued", "downloading", "restoring", "completed" or "failed".
struct TransferAcct {
  std::string username;
  std::string domain;
  std::string status;
  std::string message;
};

struct TransferJob {
  std::string id;
  std::string status;
  std::string sourceType;
  std::string sourceHost;
  database::TimePoint startedAt;
  std::optional<database::TimePoint> completedAt;
  std::vector<TransferAcct> accounts;
  std::string error;
};

// The body of connect and of the account listing.
struct ConnectRequest {
  std::string sourceType;
  std::string hostname;
  std::int64_t port = 0;  // WHM API; 0 means 2087
  std::string username;
  std::string password;
  std::string apiToken;
  std::int64_t sshPort = 0;  // 0 means 22
  std::string sshUser;       // "" means root
  std::string sshPass;       // "" means password
  std::string sshHostKey;
  bool insecureTls = false;

  system::RemoteSSH remote() const;
  system::WhmQuery whm() const;
};

struct TransferAccountInput {
  std::string username;
  std::string domain;
  std::string database;
};

struct StartTransferRequest : ConnectRequest {
  std::vector<TransferAccountInput> accounts;
  std::string targetPassword;
  std::string targetType;  // "new" or "existing"
  std::string targetAccount;
};

// The password rule of transferred accounts: "" when it passes, else the refusal.
std::string passwordPolicy(std::string_view password);

// The one account transfer of a job's worker, chosen at start-up: on a Linux host it copies the
// account from the source; the development form refuses. It reports through the setter it gets
// (status, message) and leaves the account "completed" or "failed".
using TransferOne =
    std::function<void(const StartTransferRequest& request, const TransferAccountInput& account,
                       const std::string& scratch, const std::function<void(std::string_view, std::string_view)>& set)>;

// Adds a domain to an existing account the way the domain routes do (site, vhost, DNS zone); the
// new domain's id. Handed down from the composition root.
using AddSiteDomain = std::function<Result<std::string>(const std::string& accountId, std::string_view domain)>;

// The transfer jobs of this process, kept in memory: each runs in a task of its own that copies
// its accounts one after the other into a private scratch folder removed at the end.
class Transfers {
 public:
  Transfers(database::DB& db, const config::Config& cfg, AddSiteDomain addDomain);

  // A new job for the checked request, started at once; its id.
  std::string start(const StartTransferRequest& request);
  // A copy of one job, or of every job, taken under the lock.
  std::optional<TransferJob> job(std::string_view id);
  std::vector<TransferJob> jobs();

  void setAcct(TransferAcct& account, std::string_view status, std::string_view message);
  void processTransfer(const std::shared_ptr<TransferJob>& job, const StartTransferRequest& request);

 private:
  TransferOne transferOne_;
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<TransferJob>, std::less<>> jobs_;
};

// The Linux form of one account's transfer.
TransferOne linuxTransferOne(database::DB& db, const config::Config& cfg, AddSiteDomain addDomain);

}  // namespace korvel::backup
