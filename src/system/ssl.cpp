#include "system/ssl.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <memory>
#include <utility>

#include "common/escape.h"
#include "common/log.h"
#include "common/text.h"
#include "config/paths.h"
#include "database/domain_store.h"
#include "system/files.h"
#include "system/host_form.h"
#include "system/nginx.h"
#include "system/process.h"
#include "system/safety.h"
#include "system/service_settings.h"

namespace korvel::system {
namespace {

using SystemTime = std::chrono::system_clock::time_point;

// A chain file holds a few certificates; anything far larger is not certbot's.
constexpr std::size_t kCertFileCap = std::size_t{1} << 20;
// How much of certbot's output an error carries: its last lines say why it failed.
constexpr std::size_t kCertbotOutputTail = 1500;

ServiceSettings<CertbotSettings>& certbotSettingsHolder() {
  static ServiceSettings<CertbotSettings> holder;
  return holder;
}

// certbot keeps a certificate's lineage as a folder of its name in the store; a link planted
// there is not certbot's.
bool hasCertLineage(std::string_view domain) {
  const std::string lineage = fmt::format("{}/{}", nginxSettings().certStoreDir, domain);
  struct stat info {};
  return ::lstat(lineage.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string trimmedOutput(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const std::size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kBlank) - first + 1));
}

std::string certbotFailure(const ProcessResult& r) {
  std::string text = trimmedOutput(r.output);
  if (text.empty() || r.timedOut || r.exitCode < 0) return r.errorMessage();
  return text;
}

// The end of certbot's output, which is where it says what went wrong; the cut does not split a
// UTF-8 character.
std::string certbotOutputTail(const ProcessResult& r) {
  std::string text = trimmedOutput(r.output);
  if (text.size() > kCertbotOutputTail) {
    std::size_t start = text.size() - kCertbotOutputTail;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    text.erase(0, start);
  }
  if (text.empty()) return r.errorMessage();
  if (r.timedOut) return text + " (" + r.errorMessage() + ")";
  return text;
}

// "certonly" with the authenticator's own arguments, then what every run shares. Nothing on
// success, else the end of certbot's output.
std::optional<std::string> runCertbot(std::vector<std::string> args, std::string_view email,
                                      const std::vector<std::string>& names) {
  args.emplace_back("--non-interactive");
  args.emplace_back("--agree-tos");
  if (ValidEmail(email)) {
    args.emplace_back("--email");
    args.emplace_back(email);
  } else {
    args.emplace_back("--register-unsafely-without-email");
  }
  for (const std::string& name : names) {
    args.emplace_back("-d");
    args.push_back(name);
  }
  const CertbotSettings s = certbotSettings();
  Command c;
  if (!s.acmeServer.empty()) {
    args.emplace_back("--server");
    args.push_back(s.acmeServer);
  }
  if (!s.acmeCABundle.empty()) c.env.push_back("REQUESTS_CA_BUNDLE=" + s.acmeCABundle);
  c.program = s.program;
  c.args = std::move(args);
  c.timeout = s.issueTimeout;
  const ProcessResult r = runProcess(c);
  if (r.ok()) return std::nullopt;
  return certbotOutputTail(r);
}

Error certbotFailed(const std::vector<std::string>& names, std::string_view output) {
  return Error(ErrorKind::Internal, fmt::format("certbot failed for {}: {}", text::join(names, ", "), output));
}

// A word certbot can hand to the shell as it is: it validates a hook by looking up its first word
// unquoted, so the program path cannot be quoted, and nothing else of ours needs quoting.
bool plainShellWord(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._+-=:,@").find(c) != std::string_view::npos;
  });
}

Result<std::string> challengeHookProgram() {
  std::string program = certbotSettings().hookProgram;
  if (program.empty()) {
    std::array<char, 4096> buffer{};
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) return failErrno("find the panel's executable");
    program.assign(buffer.data(), static_cast<std::size_t>(n));
    // Replaced by an upgrade while running: the new executable stands at the same path.
    constexpr std::string_view kDeleted = " (deleted)";
    if (program.ends_with(kDeleted)) program.resize(program.size() - kDeleted.size());
  }
  if (!program.starts_with('/') || !plainShellWord(program)) {
    return internal("the panel's executable path " + QuotedText(program) + " cannot be handed to certbot as a hook");
  }
  return program;
}

