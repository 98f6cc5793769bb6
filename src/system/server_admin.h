// The host's managed services and security settings: service state and control, the SSH port,
// SELinux, the CSF firewall, the nginx restart, the Redis flush, and the host's and MariaDB's
// time zone with MariaDB's strict mode, buffer pool and connection limit. Every operation has
// the Linux form and the development form (fixed sample values, "[MOCK ...]" lines).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace korvel::system {

// One managed service: the panel's name for it and its label.
struct ManagedService {
  std::string_view name;
  std::string_view label;
};
// nginx, mariadb, php-fpm, redis, memcached, in this order.
const std::vector<ManagedService>& managedServices();
bool isManagedService(std::string_view name);
bool isServiceAction(std::string_view action);

// Where the Linux form finds the host's tools and files. Start-up leaves the defaults (and
// detectServerHostLayout fills in the unit names); integration tests point them at a sandbox.
// Which service manager runs the units is the host's one rule (system/service_manager.h).
struct ServerAdminSettings {
  // Unit names of the managed services and of the SSH daemon on this host.
  std::string nginxUnit = "nginx";
  std::string mariadbUnit = "mariadb";
  std::string redisUnit = "redis-server";
  std::string memcachedUnit = "memcached";
  std::string sshUnit = "ssh";
  // PHP-FPM's unit comes from the PHP-FPM host layout unless set here.
  std::string phpFpmUnit;

  std::string sshd = "/usr/sbin/sshd";
  std::string sshdConfig = "/etc/ssh/sshd_config";
  // The panel's drop-in, read through the Include at the top of sshd_config, so its Port wins.
  std::string sshdPortDropIn = "/etc/ssh/sshd_config.d/00-korvel-port.conf";

  std::string getenforce = "getenforce";
  std::string setenforce = "setenforce";
  std::string selinuxConfig = "/etc/selinux/config";
  std::vector<std::string> csfMarkers = {"/usr/sbin/csf", "/etc/csf/csf.conf"};

  std::string redisCli = "redis-cli";
  std::vector<std::string> redisArgs;  // e.g. {"-s", "/run/redis/redis-server.sock"}

  std::string timedatectl = "timedatectl";
  std::string zoneinfoDir = "/usr/share/zoneinfo";
  std::string localtime = "/etc/localtime";
  std::string timezoneFile = "/etc/timezone";
  std::string tzinfoToSql = "mariadb-tzinfo-to-sql";
  // MariaDB's settings made by the panel, read by mariadbd at its next start.
  std::string mariadbConfig = "/etc/mysql/mariadb.conf.d/99-korvel.cnf";
  std::string meminfo = "/proc/meminfo";
};
ServerAdminSettings serverAdminSettings();
void setServerAdminSettings(ServerAdminSettings settings);

// Finds the unit names of this host once at start (Linux form): Debian's redis-server and ssh,
// or redis and sshd elsewhere.
void detectServerHostLayout();

struct ServiceState {
  std::string name;
  std::string label;
  bool active = false;
};
// Every managed service with whether it runs. Development form: all active.
Result<std::vector<ServiceState>> ServiceStates();
// Runs the action (start, stop, restart, reload) on a managed service; checked by the caller.
// A refusal of the service manager is an error holding its message.
Result<void> ControlService(std::string_view service, std::string_view action);

struct SecurityState {
  int sshPort = 22;
  std::string selinux;
  bool csfActive = false;
};
// Development form: 22, "Enforcing", true. A host without SELinux reports "Disabled", one
// without CSF false.
Result<SecurityState> SecurityStatus();
// Writes the port into the panel's drop-in, checks the whole configuration with `sshd -t` and
// that the daemon's effective port is this one alone, then reloads the SSH daemon; on any
// failure the previous files are restored.
Result<void> ChangeSSHPort(int port);
// "enforcing" or "permissive"; checked by the caller.
Result<void> SetSELinux(std::string_view mode);
Result<void> RestartNginx();
Result<void> FlushRedis();

struct TimezoneSettings {
  std::string timezone;
  bool strictMode = false;
  std::string bufferPoolSize;       // "auto", "512M", "4G"; empty on input leaves it as it is
  std::int64_t maxConnections = 0;  // 0 on input leaves it as it is
  std::int64_t totalRamGb = 0;
};
// Checks a time-zone name: nullopt when valid, else the sentence ("Invalid timezone" for a name
// of the wrong form, "Unknown timezone" for one the time-zone database lacks).
std::optional<std::string> checkTimezone(std::string_view zone);
// The buffer pool forms: "", "auto", or one to five digits followed by M or G.
bool validBufferPoolSize(std::string_view size);
// The size in bytes of a "512M"/"4G" form; 0 for "" and "auto".
std::uint64_t bufferPoolBytes(std::string_view size);

Result<TimezoneSettings> GetTimezoneSettings();
// Applies checked settings: the host's zone (timedatectl, or the /etc/localtime link and
// /etc/timezone), MariaDB's zone (loading the zone tables when missing), strict mode, buffer
// pool and connection limit, live and in the panel's MariaDB configuration file. Linux form:
// a buffer pool larger than the host's memory is refused (BadInput).
Result<void> UpdateTimezoneSettings(const TimezoneSettings& settings);

}  // namespace korvel::system
