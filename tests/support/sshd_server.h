// Integration harness: a private OpenSSH server on a free loopback port, with its own host key, a
// throw-away client key pair and authorized keys kept in its folder, started by a test and
// stopped by its process id when the owner goes away.
//
//   auto sshd = korvel::testing::SshdServer::Start();   // Result<unique_ptr<...>>
//   ASSERT_TRUE(sshd) << sshd.error().message();
//   ASSERT_TRUE((*sshd)->authorize("alice"));
//   auto out = (*sshd)->runAs("alice", "id -un");         // the output, or an error with it
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "support/spawned_process.h"
#include "support/temp_dir.h"

namespace korvel::testing {

class SshdServer {
 public:
  struct Options {
    // PAM's account and session checks, as Debian's sshd runs them (UsePAM yes). Without PAM,
    // sshd reads the shadow entry itself and also refuses a user whose password field begins
    // with "!" (a user made without a password), whatever the key.
    bool usePam = false;
    // Password log-in besides keys (sshd checks the shadow entry itself without PAM).
    bool passwordAuth = false;
    // Flags for internal-sftp, e.g. "-P posix-rename@openssh.com" to withhold that extension.
    std::string sftpFlags{};
    // Lines added at the end of sshd_config (a ForceCommand, a LogLevel).
    std::string extraConfig{};
    std::chrono::seconds startTimeout{20};
  };

  // A fresh folder under /tmp (mode 0755: sshd reads the authorized keys as the user), host and
  // client keys made by ssh-keygen, sshd -D -e on 127.0.0.1:<free port>, awaited until the port
  // answers. Public-key log-in only; SFTP by internal-sftp.
  static Result<std::unique_ptr<SshdServer>> Start();
  static Result<std::unique_ptr<SshdServer>> Start(Options options);

  ~SshdServer();  // stops the server and removes the folder
  SshdServer(const SshdServer&) = delete;
  SshdServer& operator=(const SshdServer&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  // The client's private key (ed25519, no passphrase, 0600); its public half is clientKey().pub.
  std::filesystem::path clientKey() const { return dir_.path() / "client_key"; }
  std::string clientPublicKey() const;
  // Lets the client key log in as user: sshd reads <dir>/authorized_keys/<user>.
  Result<void> authorize(std::string_view user) const;
  // ssh with the client key as user@127.0.0.1 running command (no configuration, known hosts or
  // agent of the test's own user read); its output, or an error holding the output.
  Result<std::string> runAs(std::string_view user, std::string_view command) const;
  // What sshd has logged (-e: to the harness's output file).
  std::string log() const;

  // SIGTERM, then SIGKILL after a grace time; idempotent.
  void stop();

 private:
  SshdServer() = default;
  Result<void> start(const Options& options);

  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<SpawnedProcess> process_;
};

}  // namespace korvel::testing
