// Integration harness: a stand-in for a WHM server's JSON API, python3's http.server over TLS on
// a free loopback port with a self-signed certificate. It answers by the WHM user the request
// names (in "Authorization: whm user:token" or in basic authentication):
//   "denied"    401
//   "garbage"   200 with a body that is not JSON
//   "huge"      200 with a valid JSON document larger than 20 MiB
//   "redirect"  302 to another path of the same server
//   anyone else 200 with the accounts document given to Start
// Every request is logged as "<path> <Authorization header>" lines (requests()).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/error.h"
#include "support/spawned_process.h"
#include "support/temp_dir.h"

namespace korvel::testing {

class FakeWhmServer {
 public:
  static Result<std::unique_ptr<FakeWhmServer>> Start(const std::string& accountsDocument);
  ~FakeWhmServer();
  FakeWhmServer(const FakeWhmServer&) = delete;
  FakeWhmServer& operator=(const FakeWhmServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string requests() const;

 private:
  FakeWhmServer() = default;
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<SpawnedProcess> process_;
};

}  // namespace korvel::testing
