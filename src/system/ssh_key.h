// The panel's own SSH key: one ed25519 key in <data dir>/backup_ssh_ed25519 (OpenSSH private-key
// form, no passphrase, mode 0600), made on first use and never replaced, with which the panel logs
// in to SFTP destinations whose administrator added its public line to their authorised keys.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace korvel::system {

// The comment inside the key file and the user part of the public line.
inline constexpr std::string_view kBackupSSHKeyComment = "korvel-backup";

// An ed25519 key ready for a public-key login. Holds the secret seed: never log or print it.
class SSHSigner {
 public:
  SSHSigner(std::string seed, std::string publicKey, std::string privateKeyText);
  SSHSigner(SSHSigner&& other) noexcept = default;
  SSHSigner& operator=(SSHSigner&& other) noexcept = default;
  SSHSigner(const SSHSigner&) = delete;
  SSHSigner& operator=(const SSHSigner&) = delete;
  ~SSHSigner();

  // The public key in SSH wire form: string "ssh-ed25519", string <32 key bytes>.
  const std::string& publicKeyBlob() const { return publicBlob_; }
  // "ssh-ed25519 AAAA..." (no comment), as an authorized_keys line starts.
  std::string authorizedKey() const;
  // "SHA256:<unpadded Base64 of the blob's SHA-256>", as ssh-keygen -l prints it.
  std::string fingerprint() const;
  // The whole key file text ("-----BEGIN OPENSSH PRIVATE KEY-----" ...), for SSH libraries that
  // load a private key from memory. Secret.
  const std::string& privateKeyText() const { return privateText_; }
  // Signs data for an SSH public-key login: the signature blob string "ssh-ed25519", string <64
  // signature bytes>.
  Result<std::string> sign(std::string_view data) const;

 private:
  std::string seed_;        // 32 bytes
  std::string publicBlob_;  // wire form
  std::string privateText_;
};

// <data dir>/backup_ssh_ed25519.
std::string backupSSHKeyPath();

// The panel key, read from its file on every call (created when missing). A file that is there but
// cannot be parsed is never replaced: every call fails with the parse error until an operator
// removes it.
Result<SSHSigner> backupSSHSigner();

// The key's public line: "ssh-ed25519 AAAA... korvel-backup@<host name>".
Result<std::string> BackupSSHPublicKey();

// The host part of the public line: the host name, or "server" when it is empty or holds a space
// or a line break.
std::string backupSSHHostPart(std::string_view hostName);

// The OpenSSH private-key file text of a key given by its 32-byte seed, and the key parsed back
// from such text; the two halves of the key file format, apart for tests.
Result<std::string> encodeOpenSSHPrivateKey(std::string_view seed, std::string_view comment);
Result<SSHSigner> parseOpenSSHPrivateKey(std::string_view text);

}  // namespace korvel::system
