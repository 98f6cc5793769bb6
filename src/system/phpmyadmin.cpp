// phpMyAdmin sign-on. A sign-on file carries a MariaDB password for at most two minutes; it is
// created exclusively with mode 0600, handed to the phpMyAdmin pool's user alone, and deleted by
// the sign-on script at its first use. The folder that holds the files lets that user open a
// file whose name it knows, never list the folder.
#include "system/phpmyadmin.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <ctime>
#include <mutex>
#include <optional>

#include "common/fd_io.h"
#include "common/log.h"
#include "config/paths.h"
#include "database/database_store.h"
#include "system/files.h"
#include "system/host_form.h"
#include "system/mariadb.h"
#include "system/nginx.h"
#include "system/phpfpm.h"
#include "system/process.h"
#include "system/safety.h"

namespace korvel::system {
namespace {

constexpr std::string_view kPMANotInstalled = "phpMyAdmin is not installed on this server (Debian package phpmyadmin)";

std::mutex& pmaSettingsMutex() {
  static std::mutex m;
  return m;
}
PMASettings& pmaSettingsStore() {
  static PMASettings s;
  return s;
}

std::int64_t pmaUnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The pool user's ids, when that user exists.
struct PMAPoolIds {
  uid_t uid;
  gid_t gid;
};
std::optional<PMAPoolIds> pmaPoolIds(const std::string& name) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return PMAPoolIds{found->pw_uid, found->pw_gid};
}

// Opens the sign-on folder, creating it when missing, and fixes its owner and mode: root (or the
// panel's own user in the development form), mode 0700, or 0730 with the pool user's group on a
// host where that user exists. A link or a folder someone else owns is refused.
Result<FileDescriptor> pmaOpenSignonDir() {
  const std::string dir = pmaSignonDir();
  if (devMode()) TRY_VOID(makeDirectories(config::dataDir(), 0700));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return failErrno("create", dir);
  }
  FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return failErrno("open", dir);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return internal(fmt::format("{} is not a folder of the panel's own", dir));
  }
  mode_t mode = 0700;
  if (!devMode()) {
    if (auto pool = pmaPoolIds(pmaSettings().poolUser)) {
      if (::fchown(fd.get(), ::geteuid(), pool->gid) != 0) {
        return failErrno("chown", dir);
      }
      mode = 0730;
    }
  }
  if ((info.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) {
    return failErrno("chmod", dir);
  }
  return fd;
}

Result<std::string> pmaNewToken() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return internal("the random source failed");
  }
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string token;
  token.reserve(64);
  for (const unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 0x0f];
  }
  return token;
}

// Drops one temporary user and then its row; a row whose user is still there stays.
Result<void> pmaDropSignOn(database::PMASessionStore& store, const database::SignOnRow& row) {
  if (row.DBUser.starts_with("PMA_") && ValidDBUser(row.DBUser)) {
    if (auto dropped = DropDBUser(row.DBUser); !dropped) return dropped;
  }
  return store.Delete(row.ID);
}

// Paths built into configuration text: no quote, blank, semicolon, brace or control character.
bool pmaPlainPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u == 0x7f || c == '"' || c == '\'' || c == ';' || c == '{' || c == '}' || c == '\\' || c == '$' ||
        c == '#') {
      return false;
    }
  }
  return true;
}

Result<void> pmaRun(std::vector<std::string> argv, std::string_view what) {
  Command c;
  c.program = argv.front();
  c.args.assign(argv.begin() + 1, argv.end());
  c.timeout = std::chrono::seconds(60);
  ProcessResult r = runProcess(c);
  if (r.ok()) return {};
  return internal(fmt::format("{}: {}", what, r.output.empty() ? r.errorMessage() : r.output));
}

std::string pmaConfigText(const PMASettings& s) {
  return fmt::format(
      "<?php\n"
      "// Written by Korvel: phpMyAdmin signs users in through the panel's one-shot sign-on.\n"
      "$cfg['Servers'][1]['auth_type'] = 'signon';\n"
      "$cfg['Servers'][1]['host'] = 'localhost';\n"
      "$cfg['Servers'][1]['SignonSession'] = {};\n"
      "$cfg['Servers'][1]['SignonURL'] = '/sso.php';\n"
      "$cfg['TempDir'] = {};\n",
      PHPSingleQuoted(kPMASignonSession), PHPSingleQuoted(s.stateDir + "/tmp"));
}

