// Integration harness: a private nginx in a temporary prefix (configuration, pid, logs and every
// temporary path inside it) whose conf.d folder takes the panel's site files, checked with
// nginx -t and, when started, serving on the ports the sites name. Stopped by its process id when
// the owner goes away.
//
//   auto nginx = korvel::testing::NginxServer::Create();   // Result<unique_ptr<...>>
//   ASSERT_TRUE(nginx) << nginx.error().message();
//   korvel::system::setNginxSettings((*nginx)->settings());
//   korvel::system::WriteNginxConfig("shop.test", root, (*nginx)->confDir(), "default");
//   ASSERT_TRUE((*nginx)->start());
//   auto answer = korvel::testing::awaitStatus(port, "shop.test", "/", 200);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "support/http_client.h"
#include "support/spawned_process.h"
#include "support/temp_dir.h"
#include "system/nginx.h"

namespace korvel::testing {

class NginxServer {
 public:
  // A fresh prefix under the temporary folder (mode 0755, so that the workers reach what lies
  // below it) with nginx.conf, fastcgi_params and an empty conf.d. As root the workers run as
  // www-data, the user that owns the PHP-FPM sockets.
  static Result<std::unique_ptr<NginxServer>> Create();
  ~NginxServer();  // stops the server and removes the prefix
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  const std::filesystem::path& prefix() const { return prefix_.path(); }
  // The folder the site operations write to (their nginxDir).
  std::string confDir() const;
  // Settings that aim the panel's nginx operations at this prefix: the same binary with -c, -p
  // and -e, and a reload by signal through the prefix's pid file. Ports and the other fields keep
  // their defaults; tests set them.
  system::NginxSettings settings() const;
  // nginx -t on the prefix's whole configuration; nginx's own message on failure.
  Result<void> test() const;
  // Starts nginx in the foreground as a child of the test and waits until its pid file names it.
  Result<void> start();
  // SIGTERM, then SIGKILL when it has not ended after the grace time; idempotent.
  void stop();
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  std::string errorLog() const;
  // The master's worker processes right now.
  std::vector<pid_t> workers() const;
  // Waits until none of these workers is left: a reload only signals the master, and until the
  // old workers have gone a request may still meet the previous configuration.
  Result<void> awaitWorkersGone(const std::vector<pid_t>& old,
                                std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;

 private:
  NginxServer() = default;
  std::vector<std::string> baseArgs() const;

  TempDir prefix_;
  std::unique_ptr<SpawnedProcess> process_;
};

// GET path from 127.0.0.1:port with the given Host header (HTTP/1.0, connection closed after);
// an error when no answer came.
Result<HttpReply> httpGet(int port, std::string_view host, std::string_view path);

// httpGet until the answer has the status (nginx applies a reload a moment after the signal);
// the last answer or error once the deadline has passed.
Result<HttpReply> awaitStatus(int port, std::string_view host, std::string_view path, int status,
                              std::chrono::milliseconds deadline = std::chrono::seconds(20));

// The same, until the answer is 200 with exactly this body.
Result<HttpReply> awaitBody(int port, std::string_view host, std::string_view path, std::string_view body,
                            std::chrono::milliseconds deadline = std::chrono::seconds(20));

// Runs a program with arguments through the panel's runner; the output, or the failure with it.
Result<std::string> runTool(const std::string& program, const std::vector<std::string>& args);

// runTool for useradd, userdel and their kin, which lock the user database: tests running in
// parallel may hold that lock a moment, so a refusal that names it is tried again.
Result<std::string> runUserTool(const std::string& program, const std::vector<std::string>& args);

}  // namespace korvel::testing