// The nginx reload after a renewal, as a command certbot can run; nothing when the configured
// reload is not made of plain words.
std::optional<std::string> renewalReloadHook() {
  const std::vector<std::string> words = nginxSettings().reloadCommand;
  if (words.empty() || !std::all_of(words.begin(), words.end(), plainShellWord)) return std::nullopt;
  return text::join(words, " ");
}

// The certificate of a hosted site. certbot runs as root while the document root lies in a tree
// the account controls, so certbot must never write there itself: a link the account plants (or
// swaps in after any check of ours) would turn root's write into one anywhere on the host. Its
// manual HTTP challenge instead calls back into this executable, which places and removes the
// token file with the account's own identity (RunChallengeHook), where the kernel checks every
// step as that user. certbot stores the hooks with the lineage, so renewals take the same road.
// Nothing when certbot succeeded, else the end of its output.
Result<std::optional<std::string>> certbotForSite(std::string_view username, std::string_view webroot,
                                                  std::string_view email, const std::vector<std::string>& names) {
  const std::string program = TRY(challengeHookProgram());
  const std::string hookTail =
      fmt::format("{} {} {}", ShellQuote(config::homeBase()), ShellQuote(username), ShellQuote(webroot));
  std::vector<std::string> args = {"certonly",
                                   "--manual",
                                   "--preferred-challenges",
                                   "http",
                                   "--manual-auth-hook",
                                   fmt::format("{} {} auth {}", program, kChallengeHookWord, hookTail),
                                   "--manual-cleanup-hook",
                                   fmt::format("{} {} cleanup {}", program, kChallengeHookWord, hookTail),
                                   "--cert-name",
                                   names.front()};
  // nginx reads certificates only when it loads its configuration.
  if (std::optional<std::string> reload = renewalReloadHook()) {
    args.emplace_back("--deploy-hook");
    args.push_back(*reload);
  }
  return runCertbot(std::move(args), email, names);
}

// The certificate file's bytes, through certbot's links from live/ into archive/.
std::optional<std::string> readCertificateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  const FileDescriptor owned(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string text;
  std::array<char, 16384> buffer{};
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer.data(), static_cast<std::size_t>(n));
    if (text.size() > kCertFileCap) return std::nullopt;
  }
}

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The first PEM block of the text, whatever its type, read as a DER certificate.
X509Ptr firstPemCertificate(const std::string& text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  if (!bio) return nullptr;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) return nullptr;
  const unsigned char* cursor = data;
  X509Ptr cert(d2i_X509(nullptr, &cursor, length));
  // Bytes after the certificate mean the block is something else.
  if (cert && cursor != data + length) cert.reset();
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return cert;
}

std::optional<SystemTime> asTimePoint(const ASN1_TIME* time) {
  std::tm parts{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return std::nullopt;
  return CertificateTime(parts);
}

}  // namespace

std::chrono::system_clock::time_point CertificateTime(const std::tm& parts) {
  using Clock = std::chrono::system_clock;
  constexpr auto kLast = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
  constexpr auto kFirst = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::min()).count();
  std::tm copy = parts;
  const std::int64_t seconds = ::timegm(&copy);
  if (seconds >= kLast) return Clock::time_point::max();
  if (seconds <= kFirst) return Clock::time_point::min();
  return Clock::time_point(std::chrono::seconds(seconds));
}

CertState certFileStatus(const std::string& certPath, std::string_view domain, SystemTime now) {
  const std::optional<std::string> text = readCertificateFile(certPath);
  if (!text) return {"none", std::nullopt};
  const X509Ptr cert = firstPemCertificate(*text);
  if (!cert) return {"none", std::nullopt};
  const std::optional<SystemTime> notBefore = asTimePoint(X509_get0_notBefore(cert.get()));
  const std::optional<SystemTime> notAfter = asTimePoint(X509_get0_notAfter(cert.get()));
  if (!notBefore || !notAfter) return {"none", std::nullopt};
  const std::string host(domain);
  const unsigned flags = X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;
  if (host.empty() || X509_check_host(cert.get(), host.data(), host.size(), flags, nullptr) != 1) {
    return {"none", notAfter};
  }
  if (now > *notAfter) return {"expired", notAfter};
  if (now >= *notBefore) return {"active", notAfter};
  return {"none", notAfter};
}