std::string pmaPoolText(const PMASettings& s, std::string_view socket, std::string_view webUser) {
  return fmt::format(
      "; Written by Korvel: phpMyAdmin's own pool.\n"
      "[korvel-phpmyadmin]\n"
      "user = {0}\n"
      "group = {0}\n"
      "listen = {1}\n"
      "listen.owner = {2}\n"
      "listen.group = {2}\n"
      "listen.mode = 0660\n"
      "pm = ondemand\n"
      "pm.max_children = 5\n"
      "pm.process_idle_timeout = 60s\n"
      "php_admin_value[session.save_path] = {3}/sessions\n"
      "php_admin_value[upload_tmp_dir] = {3}/tmp\n"
      "php_admin_flag[session.use_strict_mode] = on\n"
      "php_admin_flag[session.cookie_httponly] = on\n",
      s.poolUser, socket, webUser, s.stateDir);
}

// What the panel writes for the phpMyAdmin site, rendered for the host as it is now.
struct PMASiteFiles {
  std::string script;  // sso.php
  std::string config;  // phpMyAdmin's sign-on configuration
  std::string poolFile;
  std::string pool;
  std::string socket;
  std::string site;  // the nginx site
};

std::mutex& pmaSetupMutex() {
  static std::mutex m;
  return m;
}

bool pmaInstalled(const PMASettings& s) {
  return pmaPlainPath(s.phpMyAdminRoot) && ::access((s.phpMyAdminRoot + "/index.php").c_str(), R_OK) == 0;
}

constexpr std::string_view kPMAPoolFile = "korvel-phpmyadmin.conf";

Result<PMASiteFiles> pmaSiteFiles(const PMASettings& s, std::string_view certFile, std::string_view keyFile) {
  // The host's own PHP, in whichever layout start-up found (Debian's /run/php, or /run/php-fpm).
  const FpmLayout layout = TRY(fpmFor("default"));
  PMASiteFiles files;
  files.socket = fmt::format("{}/{}korvel-phpmyadmin.sock", layout.socketDir, layout.socketPrefix);
  files.poolFile = fmt::format("{}/{}", layout.poolDir, kPMAPoolFile);
  files.script = pmaSignonScript(pmaSignonDir());
  files.config = pmaConfigText(s);
  files.pool = pmaPoolText(s, files.socket, pmaPoolIds("nginx") ? "nginx" : "www-data");
  files.site = TRY(renderPMANginxSite(s, files.socket, certFile, keyFile));
  return files;
}

bool pmaFileHolds(const std::string& path, const std::string& text) {
  const Result<std::optional<std::string>> current = readServiceFile(path);
  if (!current) return false;
  const std::optional<std::string>& held = *current;
  return held.has_value() && *held == text;
}

// Whether everything the set-up makes is in place with the text it would write now.
bool pmaSiteCurrent(const PMASettings& s, const PMASiteFiles& files) {
  return pmaPoolIds(s.poolUser) && pmaFileHolds(s.scriptDir + "/sso.php", files.script) &&
         pmaFileHolds(s.phpMyAdminConfDir + "/korvel-signon.php", files.config) &&
         pmaFileHolds(files.poolFile, files.pool) && pmaFileHolds(s.nginxConf, files.site);
}

// The whole set-up; the caller holds pmaSetupMutex and has seen phpMyAdmin installed.
Result<void> pmaSetUp(const PMASettings& s, const PMASiteFiles& files) {
  if (!pmaPoolIds(s.poolUser)) {
    TRY_VOID(pmaRun({"useradd", "--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                     "/usr/sbin/nologin", s.poolUser},
                    "create the phpMyAdmin pool user"));
  }
  const auto pool = pmaPoolIds(s.poolUser);
  if (!pool) return internal("the phpMyAdmin pool user does not exist");

  // Sessions and scratch files of phpMyAdmin, the pool user's alone.
  TRY_VOID(makeDirectories(s.stateDir, 0750));
  for (const std::string& dir : {s.stateDir, s.stateDir + "/sessions", s.stateDir + "/tmp"}) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return failErrno("create", dir);
    }
    FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0 || ::fchown(fd.get(), pool->uid, pool->gid) != 0 || ::fchmod(fd.get(), 0700) != 0) {
      return failErrno("prepare", dir);
    }
  }
  TRY(pmaOpenSignonDir());

  TRY_VOID(makeDirectories(s.scriptDir, 0755));
  TRY_VOID(writeFileAtomic(s.scriptDir + "/sso.php", files.script, 0644));
  TRY_VOID(makeDirectories(s.phpMyAdminConfDir, 0755));
  TRY_VOID(writeFileAtomic(s.phpMyAdminConfDir + "/korvel-signon.php", files.config, 0644));
  // Checked by php-fpm, reloaded through the host's service manager, and listening before the
  // site that sends requests to it is switched on.
  // A file that already says the same is left alone: no reload of the host's PHP or web server.
  if (!pmaFileHolds(files.poolFile, files.pool)) {
    TRY_VOID(WritePanelPHPPool("default", kPMAPoolFile, files.pool, files.socket));
  }
  if (pmaFileHolds(s.nginxConf, files.site)) return {};
  return changeServiceFile(
      s.nginxConf, files.site, 0644, [] { return Result<void>(); }, [] { return ReloadNginx(); });
}

