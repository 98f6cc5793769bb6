/*
 * Serves the panel's certificate to TLS handshakes, reports what that certificate says, and
 * obtains a new one through certbot. IssuePanelSSL publishes an nginx block for the ACME
 * challenge, runs certbot, and hands the resulting pair to InstallPanelCert, which replaces the
 * panel's two files. CertReloader is not told about this: it compares modification times at each
 * handshake and loads the pair again when they differ, so the two halves meet on disk. The deploy
 * hook repeats the same copy when certbot renews. Host programs and the root folder come from one
 * PanelSSLHost value behind its own lock, while a second lock admits one request at a time.
 */
#include "system/panel_ssl.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <utility>
#include <vector>

#include "common/escape.h"
#include "common/log.h"
#include "system/files.h"
#include "system/host_form.h"
#include "system/nginx.h"
#include "system/process.h"
#include "system/safety.h"
#include "system/service_manager.h"
#include "system/ssl.h"

namespace korvel::system {

// Owns its OpenSSL objects through raw pointers, so copying is deleted: two copies would free the
// same objects twice. The free functions accept null, which lets loadPair drop a half-filled pair
// at any early return.
struct CertificatePair {
  X509* leaf = nullptr;
  std::vector<X509*> chain;
  EVP_PKEY* key = nullptr;

  CertificatePair() = default;
  CertificatePair(const CertificatePair&) = delete;
  CertificatePair& operator=(const CertificatePair&) = delete;
  ~CertificatePair() {
    X509_free(leaf);
    for (X509* c : chain) X509_free(c);
    EVP_PKEY_free(key);
  }
};

namespace {

// Reports the oldest queued error and empties the rest of the queue. OpenSSL keeps that queue per
// thread, so an entry left behind could be blamed on a later, unrelated call.
std::string opensslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// stat follows links, so for a linked file this is the time of the target.
Result<timespec> modificationTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return failErrno("stat", path);
  }
  return st.st_mtim;
}

// Compares for equality, not for newer: a file replaced by one with an earlier time, such as a
// restored backup, counts as changed too. Nanoseconds matter when two writes fall in the same
// second.
bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

struct BioCloser {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioCloser>;

// Reads the leaf as the first certificate of the file and the following ones as its chain, in file
// order, then the key. The result is handed out as const because several handshakes may use it at
// once.
Result<std::shared_ptr<const CertificatePair>> loadPair(const std::string& certPath, const std::string& keyPath) {
  auto pair = std::make_shared<CertificatePair>();
  BioPtr certFile(BIO_new_file(certPath.c_str(), "r"));
  if (!certFile) return internal("open " + certPath + ": " + opensslError());
  pair->leaf = PEM_read_bio_X509_AUX(certFile.get(), nullptr, nullptr, nullptr);
  if (pair->leaf == nullptr) return internal("tls: failed to find any PEM data in certificate input");
  while (X509* extra = PEM_read_bio_X509(certFile.get(), nullptr, nullptr, nullptr)) {
    pair->chain.push_back(extra);
  }
  ERR_clear_error();  // the loop ends on "no start line"

  BioPtr keyFile(BIO_new_file(keyPath.c_str(), "r"));
  if (!keyFile) return internal("open " + keyPath + ": " + opensslError());
  pair->key = PEM_read_bio_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr);
  if (pair->key == nullptr) return internal("tls: failed to find any PEM data in key input");
  // Catches a pair of which only one file has been replaced so far. The load then fails, and the
  // caller keeps the pair it already has.
  if (X509_check_private_key(pair->leaf, pair->key) != 1) {
    ERR_clear_error();
    return internal("tls: private key does not match public key");
  }
  return std::shared_ptr<const CertificatePair>(std::move(pair));
}

}  // namespace

CertReloader::CertReloader(std::string certPath, std::string keyPath)
    : certPath_(std::move(certPath)), keyPath_(std::move(keyPath)) {}

CertReloader::~CertReloader() = default;

// Takes no lock itself: GetCertificate calls it while holding mu_ alone, and NewCertReloader
// before anyone else has the object. The times are read before the contents, so a file that
// changes during the load differs from the recorded time and is loaded again at the next
// handshake.
Result<void> CertReloader::reload(bool force) {
  timespec certTime = TRY(modificationTime(certPath_));
  timespec keyTime = TRY(modificationTime(keyPath_));
  if (!force && cert_ && sameTime(certTime, modCert_) && sameTime(keyTime, modKey_)) return {};
  // A failed load returns here, before any member changes. The old pair stays, and so do the old
  // times, which makes the next handshake try again.
  cert_ = TRY(loadPair(certPath_, keyPath_));
  modCert_ = certTime;
  modKey_ = keyTime;
  return {};
}

