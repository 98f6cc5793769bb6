// Integration harness: a private MariaDB server in a temporary folder, reachable only through its
// own socket, started for a test and stopped (by its process id) when the owner goes away.
//
//   auto server = korvel::testing::MariaDBServer::Start();   // Result<unique_ptr<...>>
//   ASSERT_TRUE(server) << server.error().message();
//   auto rows = (*server)->rootSQL("SHOW DATABASES;");
//   korvel::system::SetMySQLClient({.connectionArgs = (*server)->clientArgs()});
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "support/spawned_process.h"
#include "support/temp_dir.h"

namespace korvel::testing {

class MariaDBServer {
 public:
  struct Options {
    std::chrono::seconds startTimeout{60};
    std::chrono::seconds stopTimeout{30};  // SIGTERM first; SIGKILL after this
  };

  // A fresh data folder in a folder under /tmp (short: the socket path has a length limit), made by
  // support/mariadb-install or copied from the CTest run's template, then mariadbd on
  // <dir>/run/mysqld.sock without networking, awaited until it answers.
  // root logs in through the socket as the system's root user (unix_socket authentication).
  static Result<std::unique_ptr<MariaDBServer>> Start();
  static Result<std::unique_ptr<MariaDBServer>> Start(Options options);

  ~MariaDBServer();  // stops the server and removes the folder
  MariaDBServer(const MariaDBServer&) = delete;
  MariaDBServer& operator=(const MariaDBServer&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::string socketPath() const;
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  // What a client needs to reach this server: {"--socket=<socket>"}.
  std::vector<std::string> clientArgs() const;
  // The server's error log (start-up problems end up here).
  std::string errorLog() const;

  // Runs the statements as root; the rows come back tab-separated, one per line, no heading.
  Result<std::string> rootSQL(std::string_view sql) const;
  // Logs in through the socket as user with password (given in an option file of the harness,
  // never on the command line) and runs the statements. Only the client's own options are read.
  Result<std::string> loginSQL(std::string_view user, std::string_view password, std::string_view sql) const;

  // SIGTERM, then SIGKILL once the stop timeout has passed; idempotent.
  void stop();

 private:
  MariaDBServer() = default;
  Result<void> install();
  Result<void> launch();
  Result<void> awaitReady();
  Result<std::string> runClient(std::vector<std::string> args, std::string_view sql) const;

  Options options_;
  TempDir dir_;
  std::unique_ptr<SpawnedProcess> process_;
  mutable int optionFiles_ = 0;
};

}  // namespace korvel::testing