CertState CertStatus(std::string_view domain, std::string_view nginxDir) {
  const std::optional<CertPaths> pair = findCert(domain);
  if (!pair) return {"none", std::nullopt};
  CertState state = certFileStatus(pair->cert, domain, std::chrono::system_clock::now());
  if (state.status != "active") return state;
  // A certificate the site does not serve is not the site's HTTPS.
  Result<std::optional<std::string>> read = readServiceFile(vhostPath(nginxDir, domain));
  const std::optional<std::string> vhost = read ? *read : std::nullopt;
  if (!vhost || vhost->find(pair->cert) == std::string::npos) state.status = "none";
  return state;
}

Result<void> certbot(std::string_view webroot, std::string_view email, const std::vector<std::string>& names) {
  if (auto failed = runCertbot({"certonly", "--webroot", "-w", std::string(webroot)}, email, names)) {
    return std::unexpected(certbotFailed(names, *failed));
  }
  return {};
}

Result<void> IssueCertbotSSL(std::string_view domain, std::string_view documentRoot, std::string_view email,
                             std::string_view nginxDir, std::string_view phpVersion) {
  if (!ValidDomain(domain)) return badInput("invalid domain " + QuotedText(domain));
  if (devMode()) {
    log::stdoutLine(fmt::format("[MOCK] Issuing Certbot SSL for: {}", domain));
    return WriteNginxConfig(domain, documentRoot, nginxDir, phpVersion);
  }
  // Only a root the site's file can hold, in the home of the account whose user writes the token.
  if (!SafeDocumentRoot(documentRoot)) return badInput("document root contains unsupported characters");
  const std::string username = TRY(UsernameFromDocRoot(documentRoot));
  const std::string bare(domain);
  // certbot would take the lineage of that name over: the panel's own certificate, or one the
  // administrator made by hand, must not become an account's.
  if (hasCertLineage(bare) && !SiteLineageIssued(bare)) {
    return conflict("a certificate named " + bare + " that the panel did not obtain for a site exists on the server");
  }
  std::vector<std::string> names = {bare};
  if (ServerNamesFor(bare) != bare) names.push_back("www." + bare);
  std::optional<std::string> failed = TRY(certbotForSite(username, documentRoot, email, names));
  // A www. name without a DNS record fails the whole request; the bare name alone still gives
  // the site its HTTPS.
  if (failed && names.size() > 1 && failed->find(names[1]) != std::string::npos) {
    names.pop_back();
    failed = TRY(certbotForSite(username, documentRoot, email, names));
  }
  if (failed) return std::unexpected(certbotFailed(names, *failed));
  return WriteNginxConfig(domain, documentRoot, nginxDir, phpVersion);
}

void DeleteCertificate(std::string_view domain, std::string_view username) {
  if (devMode()) return;
  // The name becomes a path below the store and an argument of certbot.
  if (!ValidDomain(domain) || !hasCertLineage(domain) || !SiteLineageIssued(domain, username)) return;
  CertbotSettings s = certbotSettings();
  Command c;
  c.program = s.program;
  c.args = {"delete", "--cert-name", std::string(domain), "--non-interactive"};
  c.timeout = s.deleteTimeout;
  ProcessResult r = runProcess(c);
  if (!r.ok()) log::printf("Warning: delete certificate of {}: {}", domain, certbotFailure(r));
}

CertbotSettings certbotSettings() { return certbotSettingsHolder().get(); }

void setCertbotSettings(CertbotSettings settings) { certbotSettingsHolder().set(std::move(settings)); }

IssueSSLOutcome IssueSSLCommand(database::DB& db, const config::Config& cfg, std::string_view domain) {
  const std::string name = text::asciiLower(domain);
  database::DomainStore store(db);
  auto read = store.SiteByName(name);
  const std::optional<database::DomainSite> found = read ? *read : std::nullopt;
  if (!found) return {"", Error(ErrorKind::NotFound, fmt::format("domain {} is not in the panel", domain))};
  const database::DomainSite& site = *found;
  const std::string root =
      site.DocrootSubdir.empty() ? site.DocumentRoot : site.DocumentRoot + "/" + site.DocrootSubdir;
  Result<void> issued = IssueCertbotSSL(name, root, site.AccountEmail, cfg.NginxConfigDir, site.PHPVersion);
  // The status as the host now has it, also after a failure: a certificate may exist from before.
  const CertState state = CertStatus(name, cfg.NginxConfigDir);
  (void)store.SetSSLStatus(site.ID, state.status, database::now());
  IssueSSLOutcome outcome{state.status, std::nullopt};
  if (!issued) outcome.error = issued.error();
  return outcome;
}

}  // namespace korvel::system
