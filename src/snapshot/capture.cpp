#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>
#include <unordered_map>

#include "backup/account_metadata.h"
#include "common/escape.h"
#include "common/text.h"
#include "config/config.h"
#include "config/paths.h"
#include "database/snapshot_store.h"
#include "database/uuid.h"
#include "snapshot/engine.h"
#include "system/files.h"
#include "system/host_form.h"
#include "system/mariadb.h"
#include "system/process.h"
#include "system/safety.h"
#include "system/user_runner.h"

namespace korvel::snapshot {
namespace {

// Open files waiting for a worker at most; the walk waits beyond it.
constexpr std::size_t kSnapCaptureQueue = 64;
constexpr std::string_view kSnapCaptureMyCnf = "/etc/my.cnf.d";

// What is known locally of a file captured last time, beyond what the manifest keeps: a
// rewrite within the same second at the same size shows in the change time or inode.
struct SnapCaptureCacheEntry {
  std::uint64_t ino = 0;
  std::int64_t ctimeNs = 0;
  std::int64_t mtimeNs = 0;
  std::int64_t size = 0;
  std::string blob;
};
using SnapCaptureCache = std::unordered_map<std::string, SnapCaptureCacheEntry>;

std::int64_t snapCaptureNs(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// <data dir>/snapshot-cache/<destination>-<server>-<kind>-<user>, kept outside the repository.
std::string snapCaptureCachePath(std::string_view destinationId, const snapshot::Repo& repo, std::string_view kind,
                                 std::string_view username) {
  std::string dest = snapshot::destinationLockPath(destinationId);
  dest = std::string(text::pathLeaf(dest));  // snapshot-destination-<safe id>.lock
  return fmt::format("{}/snapshot-cache/{}-{}-{}-{}", config::dataDir(), dest, repo.server(), kind,
                     username.empty() ? "_" : username);
}

// One cache line: "<inode> <ctime ns> <mtime ns> <size> <blob> <path>"; false for any other text.
bool snapCaptureCacheLine(std::string_view line, std::string_view& rel, SnapCaptureCacheEntry& e) {
  const auto number = [&line](auto& value) {
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (ec != std::errc() || end == line.data() + line.size() || *end != ' ') return false;
    line.remove_prefix(static_cast<std::size_t>(end - line.data()) + 1);
    return true;
  };
  if (!number(e.ino) || !number(e.ctimeNs) || !number(e.mtimeNs) || !number(e.size)) return false;
  const std::size_t space = line.find(' ');
  if (space == 0 || space == std::string_view::npos) return false;
  e.blob = std::string(line.substr(0, space));
  rel = line.substr(space + 1);
  return !rel.empty();
}

SnapCaptureCache snapCaptureLoadCache(const std::string& path) {
  SnapCaptureCache cache;
  // A missing or unreadable cache is an empty one.
  const std::string text = system::readServiceFile(path).value_or(std::nullopt).value_or("");
  for (const std::string_view line : text::lines(text)) {
    SnapCaptureCacheEntry e;
    std::string_view rel;
    if (snapCaptureCacheLine(line, rel, e)) cache.insert_or_assign(std::string(rel), std::move(e));
  }
  return cache;
}

// Written whole under a temporary name and renamed over the old one; a cache that is lost or
// cut short only makes the next capture read more files.
void snapCaptureSaveCache(const std::string& path, const SnapCaptureCache& cache) {
  (void)system::makeDirectories(config::dataDir() + "/snapshot-cache", 0700);
  std::string text;
  text.reserve(cache.size() * 160);
  for (const auto& [rel, e] : cache) {
    if (rel.find('\n') != std::string::npos) continue;
    fmt::format_to(std::back_inserter(text), "{} {} {} {} {} {}\n", e.ino, e.ctimeNs, e.mtimeNs, e.size, e.blob, rel);
  }
  (void)system::writeFileAtomic(path, text, 0600, {}, system::AtomicSync::Unsynced);
}

SnapshotReadHook& snapCaptureReadHook() {
  static SnapshotReadHook hook;
  return hook;
}

void snapCaptureAtStage(const std::string& path, SnapshotReadStage stage) {
  if (const SnapshotReadHook& hook = snapCaptureReadHook()) hook(path, stage);
}

// Reads at most limit bytes of a descriptor the caller owns.
class SnapCaptureLimitedReader final : public ByteReader {
 public:
  SnapCaptureLimitedReader(int fd, std::int64_t limit) : inner_(fd), left_(limit) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    if (left_ <= 0 || buffer.empty()) return 0;
    const std::size_t want = std::min(buffer.size(), static_cast<std::size_t>(left_));
    const std::size_t n = TRY(inner_.read(buffer.first(want)));
    left_ -= static_cast<std::int64_t>(n);
    return n;
  }

 private:
  FdReader inner_;
  std::int64_t left_;
};

// Free space the copy of a changing file leaves on the panel's disk at least.
constexpr std::int64_t kSnapCaptureSpoolReserve = std::int64_t{1} << 30;

// A file that kept changing between the passes of a large read, copied as it is now (up to the
// size it has when the copy starts, so a file that grows without end still ends) into a private
// scratch file that nothing else writes, and stored from there. An account's file can be as large
// as its quota allows, so the copy is refused where it would leave the panel's disk nearly full.
Result<StoredFile> snapCaptureStoreSpooled(snapshot::Repo& repo, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failErrno("stat");
  const std::string path = config::PrivateTmpDir() + "/snapshot-read-" + database::newUUID() + ".tmp";
  const int spoolFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (spoolFd < 0) return failErrno("create", path);
  ::unlink(path.c_str());
  const system::FileDescriptor spool(spoolFd);
  struct statvfs room {};
  if (::fstatvfs(spool.get(), &room) != 0) return failErrno("free space of", config::PrivateTmpDir());
  const auto available = static_cast<std::int64_t>(room.f_bavail) * static_cast<std::int64_t>(room.f_frsize);
  if (available - st.st_size < kSnapCaptureSpoolReserve) {
    return conflict("it kept changing while it was read, and the disk has no room to copy it aside");
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) return failErrno("seek");
  SnapCaptureLimitedReader source(fd, st.st_size);
  FdWriter copy(spool.get());
  TRY_VOID(copyStream(copy, source));
  if (::lseek(spool.get(), 0, SEEK_SET) != 0) return failErrno("seek");
  const int handed = ::dup(spool.get());
  if (handed < 0) return failErrno("copy of", path);
  return storeFile(repo, handed);
}

// A file too large for memory into the blob store, from a descriptor the caller owns: one pass
// takes its id and length, a second seals that many bytes. A file only appended to in between
// seals the same bytes; one rewritten or cut short no longer matches its id and is copied aside
// and stored from the copy, so a changing file is never left out.
Result<StoredFile> snapCaptureStoreLarge(snapshot::Repo& repo, int fd, const std::string& path) {
  // Bytes appended while the first pass runs are left for the next capture, so that a file that
  // grows without end is still read to an end.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failErrno("stat");
  SnapCaptureLimitedReader reader(fd, st.st_size);
  auto [blob, size] = TRY(repo.BlobID(reader));
  snapCaptureAtStage(path, SnapshotReadStage::BetweenPasses);
  if (::lseek(fd, 0, SEEK_SET) != 0) return failErrno("seek");
  SnapCaptureLimitedReader again(fd, size);
  auto put = repo.PutBlobKnownID(blob, again);
  if (put) return StoredFile{.blob = blob, .uploaded = *put, .size = size};
  if (put.error().is(std::string(kBlobChangedText))) return snapCaptureStoreSpooled(repo, fd);
  return std::unexpected(errDestination(put.error()));
}

// Whether the file changed from its status at the walk (seen) to its status after read bytes of it
// were read.
bool snapCaptureChanged(int fd, const SnapCaptureCacheEntry& seen, std::int64_t read) {
  struct stat after {};
  if (::fstat(fd, &after) != 0) return true;
  return read != seen.size || after.st_size != seen.size || snapCaptureNs(after.st_mtim) != seen.mtimeNs ||
         snapCaptureNs(after.st_ctim) != seen.ctimeNs;
}

// One file handed to the workers: its node's slot, the open descriptor and its status at the walk.
struct SnapCaptureJob {
  std::size_t slot = 0;
  int fd = -1;
  SnapCaptureCacheEntry seen;
};

// A capture: nodes in walk order, files sealed by workers on every core (their slots keep the
// order), reuse of the parent's blobs where the file provably did not change.
class SnapCapture {
 public:
  SnapCapture(snapshot::Repo& repo, const snapshot::Manifest* parent, SnapCaptureCache oldCache)
      : repo_(repo), oldCache_(std::move(oldCache)) {
    if (parent != nullptr) {
      parentIndex_ = parent->Index();
      nodes_.reserve(parent->Nodes.size() + parent->Nodes.size() / 8 + 64);
      newCache_.reserve(oldCache_.size());
      parentStart_ = std::chrono::duration_cast<std::chrono::seconds>(parent->CreatedAt.time_since_epoch()).count();
    }
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) workers_.emplace_back([this] { work(); });
  }
  SnapCapture(const SnapCapture&) = delete;
  SnapCapture& operator=(const SnapCapture&) = delete;
  ~SnapCapture() { finish(); }

