#include "backup/sftp.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <utility>

#include "backup/stream.h"
#include "common/fd_io.h"
#include "config/config.h"
#include "system/ssh_key.h"

namespace korvel::backup {
namespace {

std::mutex& sftpServicesMutex() {
  static std::mutex mutex;
  return mutex;
}
// The backup stream and the panel key by default; tests put stand-ins in their place.
SftpServices& sftpServicesSlot() {
  static SftpServices services{
      .decryptStream = [](ByteWriter& destination, ByteReader& source) { return DecryptStream(destination, source); },
      .panelPrivateKey = []() -> Result<std::string> { return TRY(system::backupSSHSigner()).privateKeyText(); },
  };
  return services;
}
SftpServices currentSftpServices() {
  std::lock_guard lock(sftpServicesMutex());
  return sftpServicesSlot();
}

// Reads a whole small local file (a private key); the error names the path as open(2) does.
Result<std::string> readLoginKeyFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failErrno("open", path);
  FdReader reader(fd);
  StringWriter text;
  const Result<std::uint64_t> copied = copyStream(text, reader);
  ::close(fd);
  if (!copied) return std::unexpected(copied.error());
  return text.take();
}

Result<system::SshLogin> loginFor(const SFTPTarget& target) {
  system::SshLogin login;
  login.host = target.Host;
  login.port = target.Port == 0 ? 22 : target.Port;
  login.user = target.User;
  login.pinnedHostKey = target.HostKey;
  login.inactivityLimit = target.InactivityLimit;
  if (!target.KeyFile.empty()) {
    login.privateKey = TRY(readLoginKeyFile(target.KeyFile));
    login.keyOrigin = target.KeyFile;
  } else if (target.UseKey) {
    const SftpServices services = currentSftpServices();
    if (!services.panelPrivateKey) return internal("the panel SSH key is not available");
    login.privateKey = TRY(services.panelPrivateKey());
    login.keyOrigin = "backup_ssh_ed25519";
  } else {
    login.password = target.Password;
  }
  return login;
}

template <typename T>
Remote<T> remoteFailure(Error error, std::string fingerprint = {}, bool changed = false) {
  return Remote<T>{std::unexpected(std::move(error)), std::move(fingerprint), changed};
}

// Runs `work` on a fresh connection, which is closed before the answer is returned.
template <typename T, typename Work>
Remote<T> withSftp(const SFTPTarget& target, Work&& work) {
  Remote<std::unique_ptr<SftpSession>> opened = Open(target);
  if (!opened.result) return remoteFailure<T>(opened.result.error(), opened.fingerprint, opened.hostKeyChanged);
  std::unique_ptr<SftpSession> session = std::move(*opened.result);
  Result<T> outcome = work(*session->sftp);
  session.reset();
  return Remote<T>{std::move(outcome), std::move(opened.fingerprint), false};
}

std::string baseName(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string randomSuffix() {
  std::array<unsigned char, 8> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Unique enough within one connection; the rename decides the final name anyway.
    return fmt::format("{:x}{:x}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

Result<void> uploadOneFile(SftpClient& sftp, const std::string& localPath, const std::string& folder) {
  const int fd = ::open(localPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failErrno("open", localPath);
  const std::string finalName = folder + "/" + baseName(localPath);
  // Hidden, and no archive name by the file-name grammar, so a listing never shows it.
  const std::string temporary = folder + "/." + baseName(localPath) + ".upload-" + randomSuffix();
  const Result<SftpHandle> handle =
      sftp.open(temporary, SftpClient::OpenWrite | SftpClient::OpenCreate | SftpClient::OpenExclusive, 0600);
  if (!handle) {
    ::close(fd);
    return wrapped("create remote file", handle.error());
  }
  FdReader source(fd);
  const Result<std::uint64_t> copied = sftp.upload(*handle, source);
  ::close(fd);
  const Result<void> closed = sftp.close(*handle);
  Result<void> done = !copied ? Result<void>(std::unexpected(copied.error())) : closed;
  if (done) done = sftp.renameOver(temporary, finalName);
  if (!done) {
    (void)sftp.remove(temporary);
    return wrapped("upload failed", done.error());
  }
  return {};
}

void listBackupFolder(SftpClient& sftp, const std::string& folder, const std::string& relative, int depth,
                      std::string_view user, std::vector<BackupFileInfo>& found) {
  const Result<std::vector<SftpEntry>> entries = sftp.list(folder);
  if (!entries) return;  // a folder that cannot be read is passed over
  for (const SftpEntry& entry : *entries) {
    const std::string rel = relative.empty() ? entry.name : relative + "/" + entry.name;
    if (entry.attrs.isDirectory()) {
      if (depth < 2)
        listBackupFolder(sftp, folder == "/" ? "/" + entry.name : folder + "/" + entry.name, rel, depth + 1, user,
                         found);
      continue;
    }
    const std::optional<BackupName> name = ParseBackupFilename(entry.name, user);
    if (!name) continue;
    found.push_back(
        BackupFileInfo{rel, name->user, name->job, name->unixSeconds, entry.attrs.size, entry.name.ends_with(".enc")});
  }
}

// A new 0600 "restore-*.zip" in the private scratch folder.
Result<std::pair<int, std::string>> makeRestoreFile() {
  std::string path = config::PrivateTmpDir() + "/restore-XXXXXX.zip";
  const int fd = ::mkostemps(path.data(), 4, O_CLOEXEC);
  if (fd < 0) return failErrno("create temporary file");
  return std::pair{fd, path};
}

// libarchive's callbacks over a remote file read at offsets, so a zip's central directory is
// read from its end without fetching the whole archive.
struct RemoteZipSource {
  SftpClient* sftp;
  SftpHandle handle;
  std::uint64_t size;
  std::uint64_t position = 0;
  std::string buffer = std::string(SftpClient::kChunk, '\0');
  std::string problem;
};

la_ssize_t remoteZipRead(struct archive* zip, void* data, const void** block) {
  auto* source = static_cast<RemoteZipSource*>(data);
  const Result<std::size_t> got = source->sftp->readAt(source->handle, source->position, source->buffer);
  if (!got) {
    source->problem = got.error().message();
    archive_set_error(zip, EIO, "%s", source->problem.c_str());
    return -1;
  }
  source->position += *got;
  *block = source->buffer.data();
  return static_cast<la_ssize_t>(*got);
}

la_int64_t remoteZipSeek(struct archive* /*zip*/, void* data, la_int64_t offset, int whence) {
  auto* source = static_cast<RemoteZipSource*>(data);
  const auto base = whence == SEEK_SET   ? 0
                    : whence == SEEK_CUR ? static_cast<la_int64_t>(source->position)
                                         : static_cast<la_int64_t>(source->size);
  const la_int64_t target = base + offset;
  if (target < 0) return ARCHIVE_FATAL;
  source->position = static_cast<std::uint64_t>(target);
  return target;
}

la_int64_t remoteZipSkip(struct archive* zip, void* data, la_int64_t request) {
  auto* source = static_cast<RemoteZipSource*>(data);
  const la_int64_t from = static_cast<la_int64_t>(source->position);
  const la_int64_t to = remoteZipSeek(zip, data, request, SEEK_CUR);
  return to < 0 ? 0 : to - from;
}

struct ArchiveCloser {
  void operator()(struct archive* zip) const { archive_read_free(zip); }
};

Result<std::string> readRemoteZipMetadata(SftpClient& sftp, const std::string& path) {
  const SftpAttrs attrs = TRY(sftp.stat(path));
  const SftpHandle handle = TRY(sftp.open(path, SftpClient::OpenRead));
  RemoteZipSource source{&sftp, handle, attrs.size, 0, std::string(SftpClient::kChunk, '\0'), {}};
  std::unique_ptr<struct archive, ArchiveCloser> zip(archive_read_new());
  archive_read_support_format_zip_seekable(zip.get());
  archive_read_set_read_callback(zip.get(), remoteZipRead);
  archive_read_set_seek_callback(zip.get(), remoteZipSeek);
  archive_read_set_skip_callback(zip.get(), remoteZipSkip);
  archive_read_set_callback_data(zip.get(), &source);
  Result<std::string> metadata;
  if (archive_read_open1(zip.get()) != ARCHIVE_OK) {
    metadata = fail(ErrorKind::BadInput, fmt::format("failed to open zip: {}", archive_error_string(zip.get())));
  } else {
    metadata = readZipEntry(zip.get(), "metadata.json");
  }
  zip.reset();
  (void)sftp.close(handle);
  return metadata;
}

}  // namespace

void setSftpServices(SftpServices services) {
  std::lock_guard lock(sftpServicesMutex());
  sftpServicesSlot() = std::move(services);
}

std::string SFTPTarget::Root() const { return cleanRemotePath(RemotePath.empty() ? "/" : RemotePath); }

std::string SFTPTarget::remote(std::initializer_list<std::string_view> parts) const {
  std::string joined = Root();
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    joined += "/";
    joined.append(part);
  }
  return cleanRemotePath(joined);
}

Remote<std::unique_ptr<SftpSession>> Open(const SFTPTarget& target) {
  const Result<system::SshLogin> login = loginFor(target);
  if (!login) return remoteFailure<std::unique_ptr<SftpSession>>(login.error());
  system::HostKeySeen seen;
  Result<std::unique_ptr<system::SshConnection>> connection = system::SshConnection::open(*login, seen);
  if (!connection)
    return remoteFailure<std::unique_ptr<SftpSession>>(connection.error(), seen.fingerprint, seen.changed);
  auto session = std::make_unique<SftpSession>();
  session->connection = std::move(*connection);
  Result<std::unique_ptr<SftpClient>> sftp = SftpClient::start(*session->connection);
  if (!sftp) {
    return remoteFailure<std::unique_ptr<SftpSession>>(Error::wrap("sftp initialization failed", sftp.error()),
                                                       seen.fingerprint);
  }
  session->sftp = std::move(*sftp);
  return Remote<std::unique_ptr<SftpSession>>{std::move(session), seen.fingerprint, false};
}

Remote<void> TestSFTPConnection(const SFTPTarget& target) {
  return withSftp<void>(target, [&](SftpClient& sftp) -> Result<void> {
    const std::string root = target.Root();
    if (const Result<void> made = sftp.mkdirAll(root); !made) {
      return wrapped("cannot access or create the remote path", made.error());
    }
    const std::string probe = target.remote({".korvel_write_test"});
    const Result<SftpHandle> handle =
        sftp.open(probe, SftpClient::OpenWrite | SftpClient::OpenCreate | SftpClient::OpenTruncate);
    if (!handle) return wrapped("path exists, but write permission was denied", handle.error());
    (void)sftp.close(*handle);
    (void)sftp.remove(probe);
    return {};
  });
}

Remote<void> UploadToSFTP(std::string_view subFolder, const std::vector<std::string>& localPaths,
                          const SFTPTarget& target) {
  return withSftp<void>(target, [&](SftpClient& sftp) -> Result<void> {
    const std::string folder = target.remote({subFolder});
    (void)sftp.mkdirAll(folder);  // the create below reports a folder that is not there
    for (const std::string& path : localPaths) TRY_VOID(uploadOneFile(sftp, path, folder));
    return {};
  });
}

Remote<std::vector<BackupFileInfo>> ListBackupsOnSFTP(std::string_view user, const SFTPTarget& target) {
  return withSftp<std::vector<BackupFileInfo>>(target, [&](SftpClient& sftp) -> Result<std::vector<BackupFileInfo>> {
    std::vector<BackupFileInfo> found;
    listBackupFolder(sftp, target.Root(), "", 0, user, found);
    return found;
  });
}

Remote<std::string> DownloadFromSFTP(std::string_view path, const SFTPTarget& target) {
  const Result<std::string> rel = remoteRel(path);
  if (!rel) return remoteFailure<std::string>(rel.error());
  return withSftp<std::string>(target, [&](SftpClient& sftp) -> Result<std::string> {
    const Result<SftpHandle> handle = sftp.open(target.remote({*rel}), SftpClient::OpenRead);
    if (!handle) return wrapped("open remote file", handle.error());
    const Result<std::pair<int, std::string>> local = makeRestoreFile();
    if (!local) {
      (void)sftp.close(*handle);
      return std::unexpected(local.error());
    }
    const auto [fd, localPath] = *local;
    FdWriter destination(fd);
    Result<void> copied;
    {
      const std::unique_ptr<ByteReader> source = sftp.reader(*handle);
      if (rel->ends_with(".enc")) {
        const SftpServices services = currentSftpServices();
        copied = services.decryptStream ? services.decryptStream(destination, *source)
                                        : Result<void>(internal("backup decryption is not available"));
      } else if (const Result<std::uint64_t> plain = copyStream(destination, *source); !plain) {
        copied = std::unexpected(plain.error());
      }
    }
    (void)sftp.close(*handle);
    if (copied && ::close(fd) != 0) copied = failErrno("close", localPath);
    if (!copied) {
      ::close(fd);
      ::unlink(localPath.c_str());
      return std::unexpected(copied.error());
    }
    return localPath;
  });
}

Remote<std::string> ReadRemoteMetadata(std::string_view path, const SFTPTarget& target) {
  const Result<std::string> rel = remoteRel(path);
  if (!rel) return remoteFailure<std::string>(rel.error());
  return withSftp<std::string>(target, [&](SftpClient& sftp) -> Result<std::string> {
    if (!rel->ends_with(".enc")) return readRemoteZipMetadata(sftp, target.remote({*rel}));
    const Result<SftpHandle> handle = sftp.open(target.remote({metaName(*rel)}), SftpClient::OpenRead);
    if (!handle) return notFound("metadata file not found next to backup");
    const SftpServices services = currentSftpServices();
    StringWriter plaintext;
    Result<void> decrypted;
    {
      const std::unique_ptr<ByteReader> source = sftp.reader(*handle, kMetadataCap);
      decrypted = services.decryptStream ? services.decryptStream(plaintext, *source)
                                         : Result<void>(internal("backup decryption is not available"));
    }
    (void)sftp.close(*handle);
    TRY_VOID(decrypted);
    return plaintext.take();
  });
}

Remote<void> DeleteFromSFTP(std::string_view path, const SFTPTarget& target) {
  const Result<std::string> rel = remoteRel(path);
  if (!rel) return remoteFailure<void>(rel.error());
  return withSftp<void>(target, [&](SftpClient& sftp) -> Result<void> {
    const std::string full = target.remote({*rel});
    const Result<SftpAttrs> attrs = sftp.lstat(full);
    if (!attrs) return {};  // nothing there: nothing to do
    if (attrs->isDirectory()) return sftp.removeAll(full);
    if (rel->ends_with(".enc")) (void)sftp.remove(target.remote({metaName(*rel)}));
    return sftp.remove(full);
  });
}

Result<std::string> readZipEntry(struct archive* zip, std::string_view name) {
  struct archive_entry* entry = nullptr;
  while (true) {
    const int rc = archive_read_next_header(zip, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return fail(ErrorKind::BadInput, fmt::format("read zip: {}", archive_error_string(zip)));
    const char* entryName = archive_entry_pathname(entry);
    if (entryName == nullptr || std::string_view(entryName) != name) continue;
    std::string content;
    std::array<char, std::size_t{64} * 1024> block{};
    while (content.size() < kMetadataCap) {
      const std::size_t want = std::min<std::size_t>(block.size(), kMetadataCap - content.size());
      const la_ssize_t got = archive_read_data(zip, block.data(), want);
      if (got < 0) return fail(ErrorKind::BadInput, fmt::format("read {}: {}", name, archive_error_string(zip)));
      if (got == 0) break;
      content.append(block.data(), static_cast<std::size_t>(got));
    }
    return content;
  }
  return notFound(fmt::format("{} not found in backup", name));
}

Result<std::string> ReadBackupMetadata(const std::string& zipPath) {
  std::unique_ptr<struct archive, ArchiveCloser> zip(archive_read_new());
  archive_read_support_format_zip(zip.get());
  if (archive_read_open_filename(zip.get(), zipPath.c_str(), std::size_t{64} * 1024) != ARCHIVE_OK) {
    return fail(ErrorKind::BadInput, fmt::format("failed to open zip: {}", archive_error_string(zip.get())));
  }
  return readZipEntry(zip.get(), "metadata.json");
}

}  // namespace korvel::backup
