/*
 * Turns a domain, a document root and a PHP version into an nginx server configuration and makes
 * it live. WriteNginxConfig renders the text, prepares the log folder and hands over to
 * ApplyVhost, which replaces the site's file, has nginx test the whole configuration and then
 * signals a reload. Suspension text can go through the same ApplyVhost, and removal follows the
 * same test and reload steps. Settings are copied out of one shared holder, while a single mutex
 * keeps configuration changes and reloads apart. The development form works in a local folder and
 * does not run nginx.
 */
#include "system/nginx.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <utility>

#include "common/log.h"
#include "config/paths.h"
#include "system/host_form.h"
#include "system/nginx_reload.h"
#include "system/phpfpm.h"
#include "system/process.h"
#include "system/safety.h"
#include "system/service_settings.h"
#include "system/ssl.h"
#include "system/user_runner.h"

namespace korvel::system {
namespace {

// Registrable names under these suffixes have three labels and still get their "www." twin.
constexpr std::array<std::string_view, 40> kTwoLevelSuffixes = {
    "co.uk",  "org.uk",  "me.uk",  "ltd.uk", "plc.uk", "ac.uk",  "gov.uk", "co.in",  "net.in", "org.in",
    "gen.in", "firm.in", "ind.in", "nic.in", "com.au", "net.au", "org.au", "edu.au", "gov.au", "co.nz",
    "net.nz", "org.nz",  "co.za",  "com.br", "com.mx", "com.sg", "edu.sg", "gov.sg", "com.ph", "com.my",
    "com.tw", "com.hk",  "co.jp",  "ne.jp",  "or.jp",  "com.tr", "co.kr",  "com.ar", "com.co", "com.ua"};

// Relative, so it resolves against the working directory of the process.
constexpr std::string_view kDevNginxDir = "data/nginx";
constexpr mode_t kVhostMode = 0644;
constexpr mode_t kSiteLogDirMode = 0750;

// Held in a function static, so it is built on first use and does not depend on the order in which
// other globals are initialised.
ServiceSettings<NginxSettings>& settingsHolder() {
  static ServiceSettings<NginxSettings> holder;
  return holder;
}

// One change of the nginx configuration at a time: a rollback must put back the text that was
// there before this change, not one that a concurrent change wrote meanwhile.
std::mutex& vhostMutex() {
  // Not recursive: the test and reload steps run while it is held, so they must not call
  // ApplyVhost, RemoveNginxConfig or ReloadNginx, which would deadlock.
  static std::mutex mu;
  return mu;
}

// Keeps empty parts: "a..b" gives "a", "" and "b", and an empty input gives one empty part, so the
// result is never empty. The parts are views into the argument, which must outlive them.
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// 63 is the DNS limit for one label. Upper case is refused, not folded, so callers must pass
// lower-case names; punycode such as "xn--abc" passes because hyphens are only barred at the ends.
bool validLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::string trimmed(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  std::size_t first = s.find_first_not_of(kBlank);
  // For blank input substr would be called with npos and throw; past this check at least one other
  // character exists, so the search from the end succeeds too.
  if (first == std::string_view::npos) return {};
  std::size_t last = s.find_last_not_of(kBlank);
  return std::string(s.substr(first, last - first + 1));
}

Error invalidDomain(std::string_view domain) {
  return Error(ErrorKind::BadInput, "invalid domain " + QuotedText(domain));
}

bool fileExists(const std::string& path) {
  struct stat info {};
  // stat follows links, so a link whose target is gone counts as missing, as does a path that
  // cannot be reached for any other reason.
  return ::stat(path.c_str(), &info) == 0;
}

// The output of a failed nginx run, which names the file and line it refused.
Error nginxFailure(const ProcessResult& r) {
  std::string text = trimmed(r.output);
  // A run that printed nothing would otherwise give an error with no text.
  if (text.empty()) text = r.errorMessage();
  return Error(ErrorKind::Internal, text);
}

Result<void> runNginxTool(std::vector<std::string> argv, const NginxSettings& s) {
  // front() and begin() + 1 below need at least one element.
  if (argv.empty()) return internal("no command configured");
  Command c;
  c.program = argv.front();
  c.args.assign(argv.begin() + 1, argv.end());
  c.timeout = s.timeout;
  ProcessResult r = runProcess(c);
  if (!r.ok()) return std::unexpected(nginxFailure(r));
  return {};
}

Result<void> testNginxConfig() {
  // One copy supplies the program, its arguments and the timeout, so a concurrent setNginxSettings
  // cannot mix old and new values within a run.
  NginxSettings s = nginxSettings();
  std::vector<std::string> argv{s.binary};
  argv.insert(argv.end(), s.args.begin(), s.args.end());
  // Added after the configured arguments, so a -c or -p among them also decides which
  // configuration is tested.
  argv.emplace_back("-t");
  return runNginxTool(std::move(argv), s);
}

// The account's own group, which may read its site logs; root's for a name without a user.
gid_t siteLogGroup(const std::string& username) {
  Result<Identity> id = accountIdentity(username);
  return id ? id->gid : 0;
}

}  // namespace

// --- Pure rules ---

bool ValidDomain(std::string_view name) {
  // 253 is the DNS limit for a written name, and 3 is the shortest with a dot, as in "a.b". What
  // passes holds only a-z, 0-9, hyphens and single inner dots, so it can stand in a file name and
  // in a server_name line without quoting.
  if (name.size() < 3 || name.size() > 253) return false;
  if (name.find('.') == std::string_view::npos) return false;
  if (name.front() == '.' || name.back() == '.' || name.find("..") != std::string_view::npos) return false;
  std::vector<std::string_view> labels = splitDots(name);
  return std::all_of(labels.begin(), labels.end(), validLabel);
}

// Counts labels: "example.com" has two and is no subdomain, "shop.example.com" has three and is
// one. "example.co.uk" also has three, but its last two form a listed suffix, so the answer is
// false; "shop.example.co.uk" has four and is true without a look at the list.
bool IsSubdomain(std::string_view name) {
  std::string lowered(name);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  std::string n = trimmed(lowered);
  // A fully qualified name may end in a dot; left in place, it would add an empty label and make
  // "example.com." count as three.
  if (!n.empty() && n.back() == '.') n.pop_back();
  std::vector<std::string_view> labels = splitDots(n);
  if (labels.size() <= 2) return false;
  if (labels.size() == 3) {
    std::string suffix = fmt::format("{}.{}", labels[1], labels[2]);
    if (std::find(kTwoLevelSuffixes.begin(), kTwoLevelSuffixes.end(), suffix) != kTwoLevelSuffixes.end()) {
      return false;
    }
  }
  return true;
}

std::string ServerNamesFor(std::string_view domain) {
  if (domain.starts_with("www.") || IsSubdomain(domain)) return std::string(domain);
  return fmt::format("{} www.{}", domain, domain);
}

Result<std::string> UsernameFromDocRoot(std::string_view documentRoot) {
  const std::string& base = config::homeBase();
  std::string cleanBase = CleanPath(base);
  std::string cleanRoot = CleanPath(documentRoot);
  // The closing slash keeps a sibling out: with base /home, "/home2/demo" does not start with
  // "/home/". A base of "/" already ends in one, and a second would match no cleaned path.
  std::string below = cleanBase == "/" ? cleanBase : cleanBase + "/";
  std::string rel;
  if (cleanRoot == cleanBase) {
    rel = ".";
  } else if (cleanRoot.starts_with(below)) {
    rel = cleanRoot.substr(below.size());
  }
  // Any relative path that begins with ".." counts as outside the homes, "..x" below the base too.
  if (rel.empty() || rel.starts_with("..")) {
    return badInput(fmt::format("document root {} is not under {}", documentRoot, base));
  }
  // With base /home, "/home/demo/site" leaves "demo/site" and gives "demo". Without a slash find
  // returns npos, and substr then takes the whole text.
  std::string username = rel.substr(0, rel.find('/'));
  TRY_VOID(CheckUsername(username));
  return username;
}

// The path is written unquoted into the root directive, so characters with a meaning there
// (blanks, semicolons, braces, quotes, $) must not occur. The list is of allowed characters, so
// anything not named, non-ASCII bytes included, is refused.
bool SafeDocumentRoot(std::string_view documentRoot) {
  if (documentRoot.empty()) return false;
  constexpr std::string_view kPunctuation = "/._-+@~,=";
  bool allowed = std::all_of(documentRoot.begin(), documentRoot.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kPunctuation.find(c) != std::string_view::npos;
  });
  if (!allowed) return false;
  std::size_t start = 0;
  while (start <= documentRoot.size()) {
    std::size_t slash = documentRoot.find('/', start);
    std::string_view element =
        documentRoot.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Only a whole element counts: "/home/demo/../x" is refused, "/home/demo/a..b" passes.
    if (element == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

std::optional<CertPaths> findCert(std::string_view domain, std::string_view username) {
  // Only names that could be a site: the name becomes a path below the store.
  if (!ValidDomain(domain)) return std::nullopt;
  const std::string store = nginxSettings().certStoreDir;
  for (const std::string& name : {std::string(domain), "www." + std::string(domain)}) {
    CertPaths paths{fmt::format("{}/{}/fullchain.pem", store, name), fmt::format("{}/{}/privkey.pem", store, name)};
    // Both files must be there, because nginx -t rejects a configuration that names a missing one.
    // Without a full pair RenderVhost falls back to plain HTTP.
    if (fileExists(paths.cert) && fileExists(paths.key) && SiteLineageIssued(name, username)) return paths;
  }
  return std::nullopt;
}

std::string SiteLogDir(std::string_view username) {
  std::string base = nginxSettings().siteLogBase;
  if (username.empty()) return base;
  return base + "/" + std::string(username);
}

// nginx's master opens the logs as root, so the folder needs no access for the web server.
Result<void> EnsureSiteLogDir(std::string_view documentRoot) {
  // A document root that yields no username is not an error here: only the shared base folder is
  // made, and RenderVhost then places the logs directly in it.
  const std::string username = UsernameFromDocRoot(documentRoot).value_or(std::string());
  const std::string base = SiteLogDir("");
  TRY_VOID(makeDirectories(base, 0755));
  if (username.empty()) return {};
  const std::string folder = SiteLogDir(username);
  const FileDescriptor baseFd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (baseFd.get() < 0) return failErrno("open", base);
  // Created closed to group and others until the steps below set the group. An existing folder is
  // accepted, so the call can be repeated and also corrects the owner and mode of an older folder.
  if (::mkdirat(baseFd.get(), username.c_str(), 0700) != 0 && errno != EEXIST) {
    return failErrno("mkdir", folder);
  }
  // O_NOFOLLOW makes a link under the account's name fail here instead of passing the ownership
  // change on to its target. The later steps use this descriptor, so they act on the very folder
  // that was opened.
  const FileDescriptor fd(::openat(baseFd.get(), username.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return failErrno("open", folder);
  // The group comes before the mode: opening the folder to its group first would let the previous
  // group in. Root stays the owner, so the account can read its logs but not add or remove files
  // there.
  if (::fchown(fd.get(), 0, siteLogGroup(username)) != 0) {
    return failErrno("chown", folder);
  }
  if (::fchmod(fd.get(), kSiteLogDirMode) != 0) return failErrno("chmod", folder);
  return {};
}

// Gives one server block without a certificate and two with one: a plain HTTP block that
// redirects, then the HTTPS site. It writes nothing to disk. Domain and document root are checked
// before they enter the text, because no line below quotes or escapes them.
Result<std::string> RenderVhost(std::string_view domain, std::string_view documentRoot, std::string_view phpVersion) {
  if (!ValidDomain(domain)) return std::unexpected(invalidDomain(domain));
  std::string username = UsernameFromDocRoot(documentRoot).value_or(std::string());
  if (!SafeDocumentRoot(documentRoot)) return badInput("document root contains unsupported characters");
  std::string socket = TRY(PHPSocketFor(username, phpVersion));
  std::string logDir = SiteLogDir(username);
  // The .log ending matters: SetupLogRotation picks up "*.log" in this same folder.
  std::string accessLog = fmt::format("{}/{}_access.log", logDir, domain);
  std::string errorLog = fmt::format("{}/{}_error.log", logDir, domain);
  std::string names = ServerNamesFor(domain);
  std::optional<CertPaths> cert = findCert(domain, username);
  NginxSettings s = nginxSettings();

  std::string t;
  auto line = [&t](std::string_view text) {
    t += text;
    t += '\n';
  };
  line("# Managed by Korvel. Regenerated on SSL issue, PHP change and rename.");
  if (cert) {
    line("server {");
    line(fmt::format("    listen {};", s.httpPort));
    line(fmt::format("    listen [::]:{};", s.httpPort));
    line(fmt::format("    server_name {};", names));
    line("");
    // Certificate checks arrive over plain HTTP, so this path is answered from the document root
    // instead of being redirected. The block shares nothing with the HTTPS one, hence its own root
    // and link rule.
    line("    location ^~ /.well-known/acme-challenge/ {");
    line(fmt::format("        root {};", documentRoot));
    line("        disable_symlinks if_not_owner;");
    line("        default_type \"text/plain\";");
    line("    }");
    line("");
    line("    location / {");
    line("        return 301 https://$host$request_uri;");
    line("    }");
    line("}");
  }
  line("");
  line("server {");
  if (cert) {
    line(fmt::format("    listen {} ssl;", s.httpsPort));
    line(fmt::format("    listen [::]:{} ssl;", s.httpsPort));
    line(fmt::format("    ssl_certificate {};", cert->cert));
    line(fmt::format("    ssl_certificate_key {};", cert->key));
    line("    ssl_protocols TLSv1.2 TLSv1.3;");
    line("    ssl_ciphers HIGH:!aNULL:!MD5;");
  } else {
    line(fmt::format("    listen {};", s.httpPort));
    line(fmt::format("    listen [::]:{};", s.httpPort));
  }
  line(fmt::format("    server_name {};", names));
  line("");
  line(fmt::format("    root {};", documentRoot));
  line("    index index.html index.htm index.php;");
  line("");
  // nginx's default limit is 1 MB, above which uploads get a 413.
  line("    client_max_body_size 1024M;");
  line("");
  // Checked from the file system's root: a document root that was swapped for a link to another
  // account's folder must be refused too.
  line("    # Do not follow symlinks that point at files owned by someone else.");
  line("    disable_symlinks if_not_owner;");
  line("");
  line(fmt::format("    access_log {};", accessLog));
  line(fmt::format("    error_log {};", errorLog));
  line("");
  line("    location / {");
  // "/blog/post?x=1" with no such file or folder becomes "/index.php?x=1", which is matched anew
  // and lands in the PHP location below.
  line("        try_files $uri $uri/ /index.php?$args;");
  line("    }");
  line("");
  line("    location ~ \\.php$ {");
  // Without this, "/upload.jpg/x.php" would reach PHP, which may, depending on its settings, run
  // the existing upload.jpg instead.
  line("        try_files $uri =404;");
  line("        fastcgi_split_path_info ^(.+\\.php)(/.+)$;");
  line(fmt::format("        fastcgi_pass unix:{};", socket));
  line("        fastcgi_index index.php;");
  line("        include fastcgi_params;");
  // The stock fastcgi_params does not set SCRIPT_FILENAME, and PHP-FPM needs it to find the
  // script.
  line("        fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;");
  line("        fastcgi_param PATH_INFO $fastcgi_path_info;");
  line("    }");
  line("");
  // The ^~ prefix stops the search through the regular expression locations, so neither the PHP
  // rule nor the blocks below apply to challenge files.
  line("    location ^~ /.well-known/acme-challenge/ {");
  line("        default_type \"text/plain\";");
  line("    }");
  line("");
  line("    # Block hidden files and directories (.git, .env, .svn, .htaccess, ...)");
  // Matches at any depth, "/.git/config" as well as "/a/.env". The return acts before nginx's
  // access check, so the visitor sees 404, not a 403 that would confirm the file.
  line("    location ~ /\\.(?!well-known) {");
  line("        deny all;");
  line("        access_log off;");
  line("        log_not_found off;");
  line("        return 404;");
  line("    }");
  line("");
  line("    # Block backups and dumps");
  // Case is ignored, so "/DUMP.SQL" matches too. "config.php.bak" does not end in .php, misses the
  // PHP location and would otherwise be sent as source text.
  line("    location ~* \\.(sql|bak|backup|old|orig|save|swp|swo|env|log)$ {");
  line("        deny all;");
  line("        access_log off;");
  line("        log_not_found off;");
  line("        return 404;");
  line("    }");
  line("}");
  return t;
}

std::string SuspendedVhost(std::string_view domain) {
  NginxSettings s = nginxSettings();
  std::string t = "# Suspended by Korvel\nserver {\n";
  t += fmt::format("    listen {};\n    listen [::]:{};\n", s.httpPort, s.httpPort);
  // With a certificate the block answers on HTTPS as well; otherwise those requests would fall to
  // whatever other server block listens on that port.
  if (std::optional<CertPaths> cert = findCert(domain)) {
    t += fmt::format("    listen {} ssl;\n    listen [::]:{} ssl;\n", s.httpsPort, s.httpsPort);
    t += fmt::format("    ssl_certificate {};\n    ssl_certificate_key {};\n", cert->cert, cert->key);
  }
  // The return stands at server level with no locations, so challenge paths get 503 too. In the
  // format string "}}" yields one closing brace.
  t += fmt::format("    server_name {};\n    return 503;\n}}\n", ServerNamesFor(domain));
  return t;
}

// --- Host operations ---

std::string vhostPath(std::string_view nginxDir, std::string_view domain) {
  // The domain is not checked here; ApplyVhost and RemoveNginxConfig run ValidDomain first, since
  // CleanPath would resolve a ".." inside it.
  std::string file = std::string(domain) + ".conf";
  if (devMode()) {
    // A folder that cannot be made shows up as the write's own error, with the path.
    (void)makeDirectories(std::string(kDevNginxDir), 0755);
    return CleanPath(std::string(kDevNginxDir) + "/" + file);
  }
  return CleanPath(std::string(nginxDir) + "/" + file);
}

Result<void> WriteNginxConfig(std::string_view domain, std::string_view documentRoot, std::string_view nginxDir,
                              std::string_view phpVersion) {
  std::string text = TRY(RenderVhost(domain, documentRoot, phpVersion));
  // Must come before ApplyVhost: nginx -t opens the log files that the configuration names and
  // fails when their folder is missing. Rendering comes first, so a refused domain or path leaves
  // no folder behind.
  if (!devMode()) TRY_VOID(EnsureSiteLogDir(documentRoot));
  return ApplyVhost(domain, text, nginxDir);
}

// How a change goes live without ever leaving a broken site serving: nginx reads its files only
// when it starts or reloads, so the new text may stand under the site's own name while nginx -t
// checks the whole configuration as the next reload would see it (a file under another name
// would be tested beside the old one, or not at all when the name does not end in .conf). When
// the test or the reload fails the previous text is renamed back before anything reloads, so
// the running server never sees the refused text and keeps serving the old site.
Result<void> ApplyVhost(std::string_view domain, std::string_view text, std::string_view nginxDir) {
  // Checked again because callers may bring text that did not come from RenderVhost.
  if (!ValidDomain(domain)) return std::unexpected(invalidDomain(domain));
  std::string path = vhostPath(nginxDir, domain);
  if (devMode()) {
    log::stdoutLine(fmt::format("[MOCK] Writing Nginx config to: {}", path));
    return writeFileAtomic(path, text, kVhostMode);
  }
  std::lock_guard lock(vhostMutex());
  return changeServiceFile(path, text, kVhostMode, testNginxConfig, signalNginxReload);
}

Result<void> RemoveNginxConfig(std::string_view domain, std::string_view nginxDir) {
  if (!ValidDomain(domain)) return std::unexpected(invalidDomain(domain));
  std::string path = vhostPath(nginxDir, domain);
  if (devMode()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return failErrno("remove", path);
    }
    return {};
  }
  std::lock_guard lock(vhostMutex());
  // No text means that the file is to go; the remaining configuration is still tested, since other
  // files may depend on what this one defined.
  return changeServiceFile(path, std::nullopt, kVhostMode, testNginxConfig, signalNginxReload);
}

bool VhostExists(std::string_view domain, std::string_view nginxDir) {
  struct stat info {};
  // lstat, so a link counts as present even when its target is gone.
  return ::lstat(vhostPath(nginxDir, domain).c_str(), &info) == 0;
}

Result<void> ReloadNginx() {
  if (devMode()) {
    log::stdoutLine("[MOCK] Reloading Nginx service");
    return {};
  }
  // The service's reload only signals nginx, which then keeps its old configuration when the
  // new one is broken: without the test first a refused configuration would be reported as
  // reloaded.
  std::lock_guard lock(vhostMutex());
  TRY_VOID(testNginxConfig());
  return signalNginxReload();
}

// Rewrites the whole file from the given list, so callers must pass every account: one left out
// loses its rotation.
Result<void> SetupLogRotation(const std::vector<std::string>& usernames) {
  if (devMode()) return {};
  NginxSettings s = nginxSettings();
  std::string paths;
  for (const std::string& name : usernames) {
    if (!ValidLinuxUsername(name)) continue;
    paths += SiteLogDir(name) + "/*.log\n";
  }
  // A block without paths would not be valid for logrotate, so the file is removed instead; one
  // that is already absent counts as success.
  if (paths.empty()) {
    if (::unlink(s.logRotateFile.c_str()) != 0 && errno != ENOENT) {
      return failErrno("remove", s.logRotateFile);
    }
    return {};
  }
  // The paths share one block, and sharedscripts runs the postrotate step once for them together.
  // USR1 makes nginx reopen its logs; until then it writes on into the renamed file, which is why
  // delaycompress leaves the newest rotated file uncompressed for one round.
  std::string text = "# Managed by Korvel: the hosted sites' logs.\n" + paths +
                     "{\n"
                     "    daily\n"
                     "    rotate 14\n"
                     "    missingok\n"
                     "    notifempty\n"
                     "    compress\n"
                     "    delaycompress\n"
                     "    sharedscripts\n"
                     "    postrotate\n"
                     "        if [ -f /run/nginx.pid ]; then kill -USR1 \"$(cat /run/nginx.pid)\"; fi\n"
                     "    endscript\n"
                     "}\n";
  return writeFileAtomic(s.logRotateFile, text, 0644);
}

// --- Settings ---

NginxSettings nginxSettings() { return settingsHolder().get(); }

// Takes effect for later calls of nginxSettings; an operation that already holds its copy finishes
// with the old values.
void setNginxSettings(NginxSettings settings) { settingsHolder().set(std::move(settings)); }

}  // namespace korvel::system