  // Waits for the workers; afterwards the results can be read.
  void finish() {
    {
      const std::lock_guard lock(mu_);
      closing_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : workers_) {
      if (t.joinable()) t.join();
    }
  }

  // The folder's time is kept too, so that a restore can set it back once its files are written.
  void addDir(const std::string& path, const struct stat& st) {
    const std::lock_guard lock(mu_);
    nodes_.emplace_back(snapshot::Node{path, "d", st.st_mode & 07777U, 0, st.st_mtim.tv_sec, "", ""}, true);
    ++stats_.Dirs;
  }

  void addLink(const std::string& path, std::string target) {
    const std::lock_guard lock(mu_);
    nodes_.emplace_back(snapshot::Node{path, "l", 0777, 0, 0, "", std::move(target)}, true);
  }

  void problem(std::string text) {
    const std::lock_guard lock(mu_);
    problems_.push_back(std::move(text));
  }

  // A regular file that the parent holds unchanged, by its status alone: its node takes the
  // parent's blob and the file is never opened. False when it has to be read.
  bool reuseFile(const std::string& path, const struct stat& st) {
    snapshot::Node node{path, "f", st.st_mode & 0777U, st.st_size, st.st_mtim.tv_sec, "", ""};
    const SnapCaptureCacheEntry seen{static_cast<std::uint64_t>(st.st_ino), snapCaptureNs(st.st_ctim),
                                     snapCaptureNs(st.st_mtim), st.st_size, ""};
    std::string reused = reusable(node, seen);
    if (reused.empty()) return false;
    node.Blob = reused;
    const std::lock_guard lock(mu_);
    nodes_.emplace_back(std::move(node), true);
    ++stats_.ReusedFiles;
    ++stats_.Files;
    stats_.Bytes += st.st_size;
    SnapCaptureCacheEntry entry = seen;
    entry.blob = std::move(reused);
    newCache_[path] = std::move(entry);
    return true;
  }

