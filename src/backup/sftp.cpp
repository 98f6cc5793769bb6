/*
 * Moves sealed backups to and from an SFTP server: upload, listing, download with decryption,
 * metadata reading and deletion. The public operations go through withSftp, which opens a
 * connection for that one call, runs the work on it and closes it again; answers come back as
 * Remote, a result together with the host key fingerprint seen. Paths given by callers for reading
 * or deleting pass through remoteRel before a connection is made. Decryption and the panel's
 * private key come from a replaceable set of services, copied under a mutex when needed. The
 * functions at the end read metadata from a local, already decrypted zip.
 */
#include "backup/sftp.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <mutex>
#include <utility>

#include "backup/stream.h"
#include "common/fd_io.h"
#include "config/config.h"
#include "system/safety.h"
#include "system/ssh_key.h"

namespace korvel::backup {
namespace {

// Guards the slot below; both are static locals, so they are built on first use.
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
// Copies under the lock, so that slow work such as decrypting a whole archive runs without
// blocking others.
SftpServices currentSftpServices() {
  std::lock_guard lock(sftpServicesMutex());
  return sftpServicesSlot();
}

// Reads a whole small local file (a private key); the error names the path as open(2) does.
Result<std::string> readLoginKeyFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by programs this process starts.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failErrno("open", path);
  FdReader reader(fd);
  StringWriter text;
  const Result<std::uint64_t> copied = copyStream(text, reader);
  ::close(fd);
  // Looked at only after the close, so the descriptor is released on success and failure alike.
  if (!copied) return std::unexpected(copied.error());
  return text.take();
}

// Chooses one way to log in: a key file wins over the panel key, and the password is used only
// when neither is set. Credentials that lose are not passed on.
Result<system::SshLogin> loginFor(const SFTPTarget& target) {
  system::SshLogin login;
  login.host = target.Host;
  // Port 0 stands for "not set" and becomes the standard SSH port.
  login.port = target.Port == 0 ? 22 : target.Port;
  login.user = target.User;
  login.pinnedHostKey = target.HostKey;
  login.inactivityLimit = target.InactivityLimit;
  if (!target.KeyFile.empty()) {
    login.privateKey = TRY(readLoginKeyFile(target.KeyFile));
    login.keyOrigin = target.KeyFile;
  } else if (target.UseKey) {
    const SftpServices services = currentSftpServices();
    // setSftpServices stores what it is given without filling gaps, and calling an empty
    // std::function would throw; this turns that case into an error.
    if (!services.panelPrivateKey) return internal("the panel SSH key is not available");
    login.privateKey = TRY(services.panelPrivateKey());
    login.keyOrigin = "backup_ssh_ed25519";
  } else {
    login.password = target.Password;
  }
  return login;
}

// The defaults suit failures that happen before a server was contacted: no fingerprint and no
// changed key.
template <typename T>
Remote<T> remoteFailure(Error error, std::string fingerprint = {}, bool changed = false) {
  return Remote<T>{std::unexpected(std::move(error)), std::move(fingerprint), changed};
}

// Runs `work` on a fresh connection, which is closed before the answer is returned.
template <typename T, typename Work>
Remote<T> withSftp(const SFTPTarget& target, Work&& work) {
  Remote<std::unique_ptr<SftpSession>> opened = Open(target);
  // Passes on the fingerprint and the changed flag even though opening failed; callers need them
  // to tell a changed key from other errors.
  if (!opened.result) return remoteFailure<T>(opened.result.error(), opened.fingerprint, opened.hostKeyChanged);
  std::unique_ptr<SftpSession> session = std::move(*opened.result);
  Result<T> outcome = work(*session->sftp);
  // Closes the connection now. outcome must therefore own its data and not refer to the session.
  session.reset();
  // The changed flag is false because the connection was opened, so any error in outcome comes
  // from the work itself.
  return Remote<T>{std::move(outcome), std::move(opened.fingerprint), false};
}

// A path without a slash is returned whole; one ending in a slash gives an empty name.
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
  // Two digits per byte keep leading zeros, so 8 bytes always give 16 characters.
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

// Writes to a temporary name and renames at the end, so that the final name never shows a
// half-written file. An existing file of that name is replaced only by the rename.
Result<void> uploadOneFile(SftpClient& sftp, const std::string& localPath, const std::string& folder) {
  const int fd = ::open(localPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failErrno("open", localPath);
  const std::string finalName = folder + "/" + baseName(localPath);
  // Hidden, and no archive name by the file-name grammar, so a listing never shows it.
  const std::string temporary = folder + "/." + baseName(localPath) + ".upload-" + randomSuffix();
  // Exclusive creation fails if the temporary name is already there, so two uploads cannot write
  // into one file. Mode 0600 limits the file to its owner.
  const Result<SftpHandle> handle =
      sftp.open(temporary, SftpClient::OpenWrite | SftpClient::OpenCreate | SftpClient::OpenExclusive, 0600);
  if (!handle) {
    ::close(fd);
    return wrapped("create remote file", handle.error());
  }
  FdReader source(fd);
  const Result<std::uint64_t> copied = sftp.upload(*handle, source);
  ::close(fd);
  // The handle is closed even when copying failed, and the result is kept, because a server may
  // report a write problem only at close.
  const Result<void> closed = sftp.close(*handle);
  // An error from copying takes precedence over one from closing, as it is the earlier cause.
  Result<void> done = !copied ? Result<void>(std::unexpected(copied.error())) : closed;
  if (done) done = sftp.renameOver(temporary, finalName);
  if (!done) {
    (void)sftp.remove(temporary);
    return wrapped("upload failed", done.error());
  }
  return {};
}

// Walks the root at depth 0 and two levels of folders below it, which fits "date/time/file".
// Folders deeper down are not entered, so the walk stays bounded.
void listBackupFolder(SftpClient& sftp, const std::string& folder, const std::string& relative, int depth,
                      std::string_view user, std::vector<BackupFileInfo>& found) {
  const Result<std::vector<SftpEntry>> entries = sftp.list(folder);
  if (!entries) return;  // a folder that cannot be read is passed over
  for (const SftpEntry& entry : *entries) {
    // Builds the path relative to the root without a leading slash; this is the FileName that
    // pruning splits and the delete and download calls take back.
    const std::string rel = relative.empty() ? entry.name : relative + "/" + entry.name;
    if (entry.attrs.isDirectory()) {
      if (depth < 2)
        listBackupFolder(sftp, folder == "/" ? "/" + entry.name : folder + "/" + entry.name, rel, depth + 1, user,
                         found);
      continue;
    }
    const std::optional<BackupName> name = ParseBackupFilename(entry.name, user);
    // Files whose names do not parse as backups are left out, without an error.
    if (!name) continue;
    found.push_back(
        BackupFileInfo{rel, name->user, name->job, name->unixSeconds, entry.attrs.size, entry.name.ends_with(".enc")});
  }
}

// A new 0600 "restore-*.zip" in the private scratch folder.
Result<std::pair<int, std::string>> makeRestoreFile() {
  std::string path = config::PrivateTmpDir() + "/restore-XXXXXX.zip";
  // The 4 is the length of ".zip", which tells mkostemps where the six X characters end. It writes
  // the chosen name into path itself, so path must be writable and is returned afterwards.
  const int fd = ::mkostemps(path.data(), 4, O_CLOEXEC);
  if (fd < 0) return failErrno("create temporary file");
  return std::pair{fd, path};
}

// Lets a unique_ptr release libarchive's handle, whichever return is taken.
struct ArchiveCloser {
  void operator()(struct archive* zip) const { archive_read_free(zip); }
};

// A sealed sidecar of another account's archive, or of another backup of this account, put
// beside an archive must not show its details as this archive's: the sidecar counts only when it
// names the account of the archive's file name and is the very metadata the archive holds.
Result<void> checkSidecarAccount(std::string_view archiveRel, std::string_view metadata) {
  // With exceptions switched off, broken JSON gives a discarded value, which is not an object. The
  // account then stays empty and the sidecar is refused below.
  const nlohmann::json document = nlohmann::json::parse(metadata, nullptr, false);
  std::string account;
  if (document.is_object()) {
    const auto named = document.find("account");
    if (named != document.end() && named->is_object()) {
      const auto username = named->find("username");
      if (username != named->end() && username->is_string()) account = username->get<std::string>();
    }
  }
  const std::size_t slash = archiveRel.rfind('/');
  const std::string_view leaf = slash == std::string_view::npos ? archiveRel : archiveRel.substr(slash + 1);
  // The name from the document is passed as the expected user when parsing the file name, instead
  // of splitting the name here by its own rules.
  if (!account.empty() && ParseBackupFilename(leaf, account)) return {};
  return badInput(
      fmt::format("metadata file does not belong to its backup: it names the account {}", system::QuotedText(account)));
}

// The archive's first entry, inflated from the plaintext of the sealed archive as it is opened:
// once the entry's deflated data ends the decryption is stopped, so only the first chunks of the
// archive are fetched. The entry may give its sizes in its header or in a data descriptor after
// its data (a large metadata document is written in pieces); the end of the deflated data tells
// where it ends either way.
class ArchiveFirstEntry final : public ByteWriter {
 public:
  ArchiveFirstEntry() {
    // On the heap, as zlib's internal state keeps a pointer back to its z_stream and the address
    // must not change.
    stream_ = std::make_unique<z_stream>();
    // Negative window bits select raw deflate data, the form inside a zip, which has no zlib
    // header or checksum. If this fails, the null stream_ is reported by inflatePart, since a
    // constructor cannot return an error.
    if (inflateInit2(stream_.get(), -MAX_WBITS) != Z_OK) stream_.reset();
  }
  ~ArchiveFirstEntry() override {
    if (stream_) inflateEnd(stream_.get());
  }
  ArchiveFirstEntry(const ArchiveFirstEntry&) = delete;
  ArchiveFirstEntry& operator=(const ArchiveFirstEntry&) = delete;
  ArchiveFirstEntry(ArchiveFirstEntry&&) = delete;
  ArchiveFirstEntry& operator=(ArchiveFirstEntry&&) = delete;

  // Collects bytes until the local header is complete, then inflates the rest. Once the entry is
  // finished it returns an error on purpose, which is how the decryption is made to stop; the
  // caller must ask done() to tell this from a real failure.
  Result<void> write(std::string_view bytes) override {
    if (done_) return badInput("the first entry is read");
    if (!inData_) {
      // The header may arrive split over several writes, so it is gathered before being read.
      header_.append(bytes);
      const std::optional<std::size_t> dataAt = TRY(headerEnd());
      if (!dataAt) return {};
      inData_ = true;
      // The write that completes the header usually carries the first data as well; those bytes
      // are inflated here and not lost.
      return inflatePart(std::string_view(header_).substr(*dataAt));
    }
    return inflatePart(bytes);
  }
  bool done() const { return done_; }
  const std::string& name() const { return name_; }
  const std::string& content() const { return content_; }

 private:
  static constexpr std::size_t kLocalHeader = 30;

  // Reads a little-endian number, highest byte first from the back: bytes 50 4b 03 04 give
  // 0x04034b50. The cast to unsigned char prevents sign extension of bytes above 7f. The caller
  // checks that the header is long enough.
  std::uint32_t field(std::size_t at, std::size_t width) const {
    std::uint32_t value = 0;
    for (std::size_t i = width; i-- > 0;) value = (value << 8U) | static_cast<unsigned char>(header_[at + i]);
    return value;
  }
  // Where the entry's data begins, once the whole local header is there.
  Result<std::optional<std::size_t>> headerEnd() {
    // An empty optional means "more bytes needed" and is not an error.
    if (header_.size() < kLocalHeader) return std::optional<std::size_t>();
    if (field(0, 4) != 0x04034b50U) return badInput("the archive does not begin with a zip entry");
    if (field(8, 2) != 8) return badInput("the archive's first entry is not deflated");
    // The file name and the extra field follow the fixed 30 bytes, with their lengths at 26 and
    // 28. For "metadata.json" (13 characters) without an extra field the data begins at 30 + 13 +
    // 0 = 43.
    const std::size_t dataAt = kLocalHeader + field(26, 2) + field(28, 2);
    if (header_.size() < dataAt) return std::optional<std::size_t>();
    name_ = header_.substr(kLocalHeader, field(26, 2));
    return std::optional<std::size_t>(dataAt);
  }
  Result<void> inflatePart(std::string_view data) {
    if (!stream_) return internal("cannot start inflating");
    std::array<char, std::size_t{64} * 1024> out{};
    // zlib declares its input pointer without const, but inflate only reads through it.
    stream_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream_->avail_in = static_cast<uInt>(data.size());
    while (stream_->avail_in > 0 && !done_) {
      stream_->next_out = reinterpret_cast<Bytef*>(out.data());
      stream_->avail_out = static_cast<uInt>(out.size());
      const int rc = inflate(stream_.get(), Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) return badInput("the archive's first entry is damaged");
      // avail_out is the space left over, so the difference is what this round produced.
      content_.append(out.data(), out.size() - stream_->avail_out);
      // Checked after each block of at most 64 KiB, so a small input that inflates enormously is
      // stopped soon after passing the cap.
      if (content_.size() > kMetadataCap) return badInput("the archive's first entry is too large");
      done_ = rc == Z_STREAM_END;
    }
    // The error for a finished entry ends the stream within the same write that held its last
    // byte.
    return done_ ? badInput("the first entry is read") : Result<void>();
  }

  std::unique_ptr<z_stream> stream_;
  std::string header_;
  std::string name_;
  std::string content_;
  bool inData_ = false;
  bool done_ = false;
};

// The metadata the archive itself begins with: the panel writes it as the first entry.
Result<std::string> readSealedArchiveMetadata(SftpClient& sftp, const std::string& path, const SftpServices& services) {
  const Result<SftpHandle> handle = sftp.open(path, SftpClient::OpenRead);
  if (!handle) return wrapped("the backup's own metadata cannot be read", handle.error());
  ArchiveFirstEntry first;
  Result<void> decrypted;
  {
    const std::unique_ptr<ByteReader> source = sftp.reader(*handle);
    decrypted = services.decryptStream ? services.decryptStream(first, *source)
                                       : Result<void>(internal("backup decryption is not available"));
  }
  (void)sftp.close(*handle);
  // done() decides, not decrypted: after a normal read decrypted holds the error that stopped the
  // stream. If the entry is unfinished, a clean decryption means the archive was too short, and
  // otherwise its error is the cause.
  if (!first.done()) {
    const Error cause =
        decrypted ? Error(ErrorKind::BadInput, "the archive ends inside its first entry") : decrypted.error();
    return wrapped("the backup's own metadata cannot be read", cause);
  }
  // Compared only after the whole entry was read, since the name alone does not show that the
  // content is complete.
  if (first.name() != "metadata.json") {
    return badInput("the backup's own metadata cannot be read: the archive does not begin with metadata.json");
  }
  return first.content();
}

}  // namespace

// Replaces the whole set. Members left empty stay empty, and the operations that need them then
// return an error.
void setSftpServices(SftpServices services) {
  std::lock_guard lock(sftpServicesMutex());
  sftpServicesSlot() = std::move(services);
}

std::string SFTPTarget::Root() const { return cleanRemotePath(RemotePath.empty() ? "/" : RemotePath); }

// Empty parts are skipped. With a root of "/" the joined text starts with "//", which is left to
// cleanRemotePath.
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
  // Nothing has been contacted yet, so there is no fingerprint to report.
  if (!login) return remoteFailure<std::unique_ptr<SftpSession>>(login.error());
  system::HostKeySeen seen;
  Result<std::unique_ptr<system::SshConnection>> connection = system::SshConnection::open(*login, seen);
  // seen is passed separately from the result, so that what was learned about the host key is
  // available when the connection is refused.
  if (!connection)
    return remoteFailure<std::unique_ptr<SftpSession>>(connection.error(), seen.fingerprint, seen.changed);
  auto session = std::make_unique<SftpSession>();
  // The client is started on the connection the session owns, so both are kept together and the
  // connection is stored first.
  session->connection = std::move(*connection);
  Result<std::unique_ptr<SftpClient>> sftp = SftpClient::start(*session->connection);
  if (!sftp) {
    return remoteFailure<std::unique_ptr<SftpSession>>(Error::wrap("sftp initialization failed", sftp.error()),
                                                       seen.fingerprint);
  }
  session->sftp = std::move(*sftp);
  return Remote<std::unique_ptr<SftpSession>>{std::move(session), seen.fingerprint, false};
}

