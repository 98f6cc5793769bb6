// The host tier's harness: the panel as the installer laid it out (the installed executable, as
// root, in its Linux form, with its unit's environment) on the machine's own nginx, PHP-FPM,
// MariaDB and cron, and a visitor that asks the host's nginx for a site by name, as a browser
// would. Everything a journey makes is named with kHostPrefix, so tests/host/sweep finds what a
// failed run left behind.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/api_client.h"
#include "support/panel.h"

namespace korvel::testing {

// Every account, domain, database and file a journey makes starts with this.
inline constexpr std::string_view kHostPrefix = "kvh";
inline constexpr std::string_view kHostClientPassword = "host-client-password-1";

// The Environment= assignments of the installed unit (/etc/systemd/system/korvel.service).
std::vector<std::pair<std::string, std::string>> installedUnitEnvironment();

// The installed panel (/usr/local/bin/korvel) with its unit's environment, on a free port and
// with a data folder of its own (removed afterwards); the administrators' two-factor requirement
// is off so the journeys can log in with the first password.
class HostPanel {
 public:
  // extraEnv is laid over the unit's environment (a local ACME authority, TLS files).
  explicit HostPanel(std::vector<std::pair<std::string, std::string>> extraEnv = {});
  std::uint16_t port() const { return process_->port(); }
  PanelProcess& process() { return *process_; }
  // A logged-in administrator with fresh authentication.
  ApiClient admin();
  // A logged-in client of an account.
  ApiClient client(const std::string& username);
  std::string packageId(const std::string& name);
  // The environment the panel was started with, beyond its port and data folder.
  const std::vector<std::pair<std::string, std::string>>& environment() const { return environment_; }

 private:
  std::vector<std::pair<std::string, std::string>> environment_;
  std::unique_ptr<PanelProcess> process_;
};

// A hosting account made through the API with a name of its own ("kvh" and five random letters)
// and its primary domain "<name>.test"; deleted through the API when the object goes, unless a
// journey deleted it already.
class HostAccount {
 public:
  explicit HostAccount(HostPanel& panel);
  ~HostAccount();
  HostAccount(const HostAccount&) = delete;
  HostAccount& operator=(const HostAccount&) = delete;

  const std::string& id() const { return id_; }
  const std::string& username() const { return username_; }
  const std::string& domain() const { return domain_; }
  std::string home() const { return "/home/" + username_; }
  ApiClient& client() { return *client_; }
  // Writes a file of the home through the file manager (path relative to the home).
  void save(const std::string& path, const std::string& content);
  // The id of one of the account's domains.
  std::string domainId(const std::string& name);
  // DELETE through the administrators' API; the answer.
  HttpReply remove();
  // After a full restore made the account anew under its name: its new id is read, so that it is
  // deleted at the end, and its client logs in again (the restore ended the old sessions).
  void reloadAfterRestore();

 private:
  HostPanel& panel_;
  std::string id_;
  std::string username_;
  std::string domain_;
  std::unique_ptr<ApiClient> client_;
  bool deleted_ = false;
};

// What a visitor gets from the host's nginx for http(s)://<host><path>: the name resolves to
// this machine, so the Host header and the TLS server name are the site's own.
struct SiteReply {
  int status = 0;  // 0: no answer
  std::string body;
  std::string error;  // curl's words when there was no answer
};
SiteReply visit(const std::string& host, const std::string& path, bool https = false, const std::string& caFile = "");

// The installed executable's command line with the running panel's environment (its data
// folder): {"env", NAME=value..., "/usr/local/bin/korvel", args...}.
std::vector<std::string> installedCommand(HostPanel& panel, const std::vector<std::string>& args);

// Runs a program as root and returns its combined output; the exit code through *code.
std::string hostRun(const std::vector<std::string>& argv, int* code = nullptr, const std::string& input = "");

// One column of a query run by MariaDB's root over its socket (one row per line).
std::string mariadbQuery(const std::string& sql);

// Waits up to limit for the condition, asking every 50 ms; true when it came.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit);

}  // namespace korvel::testing