  // One regular file already opened (without following links); takes the descriptor.
  void addFile(const std::string& path, int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return;  // not a regular file (a FIFO, a device): nothing to keep
    }
    if (reuseFile(path, st)) {
      ::close(fd);
      return;
    }
    snapshot::Node node{path, "f", st.st_mode & 0777U, st.st_size, st.st_mtim.tv_sec, "", ""};
    const SnapCaptureCacheEntry seen{static_cast<std::uint64_t>(st.st_ino), snapCaptureNs(st.st_ctim),
                                     snapCaptureNs(st.st_mtim), st.st_size, ""};
    std::unique_lock lock(mu_);
    space_.wait(lock, [this] { return queue_.size() < kSnapCaptureQueue; });
    const std::size_t slot = nodes_.size();
    nodes_.emplace_back(std::move(node), false);
    queue_.push_back({slot, fd, seen});
    lock.unlock();
    ready_.notify_one();
  }

  // The results, taken once the workers are done.
  std::vector<snapshot::Node> takeNodes() {
    std::vector<snapshot::Node> out;
    out.reserve(nodes_.size());
    for (auto& [node, kept] : nodes_) {
      if (kept) out.push_back(std::move(node));
    }
    nodes_.clear();
    return out;
  }
  snapshot::Stats stats() const { return stats_; }
  std::vector<std::string> takeProblems() { return std::move(problems_); }
  SnapCaptureCache takeCache() { return std::move(newCache_); }

