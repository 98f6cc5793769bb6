/*
 * Brings up a certificate authority for tests in a fixed order: certificate, configuration, DNS
 * server, then pebble, which is told the DNS server's address. The constructor returns only once
 * the directory answers over HTTPS; each failure before that is thrown with the program's output.
 * Both processes write their logs into dir_, where the generated keys and the fetched root lie
 * too.
 */
#include "support/acme_server.h"

#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/host_tier.h"
#include "support/http_client.h"
#include "support/panel.h"
#include "support/text_files.h"

namespace korvel::testing {
namespace {

// True once curl completes an HTTPS exchange whose certificate checks out against ca. The HTTP
// status isn't looked at, since curl without -f exits with 0 on an error page too.
bool acmeAnswers(const std::string& url, const std::string& ca) {
  int code = 0;
  hostRun({"curl", "-sS", "--max-time", "5", "--cacert", ca, "-o", "/dev/null", url}, &code);
  return code == 0;
}

}  // namespace

AcmeServer::AcmeServer()
    : dir_("korvel-acme-"), acmePort_(freePort()), managementPort_(freePort()), dnsPort_(freePort()) {
  int code = 0;
  const std::string made =
      hostRun({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-keyout", (dir_.path() / "key.pem").string(), "-out", (dir_.path() / "ca.pem").string(), "-days", "2",
               "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"},
              &code);
  if (code != 0) throw std::runtime_error("openssl: " + made);
  // The challenges are checked on the real web ports: 80 for HTTP-01, 443 for TLS-ALPN-01.
  std::ofstream(dir_.path() / "pebble.json")
      << "{\"pebble\": {\"listenAddress\": \"127.0.0.1:" << acmePort_
      << "\", \"managementListenAddress\": \"127.0.0.1:" << managementPort_ << "\", \"certificate\": \""
      << (dir_.path() / "ca.pem").string() << "\", \"privateKey\": \"" << (dir_.path() / "key.pem").string()
      << "\", \"httpPort\": 80, \"tlsPort\": 443, \"ocspResponderURL\": \"\","
         " \"externalAccountBindingRequired\": false}}\n";

  const std::string dnsAddress = "127.0.0.1:" + std::to_string(dnsPort_);
  // The empty values switch off IPv6 answers and the program's own challenge servers, leaving DNS
  // and the management port.
  auto dns = SpawnedProcess::Start(
      {findProgram("pebble-challtestsrv"), "-defaultIPv4", "127.0.0.1", "-defaultIPv6", "", "-dns01", dnsAddress,
       "-http01", "", "-https01", "", "-tlsalpn01", "", "-management", "127.0.0.1:" + std::to_string(freePort())},
      dir_.path() / "challtestsrv.log");
  if (!dns) throw std::runtime_error("pebble-challtestsrv: " + dns.error().message());
  dns_ = std::move(*dns);
  // No random sleeps before validations, no random nonce refusals: the journeys wait on nothing.
  auto pebble =
      SpawnedProcess::Start({"/usr/bin/env", "PEBBLE_VA_NOSLEEP=1", "PEBBLE_WFE_NONCEREJECT=0", findProgram("pebble"),
                             "-config", (dir_.path() / "pebble.json").string(), "-dnsserver", dnsAddress},
                            dir_.path() / "pebble.log");
  if (!pebble) throw std::runtime_error("pebble: " + pebble.error().message());
  pebble_ = std::move(*pebble);
  // The directory shows only that pebble lives, so the DNS process is checked separately; its loss
  // would otherwise surface later as a failed validation.
  if (!waitFor([&] { return acmeAnswers(directory(), listenerCA()); }, std::chrono::seconds(20)) || !dns_->running()) {
    throw std::runtime_error("pebble did not answer: " + readText(dir_.path() / "pebble.log") +
                             readText(dir_.path() / "challtestsrv.log"));
  }
}

AcmeServer::~AcmeServer() {
  pebble_.reset();
  dns_.reset();
}

std::string AcmeServer::directory() const { return "https://127.0.0.1:" + std::to_string(acmePort_) + "/dir"; }

std::string AcmeServer::issuedRoot() {
  const std::filesystem::path root = dir_.path() / "issued-root.pem";
  // The file serves as the memory between calls. It is written only after curl succeeded, so a
  // failed fetch is tried again next time.
  if (!std::filesystem::exists(root)) {
    int code = 0;
    const std::string pem = hostRun({"curl", "-sS", "--max-time", "10", "--cacert", listenerCA(),
                                     "https://127.0.0.1:" + std::to_string(managementPort_) + "/roots/0"},
                                    &code);
    if (code != 0) throw std::runtime_error("pebble's root: " + pem);
    std::ofstream(root) << pem;
  }
  return root.string();
}

}  // namespace korvel::testing