// The last failed set-up of the sign-on path. Sign-ons are open to every client: without a
// pause between attempts, a set-up that keeps failing would reload the host's PHP-FPM and nginx
// at the pace of their requests.
struct PMASetupFailure {
  std::chrono::steady_clock::time_point at;
  Error error;
};
constexpr std::chrono::seconds kPMASetupRetryPause{60};
std::optional<PMASetupFailure>& pmaLastSetupFailure() {
  static std::optional<PMASetupFailure> failure;
  return failure;
}

}  // namespace

void setPMASettings(PMASettings settings) {
  const std::lock_guard lock(pmaSettingsMutex());
  pmaSettingsStore() = std::move(settings);
}

PMASettings pmaSettings() {
  const std::lock_guard lock(pmaSettingsMutex());
  return pmaSettingsStore();
}

std::string pmaSignonDir() {
  if (devMode()) return config::dataDir() + "/pma-signon";
  return pmaSettings().signonDir;
}

bool pmaConfUsesTLS(const std::string& path) {
  auto text = readServiceFile(path);
  if (!text) return false;
  return text->value_or(std::string()).find("ssl_certificate") != std::string::npos;
}

// The development form keeps site files under ./data/nginx, so the host's own phpMyAdmin site
// says nothing about it.
bool PMAUsesTLS() {
  return pmaConfUsesTLS(devMode() ? std::string("data/nginx/phpmyadmin.conf") : pmaSettings().nginxConf);
}

namespace {

// Upper-case letters after the prefix: account names are lower-case, so no account can own or
// adopt such a user, and the clean-up knows its own users by the prefix.
Result<TempDBUser> pmaNewTempUserName() {
  std::string suffix = TRY(RandomPassword(16));
  for (char& c : suffix) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return TempDBUser{"PMA_" + suffix, TRY(RandomPassword(32))};
}

// The databases a whole-server sign-on may open: every one the server holds now except its own
// schemas. A name the client printed escaped (it holds a backslash) cannot be read back exactly
// and is left out rather than granted under a name that may not be its own.
std::vector<std::string> pmaServerDatabases(const std::vector<std::string>& listed) {
  std::vector<std::string> out;
  for (const std::string& name : listed) {
    if (name.empty() || name.size() > 64 || isSystemSchema(name) || name.find('\\') != std::string::npos) continue;
    out.push_back(name);
  }
  return out;
}

}  // namespace

Result<TempDBUser> CreateTempDBUser(std::string_view account, std::chrono::seconds /*lifetime*/) {
  TempDBUser user = TRY(pmaNewTempUserName());
  TRY_VOID(EnsureDBUser(user.name, user.password, account));
  return user;
}

Result<TempDBUser> CreateServerTempDBUser(std::chrono::seconds /*lifetime*/) {
  const std::vector<std::string> databases = pmaServerDatabases(TRY(ListAllDatabases()));
  TempDBUser user = TRY(pmaNewTempUserName());
  if (auto made = CreateDBUserOnDatabases(user.name, user.password, databases); !made) {
    // The batch may have stopped halfway; a user without its row would never be dropped.
    (void)DropDBUser(user.name);
    return std::unexpected(made.error());
  }
  return user;
}