 private:
  // The parent's blob when the file is the parent's unchanged; empty otherwise.
  std::string reusable(const snapshot::Node& node, const SnapCaptureCacheEntry& seen) {
    auto it = parentIndex_.find(node.Path);
    if (it == parentIndex_.end()) return "";
    const snapshot::Node& old = *it->second;
    if (old.Type != "f" || old.Size != node.Size || old.MTime != node.MTime || old.Blob.empty()) return "";
    if (auto cached = oldCache_.find(node.Path); cached != oldCache_.end()) {
      const SnapCaptureCacheEntry& c = cached->second;
      if (c.ino != seen.ino || c.ctimeNs != seen.ctimeNs || c.mtimeNs != seen.mtimeNs || c.size != seen.size ||
          c.blob != old.Blob) {
        return "";
      }
    } else if (node.MTime >= parentStart_) {
      return "";  // changed in the second the parent was taken, or later: cannot tell
    }
    if (!repo_.HasBlob(old.Blob)) return "";
    return old.Blob;
  }

  void work() {
    for (;;) {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      SnapCaptureJob job = queue_.front();
      queue_.pop_front();
      const std::string path = nodes_[job.slot].first.Path;
      lock.unlock();
      space_.notify_one();
      Result<SnapCaptureRead> read = internal("not sealed");
      try {
        read = sealOne(job, path);
      } catch (const std::exception& e) {
        read = internal(e.what());
      } catch (...) {
        read = internal("unexpected failure while sealing");
      }
      lock.lock();
      auto& [node, kept] = nodes_[job.slot];
      if (!read) {
        problems_.push_back(node.Path + ": " + read.error().message());
        continue;
      }
      // The node holds what was read. A file that changed meanwhile is named as a problem and
      // kept out of the local cache, so that the next capture reads it again.
      node.Blob = read->stored.blob;
      node.Size = read->stored.size;
      kept = true;
      ++stats_.Files;
      stats_.Bytes += node.Size;
      stats_.NewBytes += read->stored.uploaded;
      if (read->changed) {
        problems_.push_back(
            fmt::format("{}: changed while it was read; the snapshot holds the {} bytes read", node.Path, node.Size));
      } else {
        SnapCaptureCacheEntry entry = job.seen;
        entry.blob = read->stored.blob;
        newCache_[node.Path] = std::move(entry);
      }
    }
  }

  struct SnapCaptureRead {
    StoredFile stored;
    bool changed = false;
  };

  // Seals one file as it is read: small ones from memory, large ones in passes. Whether the file
  // changed is looked at once its content has been read.
  Result<SnapCaptureRead> sealOne(const SnapCaptureJob& job, const std::string& path) {
    const system::FileDescriptor owned(job.fd);
    snapCaptureAtStage(path, SnapshotReadStage::BeforeRead);
    if (job.seen.size > kSnapCaptureInMemory) {
      const StoredFile large = TRY(snapCaptureStoreLarge(repo_, owned.get(), path));
      return SnapCaptureRead{large, snapCaptureChanged(owned.get(), job.seen, large.size)};
    }
    // Filled by the read before any byte is used, so not cleared first.
    std::string content;
    content.resize_and_overwrite(static_cast<std::size_t>(job.seen.size), [](char*, std::size_t n) { return n; });
    FdReader reader(owned.get());
    const std::size_t got = TRY(readFull(reader, std::span<char>(content.data(), content.size())));
    content.resize(got);
    const auto size = static_cast<std::int64_t>(got);
    const bool changed = snapCaptureChanged(owned.get(), job.seen, size);
    const std::string blob = TRY(repo_.BlobID(std::string_view(content)));
    StringReader sealed(content);
    auto put = repo_.PutBlobKnownID(blob, sealed);
    if (!put) return std::unexpected(errDestination(put.error()));
    return SnapCaptureRead{StoredFile{.blob = blob, .uploaded = *put, .size = size}, changed};
  }

  snapshot::Repo& repo_;
  SnapCaptureCache oldCache_;
  SnapCaptureCache newCache_;
  std::unordered_map<std::string_view, const snapshot::Node*> parentIndex_;
  std::int64_t parentStart_ = 0;

  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<SnapCaptureJob> queue_;
  bool closing_ = false;
  std::vector<std::pair<snapshot::Node, bool>> nodes_;
  snapshot::Stats stats_;
  std::vector<std::string> problems_;
  std::vector<std::thread> workers_;
};

// One entry of a folder listing: its name and the type the listing gave (DT_UNKNOWN when the
// file system does not say).
struct SnapCaptureEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// Entries of an open folder in byte order, read straight from the descriptor in few calls;
// nothing when it cannot be read.
std::optional<std::vector<SnapCaptureEntry>> snapCaptureNames(int dirFd) {
  std::vector<SnapCaptureEntry> entries;
  std::vector<char> buffer(std::size_t{64} << 10);
  for (;;) {
    const ssize_t got = ::getdents64(dirFd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + at);
      at += entry->d_reclen;
      const std::string_view name(static_cast<const char*>(entry->d_name));
      if (name != "." && name != "..") entries.push_back({std::string(name), entry->d_type});
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const SnapCaptureEntry& a, const SnapCaptureEntry& b) { return a.name < b.name; });
  return entries;
}