// Proves write access by actually creating a file. This has side effects: a missing root folder is
// created and stays, while the probe file is removed.
Remote<void> TestSFTPConnection(const SFTPTarget& target) {
  return withSftp<void>(target, [&](SftpClient& sftp) -> Result<void> {
    const std::string root = target.Root();
    if (const Result<void> made = sftp.mkdirAll(root); !made) {
      return wrapped("cannot access or create the remote path", made.error());
    }
    const std::string probe = target.remote({".korvel_write_test"});
    // Truncate instead of exclusive, so a probe file left by an interrupted test does not make
    // this one fail.
    const Result<SftpHandle> handle =
        sftp.open(probe, SftpClient::OpenWrite | SftpClient::OpenCreate | SftpClient::OpenTruncate);
    if (!handle) return wrapped("path exists, but write permission was denied", handle.error());
    (void)sftp.close(*handle);
    (void)sftp.remove(probe);
    return {};
  });
}

// Sends the files in the given order over one connection and stops at the first failure. Files
// uploaded before it stay on the server, so callers choose the order with that in mind.
Remote<void> UploadToSFTP(std::string_view subFolder, const std::vector<std::string>& localPaths,
                          const SFTPTarget& target) {
  return withSftp<void>(target, [&](SftpClient& sftp) -> Result<void> {
    const std::string folder = target.remote({subFolder});
    (void)sftp.mkdirAll(folder);  // the create below reports a folder that is not there
    for (const std::string& path : localPaths) TRY_VOID(uploadOneFile(sftp, path, folder));
    return {};
  });
}

