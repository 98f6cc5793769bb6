#include "backup/archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backup/archive_pipeline.h"
#include "backup/stream.h"
#include "backup/zip_stream.h"
#include "common/escape.h"
#include "common/fd_io.h"
#include "config/config.h"
#include "system/files.h"
#include "system/host_form.h"
#include "system/mariadb.h"
#include "system/process.h"
#include "system/safety.h"
#include "system/user_runner.h"

namespace korvel::backup {
namespace {

constexpr std::string_view kBackupScratchPrefix = "build-";
constexpr std::string_view kBackupSealedArchiveSuffix = ".zip.enc";
constexpr std::string_view kBackupSealedMetadataSuffix = ".meta.enc";
// Folders deeper than this keep their own entry but nothing below: each level holds a descriptor.
constexpr int kBackupWalkMaxDepth = 256;
constexpr mode_t kBackupEntryFileMode = 0644;

std::atomic<unsigned> backupWorkersSetting{0};

unsigned backupWorkerCount() {
  const unsigned set = backupWorkersSetting.load();
  if (set > 0) return set;
  return std::clamp(std::thread::hardware_concurrency(), 1U, 16U);
}

bool backupBaseNameValid(std::string_view base) {
  if (base.empty() || base.size() > 200 || base.front() == '.') return false;
  return std::all_of(base.begin(), base.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

// A file in the scratch folder that is removed when this goes out of scope unless kept.
class BackupScratchFile {
 public:
  BackupScratchFile() = default;
  BackupScratchFile(const BackupScratchFile&) = delete;
  BackupScratchFile& operator=(const BackupScratchFile&) = delete;
  BackupScratchFile(BackupScratchFile&&) = delete;
  BackupScratchFile& operator=(BackupScratchFile&&) = delete;
  ~BackupScratchFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // A fresh, exclusive name "build-XXXXXX<suffix>", mode 0600.
  Result<void> create(const std::string& folder, std::string_view suffix) {
    std::string pattern = fmt::format("{}/{}XXXXXX{}", folder, kBackupScratchPrefix, suffix);
    const int fd = ::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) return fileError("create", pattern, errno);
    fd_ = fd;
    path_ = std::move(pattern);
    return {};
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // No fsync: nothing trusts these files after a crash (the next start removes the scratch
  // names, and an upload that did not finish is never recorded as done).
  Result<void> close() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return fileError("close", path_, errno);
    return {};
  }
  // Gives the file its final name (never replacing one) and keeps it.
  Result<void> publish(const std::string& finalPath) {
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, finalPath.c_str(), RENAME_NOREPLACE) != 0) {
      return fileError("rename", finalPath, errno);
    }
    path_.clear();
    return {};
  }

 private:
  int fd_ = -1;
  std::string path_;
};

int backupOpenat2(int dirFd, const std::string& path, std::uint64_t resolve) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = resolve | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof how));
}

// The source folder, opened without following a link the account could have made: inside the
// home no element may be a link (the host's own, such as /home itself being one, are followed as
// usual). A folder outside the home is opened with no link anywhere on its path.
int backupOpenSource(std::string_view username, const std::string& folder) {
  std::error_code ec;
  const std::string home = std::filesystem::absolute(system::HomeDir(username), ec).lexically_normal().string();
  std::string source = std::filesystem::absolute(folder, ec).lexically_normal().string();
  while (source.size() > 1 && source.back() == '/') source.pop_back();
  if (source == home || source.starts_with(home + "/")) {
    const system::FileDescriptor homeFd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (homeFd.get() < 0) return -1;
    const std::string rel = source == home ? std::string(".") : source.substr(home.size() + 1);
    return backupOpenat2(homeFd.get(), rel, RESOLVE_BENEATH);
  }
  return backupOpenat2(AT_FDCWD, source, 0);
}

ZipEntryInfo backupEntryInfo(std::string name, const struct stat& info) {
  return ZipEntryInfo{std::move(name), static_cast<std::uint32_t>(info.st_mode), info.st_mtim.tv_sec};
}