// Walks below an open folder without following links: a folder before its contents, entries in
// byte order. nodePrefix is the node path of the folder ("" for the account's home).
void snapCaptureWalk(SnapCapture& capture, int dirFd, const std::string& nodePrefix, bool myCnf) {
  auto entries = snapCaptureNames(dirFd);
  if (!entries) return;
  for (const SnapCaptureEntry& item : *entries) {
    const std::string& name = item.name;
    std::string path = nodePrefix;
    if (!path.empty()) path += '/';
    path += name;
    // The manifest keeps names as UTF-8 text: any other name would be saved as a different one
    // and come back under it (two such names even as one), so it is named as a problem instead
    // (in the MariaDB settings folder only where the entry would have been kept).
    if (!text::isValidUtf8(name)) {
      if (!myCnf || item.type == DT_DIR || name.starts_with("zz-korvel")) {
        capture.problem(text::sanitizeUtf8(path) + ": the name is not valid UTF-8, so it was not kept");
      }
      continue;
    }
    if (item.type == DT_DIR) {
      // A folder named so by the listing is opened at once (never through a link) and its
      // status read from the open descriptor; nothing is looked up twice.
      const int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      const system::FileDescriptor owned(sub);
      struct stat dst {};
      if (::fstat(sub, &dst) != 0 || !S_ISDIR(dst.st_mode)) continue;
      capture.addDir(path, dst);
      snapCaptureWalk(capture, sub, path, myCnf);
      continue;
    }
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (myCnf && !S_ISDIR(st.st_mode) && !name.starts_with("zz-korvel")) continue;
    if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      const system::FileDescriptor owned(sub);
      struct stat dst {};
      if (::fstat(sub, &dst) != 0) continue;
      capture.addDir(path, dst);
      snapCaptureWalk(capture, sub, path, myCnf);
    } else if (S_ISLNK(st.st_mode)) {
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(dirFd, name.c_str(), target.data(), target.size());
      if (n < 0) continue;
      target.resize(static_cast<std::size_t>(n));
      if (!text::isValidUtf8(target)) {
        capture.problem(path + ": the link's target is not valid UTF-8, so it was not kept");
        continue;
      }
      capture.addLink(path, std::move(target));
    } else if (S_ISREG(st.st_mode)) {
      if (capture.reuseFile(path, st)) continue;
      const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        if (errno != ENOENT) capture.problem(path + ": " + errnoText(errno));
        continue;
      }
      capture.addFile(path, fd);
    }
  }
}

// A whole walked folder given by absolute path (node paths absolute too); missing: nothing.
void snapCaptureWalkAbsolute(SnapCapture& capture, const std::string& folder, bool myCnf) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  const system::FileDescriptor owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  capture.addDir(folder, st);
  snapCaptureWalk(capture, fd, folder, myCnf);
}

// One fixed file by path (a missing file is skipped without a trace).
void snapCaptureFixed(SnapCapture& capture, const std::string& nodePath, const std::string& source) {
  const int fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) capture.problem(source + ": " + errnoText(errno));
    return;
  }
  capture.addFile(nodePath, fd);
}

std::int64_t snapCaptureSeconds(snapshot::SnapshotClock::time_point from) {
  return std::chrono::duration_cast<std::chrono::seconds>(snapshot::SnapshotClock::now() - from).count();
}

// A database's dump into the repository; a failed dump is a problem, never a blob.
Result<snapshot::DBDump> snapCaptureDump(snapshot::Repo& repo, const std::string& database) {
  system::Command command = TRY(system::MySQLDumpCommand(database));
  command.args.insert(command.args.end() - 1, "--skip-dump-date");
  const std::string path = config::PrivateTmpDir() + "/snapshot-dump-" + database::newUUID() + ".sql";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failErrno("dump of database", database);
  ::unlink(path.c_str());
  system::FileDescriptor owned(fd);
  FdWriter writer(fd);
  std::int64_t size = 0;
  const system::ProcessResult result = system::runStreaming(command, [&](std::string_view chunk) -> Result<void> {
    size += static_cast<std::int64_t>(chunk.size());
    return writer.write(chunk);
  });
  if (!result.ok()) return internal("dump of database " + database + " failed: " + result.errorMessage());
  if (::lseek(fd, 0, SEEK_SET) != 0) return failErrno("seek");
  const int handed = ::dup(fd);
  if (handed < 0) return failErrno("dump of database", database);
  const StoredFile stored = TRY(storeFile(repo, handed));
  return snapshot::DBDump{database, stored.blob, size};
}

}  // namespace