bool CertReloader::GetCertificate(SSL* connection) {
  // Holds its own reference, so the certificate objects outlive the lock even if another handshake
  // replaces cert_ meanwhile.
  std::shared_ptr<const CertificatePair> pair;
  // The two file-information reads happen outside any lock; handshakes compare them with the
  // loaded times under the shared lock, so they run side by side, and only a change takes the
  // lock alone (and looks again, since another handshake may have reloaded meanwhile).
  Result<timespec> certTime = modificationTime(certPath_);
  Result<timespec> keyTime = modificationTime(keyPath_);
  // If either time cannot be read, pair stays empty and control goes on to the exclusive path,
  // where a reload that fails is logged and the loaded pair is still served.
  if (certTime && keyTime) {
    std::shared_lock shared(mu_);
    if (cert_ && sameTime(*certTime, modCert_) && sameTime(*keyTime, modKey_)) pair = cert_;
  }
  if (!pair) {
    std::unique_lock alone(mu_);
    if (auto r = reload(false); !r) {
      log::printf("panel TLS: keeping the current certificate: {}", r.error().message());
    }
    pair = cert_;
  }
  if (!pair) return false;
  // Certificate first, then key: OpenSSL checks the key against the certificate already set on the
  // connection. Both calls take their own reference, so the shared pair keeps its own.
  if (SSL_use_certificate(connection, pair->leaf) != 1 || SSL_use_PrivateKey(connection, pair->key) != 1) {
    ERR_clear_error();
    return false;
  }
  // Drops chain certificates the connection already carries; otherwise the ones below would be
  // appended to them.
  SSL_clear_chain_certs(connection);
  for (X509* c : pair->chain) {
    // The add1 form raises the reference count. The add0 form would hand over ownership, and the
    // certificate would be freed once by the connection and again by the pair.
    if (SSL_add1_chain_cert(connection, c) != 1) {
      ERR_clear_error();
      return false;
    }
  }
  return true;
}

// The constructor is private and open to this friend, which std::make_unique is not, hence the
// plain new. Since the first load must succeed, a reloader that is handed out starts with a pair
// to fall back on.
Result<std::unique_ptr<CertReloader>> NewCertReloader(std::string certPath, std::string keyPath) {
  std::unique_ptr<CertReloader> reloader(new CertReloader(std::move(certPath), std::move(keyPath)));
  TRY_VOID(reloader->reload(true));
  return reloader;
}

// ---- Certificate information ----

namespace {

// The first PEM block of the text and its type name.
struct PanelPemBlock {
  std::string type;
  std::string der;
};

// The memory BIO reads the text in place without copying it, so the text must outlive the call.
// The cast to int fits because readPanelFile caps the text at 1 MiB.
std::optional<PanelPemBlock> firstPanelPemBlock(const std::string& text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  PanelPemBlock block{name, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length))};
  // PEM_read_bio allocates all three buffers and leaves them to the caller; block already holds
  // copies of the two it needs.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return block;
}

// Writes the name in RFC 2253 order, last component first: a name stored as O=Example, CN=panel
// gives "CN=panel,O=Example". A failure gives an empty text.
std::string panelNameText(const X509_NAME* name) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253) < 0) return {};
  char* data = nullptr;
  // data points into the BIO's own memory, so the text is copied before the BIO is freed on
  // return.
  const long size = BIO_get_mem_data(out.get(), &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// Takes the first common name; the -1 starts the search before the first entry. The value may be
// stored in another string type, so it is converted to UTF-8 in a buffer that must be freed here.
std::string panelCommonName(const X509_NAME* name) {
  const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at < 0) return {};
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  unsigned char* utf8 = nullptr;
  const int size = ASN1_STRING_to_UTF8(&utf8, value);
  if (size < 0) return {};
  std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(size));
  OPENSSL_free(utf8);
  return text;
}

