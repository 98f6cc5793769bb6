// SFTP destinations and the classic remote archive store: connect (time limit, pinned server key
// checked before any credential is sent, one login method), the write probe, uploads, the listing
// of the remote layout (backup/sftp_layout.h), downloads with decryption, the metadata readers
// and deletion. Every operation opens its own connection and closes it before it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backup/sftp_client.h"
#include "backup/sftp_layout.h"
#include "common/error.h"
#include "common/stream.h"
#include "system/sftp_ssh.h"

struct archive;

namespace korvel::backup {

struct SFTPTarget {
  std::string Host;
  int Port = 0;  // 0 means 22
  std::string User;
  std::string Password;
  std::string RemotePath;  // empty means "/"
  std::string HostKey;     // pinned "SHA256:..." fingerprint, empty while none is pinned
  bool UseKey = false;     // log in with the panel's own SSH key
  std::string KeyFile;     // a private-key file; takes precedence over the other methods
  // How long any single wait on the server may last before the operation fails; keepalives are
  // sent meanwhile. Tests shorten it.
  std::chrono::milliseconds InactivityLimit{std::chrono::seconds(60)};

  // RemotePath (or "/") cleaned.
  std::string Root() const;
  // Root joined with the parts, cleaned.
  std::string remote(std::initializer_list<std::string_view> parts) const;
};

// The answer of every remote operation: its result, and what was learnt of the server key, which
// callers need also on failure (to show or pin it, or to stop a run on a changed key).
template <typename T>
struct Remote {
  Result<T> result;
  std::string fingerprint;      // the server key seen; empty when none was presented
  bool hostKeyChanged = false;  // the refusal for a key other than the pinned one
};

// An open connection: the SFTP client first, the SSH connection it runs on after. Closing it
// (destroying it) closes both, in that order.
struct SftpSession {
  std::unique_ptr<system::SshConnection> connection;
  std::unique_ptr<SftpClient> sftp;
  ~SftpSession() { sftp.reset(); }
};

// The host-side pieces the store uses that live elsewhere: the backup stream's reader and the
// panel's own login key. Start-up sets them once; tests set their own.
struct SftpServices {
  std::function<Result<void>(ByteWriter& destination, ByteReader& source)> decryptStream;
  // The panel key as OpenSSH private-key text.
  std::function<Result<std::string>()> panelPrivateKey;
};
// The defaults are DecryptStream and the panel SSH key; tests replace them.
void setSftpServices(SftpServices services);

// connect: the fingerprint is returned whenever the server presented a key.
Remote<std::unique_ptr<SftpSession>> Open(const SFTPTarget& target);

struct BackupFileInfo {
  std::string FileName;  // relative to the root, "/"-separated
  std::string Username;
  std::string JobName;
  std::int64_t Timestamp = 0;  // Unix seconds
  std::uint64_t Size = 0;
  bool Encrypted = false;
};

Remote<void> TestSFTPConnection(const SFTPTarget& target);
// Uploads each file into {root}/{subFolder} under its base name. Each goes to a temporary name
// first and is renamed into place, so a reader never sees a half-written archive.
Remote<void> UploadToSFTP(std::string_view subFolder, const std::vector<std::string>& localPaths,
                          const SFTPTarget& target);
Remote<std::vector<BackupFileInfo>> ListBackupsOnSFTP(std::string_view user, const SFTPTarget& target);
// A new 0600 file restore-*.zip in the private scratch folder, decrypted; the caller removes it.
// Plain .zip archives are listed but never read (requireSealedBackup).
Remote<std::string> DownloadFromSFTP(std::string_view path, const SFTPTarget& target);
// The sidecar's metadata, once it is known to belong to the archive: it names the account of the
// archive's file name and equals the metadata at the head of the archive itself.
Remote<std::string> ReadRemoteMetadata(std::string_view path, const SFTPTarget& target);
Remote<void> DeleteFromSFTP(std::string_view path, const SFTPTarget& target);

Result<std::string> ReadBackupMetadata(const std::string& zipPath);
// The first entry named exactly `name`, at most its first 50 MiB.
Result<std::string> readZipEntry(struct archive* zip, std::string_view name);

inline constexpr std::uint64_t kMetadataCap = 50ULL * 1024 * 1024;

}  // namespace korvel::backup