void setSnapshotReadHookForTesting(SnapshotReadHook hook) { snapCaptureReadHook() = std::move(hook); }

void indexSnapshot(database::DB& db, std::string_view destinationId, const snapshot::Manifest& manifest) {
  std::string problems;
  for (const std::string& line : firstN(manifest.Problems, 20)) {
    if (!problems.empty()) problems += '\n';
    problems += line;
  }
  database::SnapshotIndexRow row{std::string(destinationId),
                                 manifest.Kind,
                                 manifest.Username,
                                 manifest.ID,
                                 std::chrono::time_point_cast<std::chrono::nanoseconds>(manifest.CreatedAt),
                                 manifest.Status,
                                 manifest.Stats.Files,
                                 manifest.Stats.Bytes,
                                 manifest.Stats.NewBytes,
                                 manifest.Stats.Databases,
                                 problems};
  (void)database::SnapshotStore(db).PutIndex(row);
}

Result<snapshot::Manifest> createAccountSnapshot(database::DB& db, snapshot::Repo& repo, std::string_view destinationId,
                                                 std::string_view accountId, std::string_view scheduleId) {
  const auto start = snapshot::SnapshotClock::now();
  auto named = database::SnapshotStore(db).AccountUsername(accountId);
  if (!named) return wrapped("read the account", named.error());
  const std::string username = named->value_or("");
  if (!system::CheckUsername(username)) return notFound("hosting account not found");
  const std::string home = system::HomeDir(username);
  // The account's databases and metadata come from other programs (the database client,
  // crontab): they are gathered while the files are walked.
  struct SnapCaptureGathered {
    std::vector<std::string> databases;
    std::string meta;
    std::string listing;  // why the databases could not be listed
  };
  std::future<Result<SnapCaptureGathered>> gathering =
      std::async(std::launch::async, [&db, accountId, &username]() -> Result<SnapCaptureGathered> {
        SnapCaptureGathered out;
        if (auto listed = system::ListDatabasesWithPrefix(username)) {
          out.databases = std::move(*listed);
        } else {
          out.listing = listed.error().message();
        }
        out.meta = TRY(backup::buildMetadata(db, accountId, username, out.databases));
        return out;
      });

  snapshot::Manifest m;
  m.Kind = "account";
  m.ID = uniqueSnapshotID(repo, "account", username, start);
  m.Username = username;
  m.Schedule = std::string(scheduleId);
  m.Server = repo.server();
  m.Hostname = snapHostname();
  m.CreatedAt = start;
  const std::optional<snapshot::Manifest> parent = latestManifest(repo, "account", username);
  if (parent) m.Parent = parent->ID;

  const std::string cachePath = snapCaptureCachePath(destinationId, repo, "account", username);
  std::optional<SnapCaptureCache> newCache;
  // The development form keeps homes under data/home/ and has no MariaDB to dump: it captures the
  // files of a home that exists there, and an account without one has nothing to capture.
  struct stat homeStat {};
  const bool walkHome = !system::devMode() || (::lstat(home.c_str(), &homeStat) == 0 && S_ISDIR(homeStat.st_mode));
  if (walkHome) {
    // One listing serves every snapshot of the run; the set grows with each upload. The blobs
    // are flushed together when the manifest is saved.
    if (!repo.KnowsBlobs()) (void)repo.LoadKnownBlobs();
    repo.BatchBlobWrites(true);
    SnapCapture capture(repo, parent ? &*parent : nullptr, snapCaptureLoadCache(cachePath));
    // The walk opens every entry as the account's user; the workers that seal run as the panel.
    Result<void> walked = system::AsUser(username, [&]() -> Result<void> {
      const int fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return failErrno("open", home);
      const system::FileDescriptor owned(fd);
      snapCaptureWalk(capture, fd, "", false);
      return {};
    });
    capture.finish();
    if (!walked) capture.problem(walked.error().message());
    m.Nodes = capture.takeNodes();
    m.Stats = capture.stats();
    m.Problems = capture.takeProblems();
    newCache = capture.takeCache();
  }
  const SnapCaptureGathered gathered = TRY(gathering.get());
  m.Meta = nlohmann::json::parse(gathered.meta, nullptr, false);
  if (m.Meta.is_discarded()) m.Meta = nullptr;
  // The ids the account's user has here, which a disaster recovery gives it again where free.
  if (m.Meta.is_object() && !system::devMode()) {
    if (const Result<system::Identity> id = system::accountIdentity(username)) {
      m.Meta["linuxUser"] = {{"uid", id->uid}, {"gid", id->gid}};
    }
  }
  // A snapshot without the account's databases is partial, never complete.
  if (!gathered.listing.empty()) m.Problems.push_back("databases could not be listed: " + gathered.listing);
  if (!system::devMode()) {
    for (const std::string& database : gathered.databases) {
      auto dump = snapCaptureDump(repo, database);
      if (!dump) {
        m.Problems.push_back(database + ": " + dump.error().message());
        continue;
      }
      m.Databases.push_back(*dump);
      ++m.Stats.Databases;
    }
  }
  m.Status = m.Problems.empty() ? "complete" : "partial";
  m.Stats.DurationSec = snapCaptureSeconds(start);
  TRY_VOID(repo.SaveManifest(m));
  if (newCache) snapCaptureSaveCache(cachePath, *newCache);
  indexSnapshot(db, destinationId, m);
  return m;
}

