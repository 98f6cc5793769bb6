// Transfers of hosting accounts from other servers (cPanel/WHM, another Korvel server, Centmin
// Mod): the source's SSH key shown and confirmed, its accounts listed, then a job in memory that
// copies the chosen accounts onto this server in a background task while the interface polls it.
// The panel stores nothing of a source; the interface sends the connection details, with the
// confirmed key, in every request.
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
#include "http/context.h"
#include "system/remote_ssh.h"
#include "system/whm.h"

namespace korvel::handlers {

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

class TransferHandler {
 public:
  TransferHandler(database::DB& db, const config::Config& cfg);

  // POST /admin/transfer/connect: the source's key fingerprint (and, for WHM, a working API).
  Result<void> Connect(http::Context& ctx);
  // POST /admin/transfer/accounts: the source's accounts, or Centmin Mod's domains and databases.
  Result<void> ListRemoteAccounts(http::Context& ctx);
  // POST /admin/transfer/start: a new job; {"message", "jobId"}.
  Result<void> StartTransfer(http::Context& ctx);
  // GET /admin/transfer/status[?jobId=]: one job, or every job.
  Result<void> GetStatus(http::Context& ctx);

  Result<std::vector<system::WhmAcct>> whmAccounts(const ConnectRequest& request) const;
  void setAcct(TransferAcct& account, std::string_view status, std::string_view message);
  void processTransfer(const std::shared_ptr<TransferJob>& job, const StartTransferRequest& request);

 private:
  database::DB& db_;
  const config::Config& cfg_;
  TransferOne transferOne_;
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<TransferJob>, std::less<>> jobs_;
};

std::unique_ptr<TransferHandler> NewTransferHandler(database::DB& db, const config::Config& cfg);

// The Linux form of one account's transfer (transfer_worker.cpp).
TransferOne linuxTransferOne(database::DB& db, const config::Config& cfg);

struct RouteGroups;
struct Deps;
void registerTransferRoutes(RouteGroups& groups, Deps& deps);

}  // namespace korvel::handlers
