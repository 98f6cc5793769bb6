// One SSH source of an account transfer: the server an administrator moves accounts from. The
// first contact only exchanges keys and shows the server's key fingerprint; no credential goes to
// a server until the administrator has confirmed that fingerprint, and every later connection
// refuses any other key before the password is sent. Each command runs on a connection of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "system/sftp_ssh.h"

namespace korvel::system {

// The error of a pinned connection to a source whose key the administrator has not confirmed.
inline constexpr std::string_view ErrHostKeyNotConfirmed = "confirm the source server's SSH host key first";
inline constexpr std::string_view kHostKeyMismatchText = "host key does not match the confirmed fingerprint";

struct RemoteSSH {
  std::string Host;
  int Port = 0;  // 0 means 22
  std::string User;
  std::string Password;
  std::string HostKey;  // the confirmed "SHA256:..." fingerprint, or empty

  static constexpr std::chrono::seconds kFingerprintLimit{15};
  static constexpr std::chrono::seconds kDialLimit{20};
  // What Run keeps of a command's standard output; a listing never comes near it.
  static constexpr std::size_t kRunOutputCap = std::size_t{16} << 20;
  static constexpr std::size_t kRunErrorCap = 1000;

  // "host:port".
  std::string addr() const;
  // "invalid SSH host or user" unless the host and the user are sound.
  Result<void> validate() const;

  // The key exchange alone: the fingerprint of the key the server shows, or "ssh connection
  // failed: ...". No credential is sent, so a server the administrator has not confirmed never
  // sees the password.
  Result<std::string> Fingerprint() const;
  // A logged-in connection to a server showing exactly the confirmed key: "confirm the source
  // server's SSH host key first" without one, "host key does not match the confirmed
  // fingerprint" for another key (nothing sent), "ssh login failed: ..." for a refused password.
  Result<std::unique_ptr<SshConnection>> Dial() const;
  // Runs one shell command on a connection of its own; its standard output. A failure is
  // "remote command failed: <cause> <standard error, trimmed, first 1,000 bytes>"; the output
  // collected until then goes to outputOnFailure when given.
  Result<std::string> Run(std::string_view command, std::string* outputOnFailure = nullptr) const;
  // Runs the command and writes its standard output into a new file (0600, which must not exist).
  // With a cap above 0, a source that sends more than `cap` bytes is cut off there with "the
  // source sent more than <cap> bytes" (kind Quota). On any failure the partly written file is
  // removed.
  Result<void> StreamToFile(std::string_view command, const std::string& localPath, std::uint64_t cap = 0) const;

 private:
  SshLogin login(std::chrono::milliseconds connectLimit) const;
  Result<void> runInto(std::string_view command, ByteWriter& out) const;
};

}  // namespace korvel::system
