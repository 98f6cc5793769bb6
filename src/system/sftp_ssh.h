// One SSH connection to an SFTP server (libssh2): the TCP connect under a time limit, the server
// key's fingerprint compared with the pinned one right after the key exchange and before any
// credential is sent, then one login method. Every wait on the socket afterwards is bounded by
// an inactivity limit, with keepalives while idle, so a stalled server fails the operation
// instead of holding it forever. Nothing of the host's SSH configuration or known hosts is read.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/stream.h"

// libssh2's own names for its opaque types, declared here so that callers need not include it.
using LIBSSH2_SESSION = struct _LIBSSH2_SESSION;  // NOLINT(readability-identifier-naming)
using LIBSSH2_CHANNEL = struct _LIBSSH2_CHANNEL;  // NOLINT(readability-identifier-naming)

namespace korvel::system {

struct SshLogin {
  std::string host;
  int port = 22;
  std::string user;
  // Exactly one method: a private key (OpenSSH or PEM text) when privateKey is set, else the password.
  std::string password;
  std::string privateKey;
  // Where the key came from, for "ssh key <origin>: ..." errors.
  std::string keyOrigin;
  // "SHA256:..." or empty: any server key is accepted while nothing is pinned.
  std::string pinnedHostKey;
  std::chrono::milliseconds connectLimit{std::chrono::seconds(15)};
  std::chrono::milliseconds inactivityLimit{std::chrono::seconds(60)};
};

// What was learnt of the server key, also when the connection then failed.
struct HostKeySeen {
  std::string fingerprint;  // "SHA256:" + unpadded Base64 of the key's SHA-256; empty if none was shown
  bool changed = false;     // set where the key was compared and differed from the pin
};

// "SHA256:" followed by the unpadded standard Base64 of a 32-byte digest.
std::string sshFingerprint(std::span<const unsigned char> sha256);

class SshChannel;

class SshConnection {
 public:
  ~SshConnection();
  SshConnection(const SshConnection&) = delete;
  SshConnection& operator=(const SshConnection&) = delete;

  // The error of a failed connect is "ssh connection failed: ..." (also for a refused login),
  // the host-key refusal's own text when seen.changed is set, or "ssh key <origin>: ..." for a
  // key the library cannot read.
  static Result<std::unique_ptr<SshConnection>> open(const SshLogin& login, HostKeySeen& seen);
  // The first half of open: the TCP connection, the key exchange and the host-key check against
  // the pin. No credential has been sent when it returns; authenticate sends one.
  static Result<std::unique_ptr<SshConnection>> handshake(const SshLogin& login, HostKeySeen& seen);
  // The login's one method; the library's refusal as "ssh: unable to authenticate: ...".
  Result<void> authenticate(const SshLogin& login);

  // A session channel running the named subsystem ("sftp").
  Result<std::unique_ptr<SshChannel>> subsystem(std::string_view name);
  // A session channel running one command through the account's shell on the server.
  Result<std::unique_ptr<SshChannel>> exec(std::string_view command);

  LIBSSH2_SESSION* session() const { return session_; }
  int socket() const { return fd_; }
  std::chrono::milliseconds inactivityLimit() const { return inactivityLimit_; }
  // The library's last error as "<context>: <text>".
  Error lastError(std::string_view context) const;

 private:
  SshConnection() = default;
  int fd_ = -1;
  LIBSSH2_SESSION* session_ = nullptr;
  std::chrono::milliseconds inactivityLimit_{std::chrono::seconds(60)};
};

// A channel of a connection that outlives it not.
class SshChannel {
 public:
  SshChannel(SshConnection& connection, LIBSSH2_CHANNEL* channel) : connection_(connection), channel_(channel) {}
  ~SshChannel();
  SshChannel(const SshChannel&) = delete;
  SshChannel& operator=(const SshChannel&) = delete;

  Result<void> writeAll(std::string_view bytes);
  // Exactly buffer.size() bytes; the end of the channel before that is an error.
  Result<void> readExact(std::span<char> buffer);

  // How a command channel ended: its exit status, or the signal that ended it.
  struct CommandEnd {
    int exitStatus = 0;
    std::string signal;  // "" when it exited
  };
  // Reads an exec channel to its end: standard output into `out`, standard error kept up to
  // `errorCap` bytes in `errorText` (the rest read and dropped). Both streams are read in turn,
  // so a command that writes much to one of them never stalls behind the other, and a source
  // cannot fill memory through either.
  Result<CommandEnd> drain(ByteWriter& out, std::string& errorText, std::size_t errorCap);

 private:
  SshConnection& connection_;
  LIBSSH2_CHANNEL* channel_;
};

// The text of ErrHostKeyChanged; callers recognise the refusal by HostKeySeen::changed, not by this.
inline constexpr std::string_view kHostKeyChangedText =
    "SFTP server host key changed (possible man-in-the-middle); verify it and re-save the destination";

}  // namespace korvel::system