Result<std::string> CreatePMASignon(std::string_view user, std::string_view password) {
  std::string token = TRY(pmaNewToken());
  nlohmann::ordered_json content{
      {"db_pass", password}, {"db_user", user}, {"expires_at", pmaUnixNow() + kPMASignonLifetime.count()}};
  const std::string text = content.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  FileDescriptor dir = TRY(pmaOpenSignonDir());
  const std::string name = token + ".json";
  FileDescriptor file(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return failErrno("create sign-on file");
  auto dropFile = [&](const std::string& why) -> Result<std::string> {
    file.reset();
    (void)::unlinkat(dir.get(), name.c_str(), 0);
    return internal(why);
  };
  if (auto written = writeAll(file.get(), text); !written) {
    return dropFile("write sign-on file: " + written.error().message());
  }
  // Only the phpMyAdmin pool's user (besides root) may read it: it deletes the file at first use.
  if (!devMode()) {
    if (auto pool = pmaPoolIds(pmaSettings().poolUser)) {
      if (::fchown(file.get(), pool->uid, pool->gid) != 0) {
        return dropFile(fmt::format("hand over sign-on file: {}", errnoText(errno)));
      }
    }
  }
  return token;
}

void CleanupPMASignonFiles() {
  const std::string dir = pmaSignonDir();
  FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return;
  const int listFd = ::dup(fd.get());
  if (listFd < 0) return;
  DIR* listing = ::fdopendir(listFd);
  if (listing == nullptr) {
    ::close(listFd);
    return;
  }
  const std::int64_t cutoff = pmaUnixNow() - kPMASignonLifetime.count();
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(fd.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (info.st_mtim.tv_sec < cutoff) stale.emplace_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : stale) {
    struct stat info {};
    if (::fstatat(fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    (void)::unlinkat(fd.get(), name.c_str(), S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0);
  }
}

void CleanupPhpMyAdminUsers(database::DB& db) {
  database::PMASessionStore store(db);
  auto expired = store.ExpiredBefore(pmaUnixNow());
  if (!expired) return;
  for (const database::SignOnRow& row : *expired) {
    if (auto dropped = pmaDropSignOn(store, row); !dropped) {
      log::printf("Warning: phpMyAdmin user {} not dropped: {}", row.DBUser, dropped.error().message());
    }
  }
  CleanupPMASignonFiles();
}

Result<void> TrimAccountPMAUsers(database::DB& db, std::string_view accountID) {
  database::PMASessionStore store(db);
  const std::vector<database::SignOnRow> rows = TRY(store.OfAccount(accountID));
  for (std::size_t i = 0; i + kPMAUsersPerAccount <= rows.size(); ++i) {
    TRY_VOID(pmaDropSignOn(store, rows[i]));
  }
  return {};
}

std::vector<std::string> DropAccountPMAUsers(database::DB& db, std::string_view accountID) {
  std::vector<std::string> failures;
  database::PMASessionStore store(db);
  auto rows = store.OfAccount(accountID);
  if (!rows) return {"read phpMyAdmin sign-ons: " + rows.error().message()};
  for (const database::SignOnRow& row : *rows) {
    if (auto dropped = pmaDropSignOn(store, row); !dropped) {
      failures.push_back(fmt::format("drop phpMyAdmin user {}: {}", row.DBUser, dropped.error().message()));
    }
  }
  return failures;
}

std::string pmaSignonScript(std::string_view signonDir) {
  return fmt::format(R"php(<?php
// Written by Korvel: opens phpMyAdmin with the credentials of a one-shot sign-on file.
declare(strict_types=1);

function korvel_refuse(): never
{{
    http_response_code(403);
    header('Content-Type: text/plain; charset=utf-8');
    header('Cache-Control: no-store');
    echo "This sign-on link is invalid or has expired. Open phpMyAdmin from the panel again.\n";
    exit;
}}

$token = $_GET['token'] ?? '';
if (!is_string($token) || preg_match('/\A[0-9a-f]{{64}}\z/', $token) !== 1) {{
    korvel_refuse();
}}
$path = {0} . '/' . $token . '.json';
if (is_link($path) || !is_file($path)) {{
    korvel_refuse();
}}
$text = @file_get_contents($path, false, null, 0, 4096);
// One use only: of two requests with the same token, only the one that removes the file goes on.
if (!@unlink($path) || !is_string($text)) {{
    korvel_refuse();
}}
$data = json_decode($text, true);
if (!is_array($data) || !is_string($data['db_user'] ?? null) || !is_string($data['db_pass'] ?? null)
    || !is_int($data['expires_at'] ?? null) || time() > $data['expires_at']) {{
    korvel_refuse();
}}

session_name({1});
session_set_cookie_params(['path' => '/', 'httponly' => true, 'samesite' => 'Lax',
    'secure' => !empty($_SERVER['HTTPS']) && $_SERVER['HTTPS'] !== 'off']);
session_start();
session_regenerate_id(true);
$_SESSION['PMA_single_signon_user'] = $data['db_user'];
$_SESSION['PMA_single_signon_password'] = $data['db_pass'];
$_SESSION['PMA_single_signon_host'] = 'localhost';
session_write_close();
header('Cache-Control: no-store');
header('Location: index.php');
)php",
                     PHPSingleQuoted(signonDir), PHPSingleQuoted(kPMASignonSession));
}

Result<std::string> renderPMANginxSite(const PMASettings& s, std::string_view socket, std::string_view certFile,
                                       std::string_view keyFile) {
  const bool tls = !certFile.empty() && !keyFile.empty();
  for (const std::string_view path : {std::string_view(s.phpMyAdminRoot), std::string_view(s.scriptDir), socket}) {
    if (!pmaPlainPath(path)) return badInput(fmt::format("unsupported path for the phpMyAdmin site: {}", path));
  }
  if (tls && (!pmaPlainPath(certFile) || !pmaPlainPath(keyFile))) {
    return badInput("unsupported certificate path for the phpMyAdmin site");
  }
  std::string text = fmt::format(
      "# Written by Korvel: phpMyAdmin with the panel's sign-on.\n"
      "server {{\n"
      "    listen {0}{1};\n"
      "    listen [::]:{0}{1};\n"
      "    server_name _;\n",
      kPMAPort, tls ? " ssl" : "");
  if (tls) {
    text += fmt::format(
        "    ssl_certificate {};\n"
        "    ssl_certificate_key {};\n"
        "    ssl_protocols TLSv1.2 TLSv1.3;\n",
        certFile, keyFile);
  }
  text += fmt::format(
      "    root {0};\n"
      "    index index.php;\n"
      "    client_max_body_size 256m;\n"
      "    add_header X-Content-Type-Options nosniff always;\n"
      "    add_header Referrer-Policy no-referrer always;\n"
      "    location ~ ^/(setup|libraries|templates|sql|vendor|config|tmp)(/|$) {{ deny all; }}\n"
      "    location ~ /\\. {{ deny all; }}\n"
      "    location = /sso.php {{\n"
      "        include fastcgi_params;\n"
      "        fastcgi_param SCRIPT_FILENAME {1}/sso.php;\n"
      "        fastcgi_pass unix:{2};\n"
      "    }}\n"
      "    location ~ \\.php$ {{\n"
      "        try_files $uri =404;\n"
      "        include fastcgi_params;\n"
      "        fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;\n"
      "        fastcgi_pass unix:{2};\n"
      "    }}\n"
      "}}\n",
      s.phpMyAdminRoot, s.scriptDir, socket);
  return text;
}

Result<void> SetupPhpMyAdmin(std::string_view certFile, std::string_view keyFile) {
  const PMASettings s = pmaSettings();
  if (devMode()) {
    log::stdoutLine(fmt::format("[MOCK] Setting up phpMyAdmin on port {} (TLS: {})", kPMAPort,
                                !certFile.empty() && !keyFile.empty()));
    return {};
  }
  if (!pmaInstalled(s)) {
    log::printf("Warning: phpMyAdmin is not installed (Debian package phpmyadmin); its sign-on site was not set up");
    return {};
  }
  const std::lock_guard lock(pmaSetupMutex());
  return pmaSetUp(s, TRY(pmaSiteFiles(s, certFile, keyFile)));
}

Result<void> EnsurePhpMyAdmin(std::string_view certFile, std::string_view keyFile) {
  if (devMode()) return {};
  const PMASettings s = pmaSettings();
  if (!pmaInstalled(s)) return internal(std::string(kPMANotInstalled));
  const std::lock_guard lock(pmaSetupMutex());
  const PMASiteFiles files = TRY(pmaSiteFiles(s, certFile, keyFile));
  if (pmaSiteCurrent(s, files)) return {};
  std::optional<PMASetupFailure>& failed = pmaLastSetupFailure();
  const auto now = std::chrono::steady_clock::now();
  if (failed && now - failed->at < kPMASetupRetryPause) return std::unexpected(failed->error);
  log::printf("phpMyAdmin: its sign-on site is missing or out of date; setting it up");
  Result<void> done = pmaSetUp(s, files);
  if (done) {
    failed.reset();
  } else {
    log::printf("Warning: setting up phpMyAdmin failed: {}", done.error().message());
    failed = PMASetupFailure{now, done.error()};
  }
  return done;
}

}  // namespace korvel::system