// Gives no value both when the extension is absent and when it holds no DNS entry, as in a
// certificate issued for an IP address alone. A returned list is therefore not empty.
std::optional<std::vector<std::string>> panelDnsNames(X509* cert) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return std::nullopt;
  std::vector<std::string> out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names, i);
    if (entry->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = entry->d.dNSName;
    // The length is passed explicitly because an ASN.1 string may contain NUL bytes, at which a C
    // string would be cut short.
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                     static_cast<std::size_t>(ASN1_STRING_length(dns)));
  }
  GENERAL_NAMES_free(names);
  if (out.empty()) return std::nullopt;
  return out;
}

// A file of the panel's pair or of certbot's store, whose live files are links into its archive:
// these paths come from the configuration and from certbot, never from an account, so links are
// followed. Certificates and keys are small; anything larger than the cap is refused.
Result<std::string> readPanelFile(const std::string& path) {
  // 1 << 20 is 1048576 bytes. The size is checked after each append, so a file of exactly that
  // size passes and the text exceeds the cap by at most one buffer before it is refused.
  constexpr std::size_t kPanelFileCap = 1 << 20;
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, so the file type
  // check below gets to run.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failErrno("open", path);
  const FileDescriptor file(fd);
  struct stat info {};
  // Asks the open descriptor rather than the path, so the check concerns the very file that is
  // read afterwards.
  if (::fstat(fd, &info) != 0) return failErrno("stat", path);
  if (!S_ISREG(info.st_mode)) return internal(fmt::format("open {}: not a regular file", path));
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failErrno("read", path);
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kPanelFileCap) return internal(fmt::format("read {}: file too large", path));
  }
}

}  // namespace

Result<PanelCertInfo> ReadPanelCertInfo(const std::string& certPath, std::chrono::system_clock::time_point now) {
  const std::string text = TRY(readPanelFile(certPath));
  const std::optional<PanelPemBlock> block = firstPanelPemBlock(text);
  if (!block || block->type != "CERTIFICATE") return internal("no PEM certificate found");
  // d2i_X509 moves the cursor past what it parsed, so it gets a separate pointer. That pointer
  // looks into block, which stays alive throughout.
  const auto* cursor = reinterpret_cast<const unsigned char*>(block->der.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &cursor, static_cast<long>(block->der.size())),
                                                   X509_free);
  if (!cert) {
    ERR_clear_error();
    return internal("x509: malformed certificate");
  }
  std::tm parts{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &parts) != 1) return internal("x509: malformed validity");
  PanelCertInfo info;
  const X509_NAME* subject = X509_get_subject_name(cert.get());
  const X509_NAME* issuer = X509_get_issuer_name(cert.get());
  info.Subject = panelCommonName(subject);
  info.Names = panelDnsNames(cert.get());
  info.Issuer = panelNameText(issuer);
  info.NotAfter = CertificateTime(parts);
  // Both divisions drop the remainder: 59 hours 50 minutes left become 59 hours and then 2 days,
  // and 30 hours past the end become -1.
  info.DaysLeft = std::chrono::duration_cast<std::chrono::hours>(info.NotAfter - now).count() / 24;
  // Compares names only; no signature is verified.
  info.SelfSigned = info.Issuer == panelNameText(subject);
  return info;
}

// ---- Certificate request ----

namespace {

// A static inside the function is built on first use, safely across threads, so it does not depend
// on the order in which globals of different source files are built.
std::mutex& panelSSLHostLock() {
  static std::mutex lock;
  return lock;
}

// Debian names certbot's renewal timer "certbot.timer"; other packagings "certbot-renew.timer".
// Without systemd there is no timer to enable: Debian's certbot package renews from
// /etc/cron.d/certbot instead, which stands aside only while systemd runs.
void enablePanelRenewTimer() {
  if (!HostHasSystemd()) return;
  const bool debianTimer = ::access("/lib/systemd/system/certbot.timer", F_OK) == 0 ||
                           ::access("/usr/lib/systemd/system/certbot.timer", F_OK) == 0;
  (void)EnableService(debianTimer ? "certbot.timer" : "certbot-renew.timer", true);
}

// The reference is to shared state: use it only with panelSSLHostLock held, as panelSSLHost and
// setPanelSSLHost do.
PanelSSLHost& panelSSLHostValue() {
  static PanelSSLHost host{"/", certbot, ReloadNginx, enablePanelRenewTimer};
  return host;
}

// The default root leaves the path as it is. With root "/tmp/t", "/etc/letsencrypt/live" is joined
// to "/tmp/t/etc/letsencrypt/live" before cleaning.
std::string underPanelRoot(std::string_view path) {
  const PanelSSLHost host = panelSSLHost();
  if (host.root.empty() || host.root == "/") return std::string(path);
  return CleanPath(host.root + std::string(path));
}

// One certificate request at a time; a second one is refused, not queued.
std::mutex& panelSSLMu() {
  static std::mutex lock;
  return lock;
}

}  // namespace