// The walk over the source folder, on a thread with the account user's file-system identity.
// Names within a folder go in byte order, a folder before its contents. Walk errors (a folder
// that cannot be listed, an entry that vanished, a file that cannot be opened) leave that part
// out and the walk goes on; an error of the archive ends it.
class BackupWalk {
 public:
  explicit BackupWalk(ArchivePipeline& pipeline) : pipeline_(pipeline) {}

  Result<void> run(std::string_view username, const std::string& folder) {
    const int fd = backupOpenSource(username, folder);
    if (fd < 0) return {};  // a missing (or unusable) source folder gives no files
    return walkFolder(fd, "", 0);
  }

 private:
  // Takes ownership of dirFd.
  Result<void> walkFolder(int dirFd, const std::string& prefix, int depth) {
    DIR* dir = ::fdopendir(dirFd);
    if (dir == nullptr) {
      ::close(dirFd);
      return {};
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) TRY_VOID(walkEntry(::dirfd(dir), prefix, name, depth));
    return {};
  }

  Result<void> walkEntry(int dirFd, const std::string& prefix, const std::string& name, int depth) {
    struct stat info {};
    if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return {};  // vanished
    const std::string rel = prefix + name;
    if (S_ISDIR(info.st_mode)) {
      if (rel == "tmp") return {};
      TRY_VOID(pipeline_.folder(backupEntryInfo(rel + "/", info)));
      if (depth + 1 >= kBackupWalkMaxDepth) return {};
      const int child = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) return {};
      return walkFolder(child, rel + "/", depth + 1);
    }
    if (S_ISLNK(info.st_mode)) return walkLink(dirFd, name, rel, info);
    if (!S_ISREG(info.st_mode)) return {};  // devices, pipes, sockets
    // O_NONBLOCK: a FIFO swapped in after the check above cannot hang the open.
    const system::FileDescriptor file(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return {};
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return {};
    const auto limit = static_cast<std::uint64_t>(std::max<off_t>(opened.st_size, 0));
    return pipeline_.file(backupEntryInfo(rel, opened), file.get(), limit, rel);
  }

  // The link itself, its target read by name in its folder and never followed: a restore puts
  // it back as it was, wherever it points.
  Result<void> walkLink(int dirFd, const std::string& name, const std::string& rel, const struct stat& info) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(dirFd, name.c_str(), target.data(), target.size());
    // Gone or replaced since the stat, or a target longer than any the system makes.
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return {};
    target.resize(static_cast<std::size_t>(n));
    return pipeline_.link(backupEntryInfo(rel, info), std::move(target));
  }

  ArchivePipeline& pipeline_;
};

// One database's dump, streamed from mysqldump into its entry. A dump that fails or prints
// nothing fails the build with what mysqldump said on its error output. The development form
// adds the entry empty.
Result<void> backupAddDump(ArchivePipeline& pipeline, const std::string& database) {
  auto command = system::MySQLDumpCommand(database);
  if (!command) return {};  // a name the dump command refuses gets no entry
  TRY_VOID(pipeline.beginStream(
      ZipEntryInfo{fmt::format("_databases/{}.sql", database), S_IFREG | kBackupEntryFileMode, std::time(nullptr)}));
  if (system::devMode()) return pipeline.endStream();
  std::uint64_t dumped = 0;
  const system::ProcessResult result = runStreaming(*command, [&](std::string_view chunk) -> Result<void> {
    dumped += chunk.size();
    return pipeline.writeStream(chunk);
  });
  if (!result.ok()) {
    const std::string said = std::string(text::trimAsciiSpace(result.output));
    return internal(fmt::format("dump of database {} failed: {}{}", database, result.errorMessage(),
                                said.empty() ? std::string() : ": " + said));
  }
  if (dumped == 0) return internal(fmt::format("dump of database {} is empty", database));
  return pipeline.endStream();
}

