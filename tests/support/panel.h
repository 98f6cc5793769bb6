// API test harness: the real korvel executable on a free loopback port with a fresh data
// directory (talk to it with the client in support/http_client.h).
//
//   korvel::testing::PanelProcess panel;               // started, port answering
//   auto reply = korvel::testing::httpGet(panel.port(), "/api/health");
//   EXPECT_EQ(reply.status, 200);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http_client.h"
#include "support/temp_dir.h"

namespace korvel::testing {

class PanelProcess {
 public:
  struct Options {
    // Extra environment variables (added to, or replacing, the defaults below).
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> args;  // command-line arguments after the program name
    std::string binary;             // the executable; empty: the build's own (KORVEL_BINARY)
    bool waitForPort = true;        // false: for runs that are expected to end by themselves
    std::chrono::seconds startTimeout{30};

    // The administrators' two-factor requirement (TERVANE_REQUIRE_ADMIN_2FA) and further settings.
    static Options withAdmin2FA(bool required, std::vector<std::pair<std::string, std::string>> extra = {}) {
      Options options;
      options.env = std::move(extra);
      options.env.emplace_back("TERVANE_REQUIRE_ADMIN_2FA", required ? "1" : "0");
      return options;
    }
  };

  // Starts KORVEL_BINARY in <tmp> as its working directory with TERVANE_DEV_MODE=1,
  // TERVANE_HOST=127.0.0.1, TERVANE_PORT=<free port>, TERVANE_DB_PATH=<tmp>/data/tervane.db,
  // standard output and error captured to files, and waits until the port accepts connections.
  // Throws std::runtime_error (with the captured error output) when it does not come up.
  PanelProcess();
  explicit PanelProcess(Options options);
  ~PanelProcess();  // kills the process (SIGKILL by pid) and removes the directory
  PanelProcess(const PanelProcess&) = delete;
  PanelProcess& operator=(const PanelProcess&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path dataDir() const { return dir_.path() / "data"; }
  std::string stdoutText() const;
  std::string stderrText() const;

  // Waits for the process to end by itself; its exit status (or 128 + signal), nullopt on time-out.
  std::optional<int> waitForExit(std::chrono::seconds timeout);
  bool running();

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
};

}  // namespace korvel::testing