Result<snapshot::Manifest> createServerSnapshot(database::DB& db, snapshot::Repo& repo, std::string_view destinationId,
                                                std::string_view scheduleId) {
  const auto start = snapshot::SnapshotClock::now();
  snapshot::Manifest m;
  m.Kind = "server";
  m.Schedule = std::string(scheduleId);
  m.ID = uniqueSnapshotID(repo, "server", "", start);
  m.Server = repo.server();
  m.Hostname = snapHostname();
  m.CreatedAt = start;
  const std::optional<snapshot::Manifest> parent = latestManifest(repo, "server", "");
  if (parent) m.Parent = parent->ID;

  const std::string copy = config::PrivateTmpDir() + "/panel-db-" + database::newUUID() + ".sqlite";
  struct SnapCaptureRemove {
    std::string path;
    explicit SnapCaptureRemove(std::string p) : path(std::move(p)) {}
    SnapCaptureRemove(const SnapCaptureRemove&) = delete;
    SnapCaptureRemove& operator=(const SnapCaptureRemove&) = delete;
    ~SnapCaptureRemove() { ::unlink(path.c_str()); }
  } removeCopy{copy};
  if (auto vacuum = db.CopyTo(copy); !vacuum) {
    return std::unexpected(Error::wrap("copy panel database", vacuum.error()));
  }
  const std::string cachePath = snapCaptureCachePath(destinationId, repo, "server", "");
  if (!repo.KnowsBlobs()) (void)repo.LoadKnownBlobs();
  repo.BatchBlobWrites(true);
  SnapCapture capture(repo, parent ? &*parent : nullptr, snapCaptureLoadCache(cachePath));
  const std::string& data = config::dataDir();
  snapCaptureFixed(capture, "korvel/tervane.db", copy);
  snapCaptureFixed(capture, "korvel/secret.key", data + "/secret.key");
  snapCaptureFixed(capture, "korvel/backup_ssh_ed25519", data + "/backup_ssh_ed25519");
  for (const std::string_view folder : serverSnapshotDirs()) {
    snapCaptureWalkAbsolute(capture, std::string(folder), folder == kSnapCaptureMyCnf);
  }
  capture.finish();
  m.Nodes = capture.takeNodes();
  m.Stats = capture.stats();
  m.Problems = capture.takeProblems();
  m.Status = m.Problems.empty() ? "complete" : "partial";
  m.Stats.DurationSec = snapCaptureSeconds(start);
  TRY_VOID(repo.SaveManifest(m));
  snapCaptureSaveCache(cachePath, capture.takeCache());
  indexSnapshot(db, destinationId, m);
  return m;
}

std::vector<std::string>& serverSnapshotDirs() {
  static std::vector<std::string> dirs{"/etc/letsencrypt", std::string(kSnapCaptureMyCnf)};
  return dirs;
}

}  // namespace korvel::snapshot
