// The panel's own certificate: a reloader that serves the pair from TLSCert/TLSKey to every TLS
// handshake and picks up new files as soon as they change on disk.
#pragma once

#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"

typedef struct ssl_st SSL;

namespace korvel::system {

// A parsed certificate chain and its private key (OpenSSL objects, freed with the last copy).
struct CertificatePair;

class CertReloader {
 public:
  // Installs the current pair on a connection during its handshake. Never fails on account of
  // the files: a pair that cannot be reloaded is logged and the last good one is served.
  bool GetCertificate(SSL* connection);

  // Reloads when either file's modification time changed (or always, with force).
  Result<void> reload(bool force);

  ~CertReloader();
  CertReloader(const CertReloader&) = delete;
  CertReloader& operator=(const CertReloader&) = delete;

 private:
  friend Result<std::unique_ptr<CertReloader>> NewCertReloader(std::string certPath, std::string keyPath);
  CertReloader(std::string certPath, std::string keyPath);

  std::string certPath_;
  std::string keyPath_;
  std::mutex mu_;
  std::shared_ptr<const CertificatePair> cert_;
  timespec modCert_{};
  timespec modKey_{};
};

// Builds the reloader and loads the pair once; a pair that cannot be loaded fails it.
Result<std::unique_ptr<CertReloader>> NewCertReloader(std::string certPath, std::string keyPath);

}  // namespace korvel::system