// Returns a copy so that callers run certbot and nginx without holding the lock. A request under
// way keeps the programs it started with.
PanelSSLHost panelSSLHost() {
  const std::lock_guard guard(panelSSLHostLock());
  return panelSSLHostValue();
}

void setPanelSSLHost(PanelSSLHost host) {
  const std::lock_guard guard(panelSSLHostLock());
  panelSSLHostValue() = std::move(host);
}

std::string PanelAcmeWebroot() { return underPanelRoot("/var/www/korvel-acme"); }
std::string PanelCertStore() { return underPanelRoot("/etc/letsencrypt/live"); }
// Certbot runs the executables in this folder after each successful renewal.
std::string PanelDeployHookDir() { return underPanelRoot("/etc/letsencrypt/renewal-hooks/deploy"); }

// " Panel.Example.com. " becomes "panel.example.com". The space goes first, since a trailing blank
// would hide the dot.
std::string NormalizePanelHostname(std::string_view hostname) {
  std::string_view name = text::trimAsciiSpace(hostname);
  if (name.ends_with('.')) name.remove_suffix(1);
  return text::asciiLower(name);
}

// nginx appends the whole request path to root, so challenge files belong in
// webroot/.well-known/acme-challenge, the folder IssuePanelSSL creates. The "^~" makes this prefix
// win over regular expression locations. PanelHostNames later finds the host name by the
// "server_name <name>;" line, so that line must keep its form. Doubled braces are fmt's escape for
// single ones.
std::string PanelAcmeBlock(std::string_view hostname, std::string_view webroot) {
  return fmt::format(
      "# Managed by Korvel: ACME challenges for the panel hostname.\n"
      "server {{\n"
      "    listen 80;\n"
      "    listen [::]:80;\n"
      "    server_name {};\n"
      "    location ^~ /.well-known/acme-challenge/ {{\n"
      "        root {};\n"
      "        default_type text/plain;\n"
      "    }}\n"
      "    location / {{\n"
      "        return 404;\n"
      "    }}\n"
      "}}\n",
      hostname, webroot);
}

namespace {

// The web server's reload as this host's service manager takes it, run by certbot long after the
// panel wrote it: "systemctl reload nginx", or "service nginx reload" without systemd.
std::string panelHookReloadLine() {
  std::string line;
  for (const std::string& word : ServiceCommand("nginx", "reload")) {
    if (!line.empty()) line += ' ';
    // Words of these characters mean the same to the shell unquoted. An empty word is not plain,
    // because unquoted it would vanish from the command. The cast is needed since isalnum is
    // undefined for negative char values.
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '/' || c == '.' || c == '_' || c == '-';
    });
    line += plain ? word : ShellQuote(word);
  }
  return line;
}

}  // namespace

// Certbot passes the renewed names, separated by spaces, in RENEWED_DOMAINS and the live folder in
// RENEWED_LINEAGE. The spaces around both sides of the match make it a whole-word test:
// "panel.example.com" does not match a renewal of "my-panel.example.com", and the script then
// exits with 0.
std::string PanelDeployHookScript(std::string_view hostname, const std::string& certPath, const std::string& keyPath) {
  return fmt::format(
      "#!/bin/sh\n"
      "# Managed by Korvel: copy the renewed panel hostname certificate to where the\n"
      "# panel (it reloads by itself) and phpMyAdmin on 8090 read it.\n"
      "case \" $RENEWED_DOMAINS \" in *\" \"{}\" \"*) ;; *) exit 0 ;; esac\n"
      "install -m 0600 \"$RENEWED_LINEAGE/privkey.pem\" {}\n"
      "install -m 0644 \"$RENEWED_LINEAGE/fullchain.pem\" {}\n"
      "{}\n",
      ShellQuote(hostname), ShellQuote(keyPath), ShellQuote(certPath), panelHookReloadLine());
}

Result<void> atomicWrite(const std::string& path, std::string_view data, mode_t mode) {
  return writeFileAtomic(path, data, mode, ".korvel-");
}

