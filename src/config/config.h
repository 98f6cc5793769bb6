// The process configuration. The panel has no configuration file: everything it must know before
// the panel database is open comes from TERVANE_* environment variables, read once at start.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/network.h"
#include "config/public_suffix.h"

namespace korvel::config {

// One per process, built by Load at start and only read afterwards.
struct Config {
  std::string Host = "127.0.0.1";
  // Kept exactly as read (no range check): a value outside 0-65535 must reach the listener,
  // which refuses it, rather than wrap round to some other port.
  std::int64_t Port = 1999;
  std::string TLSCert;
  std::string TLSKey;
  bool InsecureHTTP = false;
  std::string DBPath = "./data/tervane.db";
  std::string FrontendURL;
  std::string NginxConfigDir = "/etc/nginx/conf.d";
  std::string HomeDirBase = "/home";
  std::vector<Network> AllowCIDRs;
  std::vector<std::string> TrustedProxies;
  // Request-body limit of the file manager, in MiB.
  std::int64_t MaxUploadMB = 512;
  // Default of the administrator two-factor policy while the panel setting is absent.
  bool RequireAdmin2FA = true;
  // Time limit of each git action, deploy-key generation and git terminal command, in seconds.
  std::int64_t GitTimeoutSeconds = 600;
  // The public suffix list's file, and the rules start-up read from it (null: none read, so
  // no name is refused as a public suffix).
  std::string PublicSuffixFile = std::string(kPublicSuffixFile);
  std::shared_ptr<const PublicSuffixList> PublicSuffixes;

  // Whether the panel serves TLS itself (Load guarantees TLSKey is set along with TLSCert).
  bool TLS() const { return !TLSCert.empty(); }
};

// Gives the value of an environment variable, empty when unset. Load takes one so that tests
// can run it without touching the process environment.
using EnvReader = std::function<std::string(std::string_view name)>;

// The process environment.
std::string processEnv(std::string_view name);

// Reads the configuration. Fails only when the TLS pair is half set, when plain HTTP would be
// served on a non-loopback host without TERVANE_INSECURE_HTTP=1, or when an allow-list item is
// not a network. Notes for the operator (obsolete variables) go to `notes`.
Result<Config> Load(const EnvReader& env, std::ostream& notes);
// The same on the process environment, notes on standard error.
Result<Config> Load();

// The variable's value, or `fallback` when it is empty or unset.
std::string getEnv(const EnvReader& env, std::string_view name, std::string_view fallback);
std::string getEnv(std::string_view name, std::string_view fallback);

// The variable as a decimal integer with an optional sign, or `fallback` when it is empty or is
// not such an integer (blanks around it included). Never fails.
std::int64_t getEnvInt(const EnvReader& env, std::string_view name, std::int64_t fallback);
std::int64_t getEnvInt(std::string_view name, std::int64_t fallback);

// Comma-separated items, each trimmed of white space, empty items dropped.
std::vector<std::string> splitList(std::string_view text);

// True for the exact text "localhost" and for loopback IP literals (127.0.0.0/8, ::1 and the
// IPv4-mapped form of an IPv4 loopback address). Host names, other letter cases and bracketed
// addresses give false.
bool isLoopback(std::string_view host);

// The data directory that belongs to a database path: the folder part of its absolute, cleaned
// form; nothing when the absolute form cannot be computed (no working directory).
std::optional<std::string> dataDirFor(std::string_view dbPath);

// Fixes the process-wide folders (config/paths.h) from the configuration: dataDir from DBPath
// (left at "./data" when it cannot be computed) and homeBase from HomeDirBase. Start-up calls it
// right after Load, before any other thread exists.
void applyDataDirSettings(const Config& cfg);

// Creates the data directory with its parents (mode 0700) and then sets it to 0700. Errors are
// ignored: a folder that is missing shows up as the failure of whatever writes into it.
void SecureDataDir();

// The data directory's scratch folder ("<dataDir>/tmp"), created with its parents and set to
// 0700, errors ignored.
std::string PrivateTmpDir();

}  // namespace korvel::config