// The archive, sealed, into fd.
Result<void> backupWriteArchive(int fd, std::string_view username, const std::string& sourceFolder,
                                const std::vector<std::string>& databases, std::string_view metadata) {
  FdWriter file(fd);
  auto opened = BackupStreamWriter::open(file);
  if (!opened) return wrapped("encrypt backup", opened.error());
  const std::unique_ptr<BackupStreamWriter> sealed = std::move(*opened);
  ZipStreamWriter zip(*sealed);
  ArchivePipeline pipeline(zip, backupWorkerCount());
  Result<void> built =
      pipeline.bytes(ZipEntryInfo{"metadata.json", S_IFREG | kBackupEntryFileMode, std::nullopt}, metadata);
  if (built) {
    built =
        system::AsUser(username, [&]() -> Result<void> { return BackupWalk(pipeline).run(username, sourceFolder); });
    if (!built) built = wrapped("archiving files", built.error());
  }
  for (const std::string& database : databases) {
    if (!built) break;
    built = backupAddDump(pipeline, database);
  }
  // A failure of the pipeline itself (a full disk) also stopped whatever was handing entries in.
  Result<void> finished = pipeline.finish();
  if (!finished) {
    if (built) return wrapped("archiving files", finished.error());
    return built;
  }
  TRY_VOID(built);
  TRY_VOID(zip.finish());
  if (auto closed = sealed->finish(); !closed) return wrapped("encrypt backup", closed.error());
  return {};
}

Result<void> backupWriteSidecar(int fd, std::string_view metadata) {
  FdWriter file(fd);
  StringReader source(metadata);
  return EncryptStream(file, source);
}

Result<BuiltBackup> backupBuild(std::string_view username, const std::string& sourceFolder, std::string_view baseName,
                                const std::vector<std::string>& databases, std::string_view metadata) {
  TRY_VOID(system::CheckUsername(username));
  if (!backupBaseNameValid(baseName)) return badInput("invalid backup name");
  const std::string scratch = config::PrivateTmpDir();
  BuiltBackup built{fmt::format("{}/{}{}", scratch, baseName, kBackupSealedArchiveSuffix),
                    fmt::format("{}/{}{}", scratch, baseName, kBackupSealedMetadataSuffix)};

  BackupScratchFile archive;
  TRY_VOID(archive.create(scratch, kBackupSealedArchiveSuffix));
  TRY_VOID(backupWriteArchive(archive.fd(), username, sourceFolder, databases, metadata));
  TRY_VOID(archive.close());

  BackupScratchFile sidecar;
  TRY_VOID(sidecar.create(scratch, kBackupSealedMetadataSuffix));
  TRY_VOID(backupWriteSidecar(sidecar.fd(), metadata));
  TRY_VOID(sidecar.close());

  TRY_VOID(archive.publish(built.archivePath));
  if (auto published = sidecar.publish(built.metadataPath); !published) {
    ::unlink(built.archivePath.c_str());
    return std::unexpected(published.error());
  }
  return built;
}

}  // namespace

void setBackupBuildWorkers(unsigned workers) { backupWorkersSetting.store(workers); }

Result<BuiltBackup> BuildBackup(std::string_view username, const std::string& sourceFolder, std::string_view baseName,
                                const std::vector<std::string>& databases, std::string_view metadata) {
  // A thread that cannot start, or memory that runs out, fails this build only.
  try {
    return backupBuild(username, sourceFolder, baseName, databases, metadata);
  } catch (const std::exception& e) {
    return internal(std::string("backup build failed: ") + e.what());
  }
}

void RemoveStaleBackupBuilds() {
  const std::string scratch = config::PrivateTmpDir();
  DIR* dir = ::opendir(scratch.c_str());
  if (dir == nullptr) return;
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // A build cut off leaves its "build-" file; a run killed during the upload leaves the sealed
    // pair under its final names.
    const bool sealed = name.ends_with(kBackupSealedArchiveSuffix) || name.ends_with(kBackupSealedMetadataSuffix);
    if (!name.starts_with(kBackupScratchPrefix) && !sealed) continue;
    struct stat info {};
    // unlink, not remove: a folder of that name is not ours to delete.
    if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
      ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
  }
}

}  // namespace korvel::backup
