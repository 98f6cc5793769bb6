// Self-signed certificates made in the test with OpenSSL: the names, the common name and the
// validity window are what the test says, so certificate rules can be checked against each.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace korvel::testing {

struct CertificateSpec {
  std::vector<std::string> dnsNames;  // subjectAltName DNS entries; none: no extension at all
  std::string commonName = "korvel test";
  // The validity window relative to now.
  std::chrono::seconds notBefore = -std::chrono::hours(1);
  std::chrono::seconds notAfter = std::chrono::hours(24 * 30);
};

struct PemPair {
  std::string certificate;  // one CERTIFICATE block
  std::string privateKey;   // one PRIVATE KEY block (P-256)
};

// Aborts the test binary when OpenSSL fails: nothing about the code under test is left to check.
PemPair makeCertificate(const CertificateSpec& spec);

}  // namespace korvel::testing
