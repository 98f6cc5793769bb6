/*
 * Builds the process configuration from environment variables and sets up the folders that follow
 * from it. Load takes each value through the reader it is given, fills in defaults, then checks
 * the TLS pair, the plain HTTP rule and the allow list, stopping at the first error.
 * applyDataDirSettings has to run before SecureDataDir and PrivateTmpDir, because both work on
 * whatever data directory is set at that moment.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "config/paths.h"

namespace korvel::config {
namespace {

constexpr std::int64_t kDefaultPort = 1999;
constexpr std::int64_t kDefaultMaxUploadMB = 512;

// Decimal integer with an optional sign and nothing else around it.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // One sign at most has been removed, so a digit must follow: "", "-" and "+-5" all end here.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  // Parsed as unsigned so that the most negative value still fits before the sign is applied.
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // The end check refuses trailing characters, as in "8080x" or "80 "; ec reports a number too
  // large for 64 bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // The magnitude of INT64_MIN is kMax + 1, which does not fit in int64_t, so that value is
    // returned as a constant instead of being negated.
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Creates every missing folder of `dir` with mode 0700 (less the umask); errors are left to the
// caller's later use of the folder.
void makeDirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // The root needs no creating, and a trailing slash yields an empty element. For "/a/b" the
    // folders are made parent first: /a, then /a/b.
    if (part.empty() || part == partial.root_path()) continue;
    ::mkdir(partial.c_str(), 0700);
  }
}

}  // namespace

std::string processEnv(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise.
  const std::string key(name);
  const char* value = std::getenv(key.c_str());  // NOLINT(concurrency-mt-unsafe): read before threads start
  return value != nullptr ? std::string(value) : std::string();
}

std::string getEnv(const EnvReader& env, std::string_view name, std::string_view fallback) {
  std::string value = env(name);
  return value.empty() ? std::string(fallback) : value;
}

std::string getEnv(std::string_view name, std::string_view fallback) { return getEnv(processEnv, name, fallback); }

std::int64_t getEnvInt(const EnvReader& env, std::string_view name, std::int64_t fallback) {
  const std::string value = env(name);
  if (value.empty()) return fallback;
  return parseDecimal(value).value_or(fallback);
}

std::int64_t getEnvInt(std::string_view name, std::int64_t fallback) { return getEnvInt(processEnv, name, fallback); }

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> items;
  while (true) {
    const auto comma = text.find(',');
    // With no comma left, substr takes the whole rest, so the last item is trimmed and tested like
    // the others before the loop ends.
    const std::string_view item = trimSpace(text.substr(0, comma));
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return items;
}

bool isLoopback(std::string_view host) {
  if (host == "localhost") return true;
  auto address = parseIP(host);
  if (!address) return false;
  // Built on the first call and kept. The literal is a valid network, so the result is
  // dereferenced without a check.
  static const Network v4Loopback = *Network::parse("127.0.0.0/8");
  if (v4Loopback.contains(*address)) return true;  // also covers ::ffff:127.x.x.x
  IPAddress v6Loopback;
  v6Loopback.v6 = true;
  // The bytes start as zeros, so setting the last one gives ::1.
  v6Loopback.bytes[15] = 1;
  return *address == v6Loopback;
}

Result<Config> Load(const EnvReader& env, std::ostream& notes) {
  Config cfg;
  cfg.Host = getEnv(env, "TERVANE_HOST", cfg.Host);
  cfg.Port = getEnvInt(env, "TERVANE_PORT", kDefaultPort);
  cfg.TLSCert = env("TERVANE_TLS_CERT");
  cfg.TLSKey = env("TERVANE_TLS_KEY");
  // Just the exact text "1" turns this on, and just "0" turns RequireAdmin2FA off below; a
  // mistyped value leaves the stricter setting in both cases.
  cfg.InsecureHTTP = env("TERVANE_INSECURE_HTTP") == "1";
  cfg.DBPath = getEnv(env, "TERVANE_DB_PATH", cfg.DBPath);
  cfg.FrontendURL = env("TERVANE_FRONTEND_URL");
  cfg.NginxConfigDir = getEnv(env, "TERVANE_NGINX_DIR", cfg.NginxConfigDir);
  cfg.HomeDirBase = getEnv(env, "TERVANE_HOME_DIR", cfg.HomeDirBase);
  cfg.MaxUploadMB = getEnvInt(env, "TERVANE_MAX_UPLOAD_MB", kDefaultMaxUploadMB);
  cfg.RequireAdmin2FA = env("TERVANE_REQUIRE_ADMIN_2FA") != "0";
  cfg.GitTimeoutSeconds = getEnvInt(env, "TERVANE_GIT_TIMEOUT_SECONDS", cfg.GitTimeoutSeconds);
  cfg.PublicSuffixFile = getEnv(env, "TERVANE_PUBLIC_SUFFIX_FILE", cfg.PublicSuffixFile);

  // True when exactly one of the two is set. Past this point an empty TLSCert means that TLS is
  // off, which the next check relies on.
  if (cfg.TLSCert.empty() != cfg.TLSKey.empty()) {
    return badInput("set both TERVANE_TLS_CERT and TERVANE_TLS_KEY, or neither");
  }
  if (cfg.TLSCert.empty() && !cfg.InsecureHTTP && !isLoopback(cfg.Host)) {
    return badInput("refusing to serve plain HTTP on " + cfg.Host +
                    ": configure TERVANE_TLS_CERT/KEY, bind TERVANE_HOST=127.0.0.1 behind a TLS proxy, or set "
                    "TERVANE_INSECURE_HTTP=1 for local development");
  }
  if (!env("TERVANE_JWT_SECRET").empty()) {
    notes << "note: TERVANE_JWT_SECRET is no longer used (sessions are server-side)\n" << std::flush;
  }

  for (std::string item : splitList(env("TERVANE_ALLOW_CIDRS"))) {
    if (item.find('/') == std::string::npos) item += item.find(':') == std::string::npos ? "/32" : "/128";
    auto network = Network::parse(item);
    if (!network) return std::unexpected(Error::wrap("TERVANE_ALLOW_CIDRS", network.error()));
    cfg.AllowCIDRs.push_back(*network);
  }
  cfg.TrustedProxies = splitList(env("TERVANE_TRUSTED_PROXIES"));
  // Zero and negative numbers are valid integers, so getEnvInt returns them and the default has to
  // be put back here.
  if (cfg.MaxUploadMB <= 0) cfg.MaxUploadMB = kDefaultMaxUploadMB;
  // A git run without a limit could hold a worker for ever.
  if (cfg.GitTimeoutSeconds <= 0) cfg.GitTimeoutSeconds = Config{}.GitTimeoutSeconds;
  return cfg;
}

Result<Config> Load() { return Load(processEnv, std::cerr); }

std::optional<std::string> dataDirFor(std::string_view dbPath) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(dbPath), ec);
  if (ec) return std::nullopt;
  // Works on the text alone, so the file need not exist and symbolic links are not resolved. With
  // /srv as working directory, "./data/tervane.db" becomes /srv/data/tervane.db, and the result is
  // /srv/data.
  absolute = absolute.lexically_normal();
  // "db/" names the folder db itself: drop the empty last element that lexically_normal keeps.
  std::string text = absolute.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return std::filesystem::path(text).parent_path().string();
}

void applyDataDirSettings(const Config& cfg) {
  if (auto dir = dataDirFor(cfg.DBPath)) setDataDir(*dir);
  setHomeBase(cfg.HomeDirBase);
}

void SecureDataDir() {
  // mkdir does not change a folder that already exists, so the chmod after it is what brings an
  // older directory to 0700.
  makeDirs(dataDir());
  ::chmod(dataDir().c_str(), 0700);
}

std::string PrivateTmpDir() {
  std::string dir = (std::filesystem::path(dataDir()) / "tmp").string();
  // This also creates a missing data directory, as a parent of tmp, but the chmod below touches
  // tmp alone.
  makeDirs(dir);
  ::chmod(dir.c_str(), 0700);
  return dir;
}

}  // namespace korvel::config
