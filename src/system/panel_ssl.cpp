#include "system/panel_ssl.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "common/log.h"

namespace korvel::system {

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

std::string opensslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Result<timespec> modificationTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return internal("stat " + path + ": " + errnoText(errno));
  }
  return st.st_mtim;
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

struct BioCloser {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioCloser>;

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

Result<void> CertReloader::reload(bool force) {
  timespec certTime = TRY(modificationTime(certPath_));
  timespec keyTime = TRY(modificationTime(keyPath_));
  if (!force && cert_ && sameTime(certTime, modCert_) && sameTime(keyTime, modKey_)) return {};
  cert_ = TRY(loadPair(certPath_, keyPath_));
  modCert_ = certTime;
  modKey_ = keyTime;
  return {};
}

bool CertReloader::GetCertificate(SSL* connection) {
  std::shared_ptr<const CertificatePair> pair;
  {
    std::lock_guard lock(mu_);
    if (auto r = reload(false); !r) {
      log::printf("panel TLS: keeping the current certificate: {}", r.error().message());
    }
    pair = cert_;
  }
  if (!pair) return false;
  if (SSL_use_certificate(connection, pair->leaf) != 1 || SSL_use_PrivateKey(connection, pair->key) != 1) {
    ERR_clear_error();
    return false;
  }
  SSL_clear_chain_certs(connection);
  for (X509* c : pair->chain) {
    if (SSL_add1_chain_cert(connection, c) != 1) {
      ERR_clear_error();
      return false;
    }
  }
  return true;
}

Result<std::unique_ptr<CertReloader>> NewCertReloader(std::string certPath, std::string keyPath) {
  std::unique_ptr<CertReloader> reloader(new CertReloader(std::move(certPath), std::move(keyPath)));
  TRY_VOID(reloader->reload(true));
  return reloader;
}

}  // namespace korvel::system
