// A local ACME certificate authority for the host tier: Debian's pebble, with its companion
// pebble-challtestsrv as the DNS server that answers every name with 127.0.0.1, so pebble checks
// HTTP challenges on this machine's port 80 (the host's nginx) as a public authority would.
// Its own HTTPS listener uses a throw-away CA made here; certbot is told to trust that bundle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "support/spawned_process.h"
#include "support/temp_dir.h"

namespace korvel::testing {

class AcmeServer {
 public:
  // Starts both programs on free loopback ports and waits until the directory answers. Throws
  // std::runtime_error with their output when they do not come up.
  AcmeServer();
  ~AcmeServer();
  AcmeServer(const AcmeServer&) = delete;
  AcmeServer& operator=(const AcmeServer&) = delete;

  // https://127.0.0.1:<port>/dir
  std::string directory() const;
  // The CA bundle that pebble's own listener is signed by (for certbot's REQUESTS_CA_BUNDLE).
  std::string listenerCA() const { return (dir_.path() / "ca.pem").string(); }
  // The root that signs the certificates pebble issues (fetched from its management port), for a
  // visitor that checks a site's certificate; written to a file once asked for.
  std::string issuedRoot();

 private:
  TempDir dir_;
  std::uint16_t acmePort_ = 0;
  std::uint16_t managementPort_ = 0;
  std::uint16_t dnsPort_ = 0;
  std::unique_ptr<SpawnedProcess> dns_;
  std::unique_ptr<SpawnedProcess> pebble_;
};

}  // namespace korvel::testing