// The walk reports no errors of its own: only a failed connection makes this fail, and a folder
// that cannot be read just adds nothing.
Remote<std::vector<BackupFileInfo>> ListBackupsOnSFTP(std::string_view user, const SFTPTarget& target) {
  return withSftp<std::vector<BackupFileInfo>>(target, [&](SftpClient& sftp) -> Result<std::vector<BackupFileInfo>> {
    std::vector<BackupFileInfo> found;
    listBackupFolder(sftp, target.Root(), "", 0, user, found);
    return found;
  });
}

// On success the caller receives the path of a decrypted local file and has to remove it when
// finished.
Remote<std::string> DownloadFromSFTP(std::string_view path, const SFTPTarget& target) {
  const Result<std::string> rel = remoteRel(path);
  if (!rel) return remoteFailure<std::string>(rel.error());
  if (auto sealed = requireSealedBackup(*rel); !sealed) return remoteFailure<std::string>(sealed.error());
  return withSftp<std::string>(target, [&](SftpClient& sftp) -> Result<std::string> {
    const Result<SftpHandle> handle = sftp.open(target.remote({*rel}), SftpClient::OpenRead);
    if (!handle) return wrapped("open remote file", handle.error());
    // Created after the remote file was opened, so a missing backup leaves no local file behind.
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
      const SftpServices services = currentSftpServices();
      copied = services.decryptStream ? services.decryptStream(destination, *source)
                                      : Result<void>(internal("backup decryption is not available"));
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

// Returns the sidecar's text only if it names the right account and equals the archive's own first
// entry. It needs both files on the server, but fetches only the beginning of the archive.
Remote<std::string> ReadRemoteMetadata(std::string_view path, const SFTPTarget& target) {
  const Result<std::string> rel = remoteRel(path);
  if (!rel) return remoteFailure<std::string>(rel.error());
  if (auto sealed = requireSealedBackup(*rel); !sealed) return remoteFailure<std::string>(sealed.error());
  return withSftp<std::string>(target, [&](SftpClient& sftp) -> Result<std::string> {
    const Result<SftpHandle> handle = sftp.open(target.remote({metaName(*rel)}), SftpClient::OpenRead);
    if (!handle) return notFound("metadata file not found next to backup");
    const SftpServices services = currentSftpServices();
    StringWriter plaintext;
    Result<void> decrypted;
    {
      // The reader is given the cap as well, so a huge file under the sidecar's name is not read
      // in full.
      const std::unique_ptr<ByteReader> source = sftp.reader(*handle, kMetadataCap);
      decrypted = services.decryptStream ? services.decryptStream(plaintext, *source)
                                         : Result<void>(internal("backup decryption is not available"));
    }
    (void)sftp.close(*handle);
    TRY_VOID(decrypted);
    std::string metadata = plaintext.take();
    // Done before the archive is opened, since it needs nothing more from the server.
    TRY_VOID(checkSidecarAccount(*rel, metadata));
    const std::string own = TRY(readSealedArchiveMetadata(sftp, target.remote({*rel}), services));
    // Compared byte by byte; the same JSON with other spacing or key order would not match.
    if (own != metadata) return badInput("metadata file does not match its backup");
    return metadata;
  });
}

// Accepts a single file or a folder. Pruning calls it once per archive and relies on the sidecar
// going with it.
Remote<void> DeleteFromSFTP(std::string_view path, const SFTPTarget& target) {
  const Result<std::string> rel = remoteRel(path);
  if (!rel) return remoteFailure<void>(rel.error());
  return withSftp<void>(target, [&](SftpClient& sftp) -> Result<void> {
    const std::string full = target.remote({*rel});
    // lstat does not follow links, so a link to a folder is removed as a link and the folder's
    // content is not deleted through it.
    const Result<SftpAttrs> attrs = sftp.lstat(full);
    if (!attrs) return {};  // nothing there: nothing to do
    if (attrs->isDirectory()) return sftp.removeAll(full);
    // The result for the sidecar is ignored, as a backup may have none; the outcome is that of the
    // archive itself.
    if (rel->ends_with(".enc")) (void)sftp.remove(target.remote({metaName(*rel)}));
    return sftp.remove(full);
  });
}

// Searches forward from the archive's current position. A zip handle is read once, so entries
// already passed are not found by a later call.
Result<std::string> readZipEntry(struct archive* zip, std::string_view name) {
  struct archive_entry* entry = nullptr;
  while (true) {
    const int rc = archive_read_next_header(zip, &entry);
    if (rc == ARCHIVE_EOF) break;
    // libarchive's codes grow more negative with severity: warnings are let through, while failed
    // and fatal end the search.
    if (rc < ARCHIVE_WARN) return fail(ErrorKind::BadInput, fmt::format("read zip: {}", archive_error_string(zip)));
    const char* entryName = archive_entry_pathname(entry);
    // An entry whose name cannot be given comes back as null and is skipped before the comparison.
    if (entryName == nullptr || std::string_view(entryName) != name) continue;
    std::string content;
    std::array<char, std::size_t{64} * 1024> block{};
    while (content.size() < kMetadataCap) {
      // Asks for no more than what is left up to the cap, so content never exceeds kMetadataCap.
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
  // Owned from the start, so the handle is freed on each return; the error texts are copied into
  // the message before that happens.
  std::unique_ptr<struct archive, ArchiveCloser> zip(archive_read_new());
  archive_read_support_format_zip(zip.get());
  if (archive_read_open_filename(zip.get(), zipPath.c_str(), std::size_t{64} * 1024) != ARCHIVE_OK) {
    return fail(ErrorKind::BadInput, fmt::format("failed to open zip: {}", archive_error_string(zip.get())));
  }
  return readZipEntry(zip.get(), "metadata.json");
}

}  // namespace korvel::backup
