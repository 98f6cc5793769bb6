/*
 * Builds a self-signed P-256 certificate from a spec and returns it with its key as PEM text.
 * Every OpenSSL object made here has an owner that frees it, apart from the extension, which is
 * freed by hand. The fields are filled in first and signed last, since the signature covers them
 * all.
 */
#include "support/test_certificates.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace korvel::testing {
namespace {

// Carries the free function as a template argument, so a handle stores no function pointer and
// each type is released by its own OpenSSL call.
template <typename T, void (*Free)(T*)>
struct OpenSSLDeleter {
  void operator()(T* p) const { Free(p); }
};
using KeyHandle = std::unique_ptr<EVP_PKEY, OpenSSLDeleter<EVP_PKEY, EVP_PKEY_free>>;
using CertHandle = std::unique_ptr<X509, OpenSSLDeleter<X509, X509_free>>;
using BioHandle = std::unique_ptr<BIO, OpenSSLDeleter<BIO, BIO_free_all>>;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "test certificate: %s failed\n", what);
  std::abort();
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The data belongs to the BIO and has no ending NUL, so the text is copied by its size while the
  // BIO is alive.
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

PemPair makeCertificate(const CertificateSpec& spec) {
  KeyHandle key(EVP_EC_gen("P-256"));
  require(key != nullptr, "EVP_EC_gen");
  CertHandle cert(X509_new());
  require(cert != nullptr, "X509_new");
  // Versions count from zero: 2 means X.509 v3, which extensions such as subjectAltName require.
  require(X509_set_version(cert.get(), 2) == 1, "X509_set_version");
  require(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1, "serial");
  // The offset is in seconds from now: the default of minus one hour is -3600, so the certificate
  // is already valid.
  require(X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(spec.notBefore.count())) != nullptr,
          "notBefore");
  require(X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(spec.notAfter.count())) != nullptr,
          "notAfter");
  // Points into the certificate, which keeps ownership, so it must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1, -1, 0) == 1,
          "common name");
  // Issuer equal to subject, together with signing by its own key below, makes the certificate
  // self-signed.
  require(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
  if (!spec.dnsNames.empty()) {
    std::string alt;
    // The names "a.test" and "b.test" become "DNS:a.test,DNS:b.test", the form OpenSSL's extension
    // parser takes.
    for (const std::string& dns : spec.dnsNames) alt += (alt.empty() ? "DNS:" : ",DNS:") + dns;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, alt.c_str());
    require(ext != nullptr, "subjectAltName");
    require(X509_add_ext(cert.get(), ext, -1) == 1, "X509_add_ext");
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
  }
  require(X509_set_pubkey(cert.get(), key.get()) == 1, "X509_set_pubkey");
  // Returns the signature's size on success, hence the test for more than 0 and not for 1.
  require(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "X509_sign");

  BioHandle certOut(BIO_new(BIO_s_mem()));
  BioHandle keyOut(BIO_new(BIO_s_mem()));
  require(certOut && keyOut, "BIO_new");
  require(PEM_write_bio_X509(certOut.get(), cert.get()) == 1, "PEM_write_bio_X509");
  require(PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM_write_bio_PrivateKey");
  return {bioText(certOut.get()), bioText(keyOut.get())};
}

}  // namespace korvel::testing