Result<void> writePanelDeployHook(std::string_view hostname, const std::string& certPath, const std::string& keyPath) {
  // A NUL cannot be quoted for the shell; such paths never come from the configuration.
  if (certPath.find('\0') != std::string::npos || keyPath.find('\0') != std::string::npos) {
    return badInput("certificate path holds a NUL byte");
  }
  // The folder may not exist yet. The script is written 0755 because certbot skips hooks that are
  // not executable.
  const std::string dir = PanelDeployHookDir();
  TRY_VOID(makeDirectories(dir, 0755));
  return atomicWrite(dir + "/" + std::string(kPanelDeployHook), PanelDeployHookScript(hostname, certPath, keyPath),
                     0755);
}

Result<void> InstallPanelCert(const std::string& newChainPath, const std::string& newKeyPath,
                              const std::string& certPath, const std::string& keyPath) {
  // Tests the new files before the live ones are touched. Both are also read into memory before
  // the first write, so an unreadable source leaves the panel's pair as it was.
  if (auto usable = loadPair(newChainPath, newKeyPath); !usable) {
    return std::unexpected(Error::wrap(ErrorKind::Internal, "new certificate is not usable", usable.error()));
  }
  const std::string chain = TRY(readPanelFile(newChainPath));
  const std::string key = TRY(readPanelFile(newKeyPath));
  // Until the chain follows, a new key lies beside the old certificate. A handshake in that moment
  // fails the match in loadPair and is served the pair already loaded.
  TRY_VOID(atomicWrite(keyPath, key, 0600));
  return atomicWrite(certPath, chain, 0644);
}

// The name, path and website checks come before the lock and before anything is written, so a
// refused request leaves no trace on the host.
Result<void> IssuePanelSSL(std::string_view hostname, std::string_view email, const std::string& certPath,
                           const std::string& keyPath, const std::string& nginxDir) {
  const std::string name = NormalizePanelHostname(hostname);
  if (!ValidDomain(name)) return badInput("invalid hostname " + QuotedText(name));
  if (certPath.empty() || keyPath.empty()) return badInput("the panel is not serving TLS from a certificate file");
  if (VhostExists(name, nginxDir)) {
    return badInput(name + " is a hosted website on this server; use a separate hostname for the panel");
  }
  // Held until the function returns, so it covers the certbot run and the installation as well.
  std::unique_lock running(panelSSLMu(), std::try_to_lock);
  if (!running.owns_lock()) return badInput("a panel certificate request is already running");
  const PanelSSLHost host = panelSSLHost();

  const std::string webroot = PanelAcmeWebroot();
  if (auto made = makeDirectories(webroot + "/.well-known/acme-challenge", 0755); !made) {
    return std::unexpected(Error::wrap(ErrorKind::Internal, "create ACME webroot", made.error()));
  }
  const std::string blockPath = nginxDir + "/" + std::string(kPanelAcmeBlockFile);
  // Unreadable counts as absent: the failed request then removes its block.
  const Result<std::optional<std::string>> read = readServiceFile(blockPath);
  const std::optional<std::string> before = read ? *read : std::nullopt;
  TRY_VOID(makeDirectories(nginxDir, 0755));
  if (auto written = writeFileAtomic(blockPath, PanelAcmeBlock(name, webroot), 0644); !written) {
    return std::unexpected(Error::wrap(ErrorKind::Internal, "write " + blockPath, written.error()));
  }
  // nginx must serve the block before certbot runs, because the authority fetches the challenge
  // through it.
  if (auto reloaded = host.reloadNginx(); !reloaded) {
    // The block as it was before the request: removed when there was none to read.
    if (before) {
      (void)writeFileAtomic(blockPath, *before, 0644);
    } else {
      (void)::unlink(blockPath.c_str());
    }
    (void)host.reloadNginx();
    // Reports the first failure; the outcomes of restoring the block and reloading again are
    // dropped.
    return reloaded;
  }
  // From here on the block stays, even if certbot fails: webroot renewals need it, and
  // PanelHostNames reads the requested name from it.
  TRY_VOID(host.runCertbot(webroot, email, {name}));
  const std::string lineage = PanelCertStore() + "/" + name;
  TRY_VOID(InstallPanelCert(lineage + "/fullchain.pem", lineage + "/privkey.pem", certPath, keyPath));
  TRY_VOID(writePanelDeployHook(name, certPath, keyPath));
  host.enableRenewTimer();
  // Makes nginx read the replaced files. The panel itself needs no signal, as CertReloader sees
  // the new modification times.
  return host.reloadNginx();
}

}  // namespace korvel::system
