#include "snapshot/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>  // renameat2

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "backup/sftp.h"
#include "backup/sftp_client.h"
#include "common/escape.h"
#include "common/fd_io.h"
#include "system/beneath.h"
#include "system/files.h"
#include "system/linux_user_tree.h"

namespace korvel::snapshot {
namespace {

std::unexpected<Error> storeExistsError() { return fail(ErrorKind::Conflict, std::string(kStoreExistsText)); }

std::string storeParentOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool storeIsHidden(std::string_view name) { return name.find(kStoreTempMarker) != std::string_view::npos; }

void storeSortEntries(std::vector<StoreEntry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const StoreEntry& a, const StoreEntry& b) { return a.Name < b.Name; });
}

// A writer on a descriptor that counts what it wrote.
class StoreCountingFdWriter final : public ByteWriter {
 public:
  explicit StoreCountingFdWriter(int fd) : fd_(fd) {}
  Result<void> write(std::string_view bytes) override {
    TRY_VOID(writeAll(fd_, bytes));
    written_ += static_cast<std::int64_t>(bytes.size());
    return {};
  }
  std::int64_t written() const { return written_; }

 private:
  int fd_;
  std::int64_t written_ = 0;
};

// A local file opened for reading; closed with the reader.
class LocalStoreFileReader final : public ByteReader {
 public:
  explicit LocalStoreFileReader(system::FileDescriptor fd) : fd_(std::move(fd)) {}
  Result<std::size_t> read(std::span<char> buffer) override { return FdReader(fd_.get()).read(buffer); }

 private:
  system::FileDescriptor fd_;
};

// A path below the root as its folder ("" for the root) and its last element.
struct LocalStoreSplit {
  std::string folder;
  std::string leaf;
};

LocalStoreSplit localSplit(std::string_view rel) {
  const std::size_t slash = rel.find_last_of('/');
  if (slash == std::string_view::npos) return {"", std::string(rel)};
  return {std::string(rel.substr(0, slash)), std::string(rel.substr(slash + 1))};
}

// Gives the finished temporary file its name in the same folder without ever replacing a file
// already there.
Result<void> localLinkNoReplace(int dirFd, const std::string& from, const std::string& to, std::string_view shown) {
  if (::renameat2(dirFd, from.c_str(), dirFd, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno == EEXIST) return storeExistsError();
  if (errno != EINVAL && errno != ENOSYS) return fileError("rename", shown, errno);
  // A file system without the no-replace rename: a hard link fails on an existing name too.
  if (::linkat(dirFd, from.c_str(), dirFd, to.c_str(), 0) != 0) {
    if (errno == EEXIST) return storeExistsError();
    return fileError("link", shown, errno);
  }
  ::unlinkat(dirFd, from.c_str(), 0);
  return {};
}

// A batch of local blob writes is made durable once it holds this many files or bytes.
constexpr std::size_t kLocalStoreBatchFiles = 2048;
constexpr std::int64_t kLocalStoreBatchBytes = std::int64_t{512} << 20;

// A finished file of a batch, still under its temporary name in its folder.
struct LocalStorePending {
  std::string folder;  // below the root
  std::string temp;
  std::string leaf;
};

// A batch of fewer files than this is flushed file by file (on parallel tasks); a larger one with
// one flush of the whole file system, which then costs less than a flush per file.
constexpr std::size_t kLocalStoreSyncFsFrom = 256;
constexpr std::size_t kLocalStoreSyncTasks = 16;

// One name of an open folder to flush; an empty name flushes the folder itself.
struct LocalStoreSyncItem {
  int dirFd = -1;
  std::string name;
  std::string shown;
};

// Flushes each item on parallel tasks; the first error.
Result<void> localSyncEach(const std::vector<LocalStoreSyncItem>& items) {
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::optional<Error> failure;
  const auto work = [&] {
    for (std::size_t i = next++; i < items.size(); i = next++) {
      const LocalStoreSyncItem& item = items[i];
      const system::FileDescriptor opened(
          item.name.empty() ? -1 : ::openat(item.dirFd, item.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      const int fd = item.name.empty() ? item.dirFd : opened.get();
      const int err = fd < 0 ? errno : (::fsync(fd) != 0 ? errno : 0);
      if (err != 0) {
        const std::lock_guard lock(mu);
        if (!failure) failure = fileError("fsync", item.shown, err).error();
      }
    }
  };
  {
    std::vector<std::jthread> tasks;
    const std::size_t count = std::min(kLocalStoreSyncTasks, items.size());
    for (std::size_t i = 1; i < count; ++i) tasks.emplace_back(work);
    work();
  }
  if (failure) return std::unexpected(*failure);
  return {};
}

// The destination folder may be writable by others (a shared disk, a mount another service
// fills): everything below the root is reached beneath the descriptor opened once, and a
// symbolic link anywhere below it fails the step instead of leading root's writes, reads and
// removals elsewhere.
class LocalStore final : public Store {
 public:
  LocalStore(std::string root, system::FileDescriptor rootFd) : root_(std::move(root)), rootFd_(std::move(rootFd)) {}
  LocalStore(const LocalStore&) = delete;
  LocalStore& operator=(const LocalStore&) = delete;
  // Files of a batch that was never flushed are dropped: nothing durable names them.
  ~LocalStore() override { dropPending(); }

  Result<void> Close() override {
    dropPending();
    return {};
  }

  // One flush of the file system makes the contents of the whole batch durable; only then do the
  // files take their names, and a second flush makes the names durable. A crash at any point
  // leaves either no name or a name over whole, flushed content.
  bool BatchesWrites() const override { return true; }

  Result<void> Flush() override {
    const std::lock_guard flushing(flushMu_);
    std::vector<LocalStorePending> batch;
    {
      const std::lock_guard lock(batchMu_);
      if (failure_) return std::unexpected(*failure_);
      batch.swap(pending_);
      pendingBytes_ = 0;
    }
    if (batch.empty()) return {};
    Result<void> outcome = flushBatch(batch);
    if (!outcome) {
      const std::lock_guard lock(batchMu_);
      failure_ = outcome.error();
    }
    return outcome;
  }

  bool Exists(std::string_view path) override {
    const Result<std::string> rel = cleanRel(path);
    if (!rel) return false;
    const system::FileDescriptor fd(system::openNoLinksBeneath(rootFd_.get(), *rel, O_PATH));
    return static_cast<bool>(fd);
  }

  Result<std::vector<StoreEntry>> List(std::string_view folder) override { return listIn(folder, false); }
  Result<std::vector<StoreEntry>> ListUnfinished(std::string_view folder) override { return listIn(folder, true); }

  Result<std::unique_ptr<ByteReader>> Open(std::string_view path) override {
    const std::string rel = TRY(cleanRel(path));
    // O_NONBLOCK: a FIFO planted at the path cannot hang the open.
    system::FileDescriptor fd(system::openNoLinksBeneath(rootFd_.get(), rel, O_RDONLY | O_NONBLOCK));
    if (!fd) {
      if (errno == ENOENT) return failErrno("open", shown(rel), ENOENT, ErrorKind::NotFound);
      return std::unexpected(system::beneathError("open", shown(rel), errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fileError("stat", shown(rel), errno);
    if (!S_ISREG(info.st_mode)) return internal(fmt::format("open {}: not a regular file", shown(rel)));
    if (::fcntl(fd.get(), F_SETFL, O_RDONLY) != 0) return fileError("open", shown(rel), errno);
    return std::unique_ptr<ByteReader>(std::make_unique<LocalStoreFileReader>(std::move(fd)));
  }

  Result<std::int64_t> Write(std::string_view path, const StoreFill& fill, StorePublish publish) override {
    const std::string rel = TRY(cleanRel(path));
    const LocalStoreSplit split = localSplit(rel);
    bool folderIsNew = false;
    const system::FileDescriptor folder =
        TRY(system::makeDirsNoLinksBeneath(rootFd_.get(), split.folder, 0700, shown(split.folder), folderIsNew));
    const std::string suffix = TRY(tmpSuffix());
    const std::string temp = split.leaf + suffix;
    const std::string shownTemp = shown(rel) + suffix;
    const int fd = ::openat(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fileError("create", shownTemp, errno);
    StoreCountingFdWriter writer(fd);
    Result<void> outcome = fill(writer);
    const bool batched = publish == StorePublish::Batched;
    if (outcome && !batched && ::fsync(fd) != 0) outcome = fileError("fsync", shownTemp, errno);
    if (::close(fd) != 0 && outcome) outcome = fileError("close", shownTemp, errno);
    if (outcome && batched) return addPending({split.folder, temp, split.leaf}, writer.written());
    if (outcome) {
      if (publish == StorePublish::Replace) {
        if (::renameat(folder.get(), temp.c_str(), folder.get(), split.leaf.c_str()) != 0) {
          outcome = fileError("rename", shownTemp, errno);
        }
      } else {
        outcome = localLinkNoReplace(folder.get(), temp, split.leaf, shown(rel));
      }
    }
    if (!outcome) {
      ::unlinkat(folder.get(), temp.c_str(), 0);
      return std::unexpected(outcome.error());
    }
    // The new name must survive a power cut as surely as the content does, and so must the
    // folders made for it.
    if (::fsync(folder.get()) != 0) return fileError("fsync", shown(split.folder), errno);
    if (folderIsNew) TRY_VOID(syncAbove(split.folder));
    return writer.written();
  }

  // The folder of a path to remove, reached without links; none when it is gone already.
  Result<std::optional<system::FileDescriptor>> removalFolder(const std::string& rel, const LocalStoreSplit& split) {
    system::FileDescriptor folder(system::openNoLinksBeneath(rootFd_.get(), split.folder, O_RDONLY | O_DIRECTORY));
    if (folder) return std::optional<system::FileDescriptor>(std::move(folder));
    if (errno == ENOENT) return std::optional<system::FileDescriptor>();
    return std::unexpected(system::beneathError("remove", shown(rel), errno));
  }

  Result<void> Remove(std::string_view path) override {
    const std::string rel = TRY(cleanRel(path));
    const LocalStoreSplit split = localSplit(rel);
    const std::optional<system::FileDescriptor> found = TRY(removalFolder(rel, split));
    if (!found) return {};
    const system::FileDescriptor& folder = *found;
    if (::unlinkat(folder.get(), split.leaf.c_str(), 0) == 0 || errno == ENOENT) return {};
    if (errno == EISDIR || errno == EPERM) {
      if (::unlinkat(folder.get(), split.leaf.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
    }
    return fileError("remove", shown(rel), errno);
  }

  // A link is removed as itself, and a folder's tree without entering any link in it.
  Result<void> RemoveAll(std::string_view path) override {
    const std::string rel = TRY(cleanRel(path));
    const LocalStoreSplit split = localSplit(rel);
    const std::optional<system::FileDescriptor> found = TRY(removalFolder(rel, split));
    if (!found) return {};
    const system::FileDescriptor& folder = *found;
    struct stat info {};
    if (::fstatat(folder.get(), split.leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};
      return fileError("remove", shown(rel), errno);
    }
    if (S_ISDIR(info.st_mode)) return system::removeTreeNoFollowAt(folder.get(), split.leaf, shown(rel));
    if (::unlinkat(folder.get(), split.leaf.c_str(), 0) == 0 || errno == ENOENT) return {};
    return fileError("remove", shown(rel), errno);
  }

  Result<void> Rename(std::string_view oldPath, std::string_view newPath) override {
    const std::string fromRel = TRY(cleanRel(oldPath));
    const std::string toRel = TRY(cleanRel(newPath));
    const LocalStoreSplit from = localSplit(fromRel);
    const LocalStoreSplit to = localSplit(toRel);
    const system::FileDescriptor fromDir(
        system::openNoLinksBeneath(rootFd_.get(), from.folder, O_RDONLY | O_DIRECTORY));
    if (!fromDir) return std::unexpected(system::beneathError("rename", shown(fromRel), errno));
    bool made = false;
    const system::FileDescriptor toDir =
        TRY(system::makeDirsNoLinksBeneath(rootFd_.get(), to.folder, 0700, shown(to.folder), made));
    if (::renameat(fromDir.get(), from.leaf.c_str(), toDir.get(), to.leaf.c_str()) != 0) {
      return fileError("rename", shown(fromRel), errno);
    }
    return {};
  }

 private:
  // The host path of a path below the root, for messages only.
  std::string shown(std::string_view rel) const {
    if (rel.empty()) return root_;
    return root_ == "/" ? "/" + std::string(rel) : root_ + "/" + std::string(rel);
  }

  // The folder's entries: the finished ones, or only the temporary names of unfinished writes.
  Result<std::vector<StoreEntry>> listIn(std::string_view folder, bool unfinished) {
    const std::string rel = folder.empty() ? std::string() : TRY(cleanRel(folder));
    const int fd = system::openNoLinksBeneath(rootFd_.get(), rel, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
      if (errno == ENOENT) return std::vector<StoreEntry>{};
      return std::unexpected(system::beneathError("open", shown(rel), errno));
    }
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
    if (!dir) {
      const int err = errno;
      ::close(fd);
      return fileError("open", shown(rel), err);
    }
    std::vector<StoreEntry> entries;
    while (const dirent* item = ::readdir(dir.get())) {
      const std::string_view name = item->d_name;
      if (name == "." || name == ".." || storeIsHidden(name) != unfinished) continue;
      StoreEntry entry;
      entry.Name = std::string(name);
      struct stat info {};
      if (::fstatat(::dirfd(dir.get()), item->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.Dir = S_ISDIR(info.st_mode);
        entry.Size = info.st_size;
        entry.ModTime = std::chrono::system_clock::time_point(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                              std::chrono::nanoseconds(info.st_mtim.tv_nsec));
      } else {
        entry.Dir = item->d_type == DT_DIR;
      }
      entries.push_back(std::move(entry));
    }
    storeSortEntries(entries);
    return entries;
  }

  // Flushes every folder above one just made, up to the root.
  Result<void> syncAbove(const std::string& folder) {
    std::string above = folder;
    while (!above.empty()) {
      above = localSplit(above).folder;
      const system::FileDescriptor fd(system::openNoLinksBeneath(rootFd_.get(), above, O_RDONLY | O_DIRECTORY));
      if (!fd) return std::unexpected(system::beneathError("open", shown(above), errno));
      if (::fsync(fd.get()) != 0) return fileError("fsync", shown(above), errno);
    }
    return {};
  }

  // Every folder of the batch and every folder above them up to the root, each opened once
  // (an entry that could not be opened holds no descriptor; the first such error is kept).
  std::map<std::string, system::FileDescriptor> openBatchFolders(const std::vector<LocalStorePending>& batch,
                                                                 Result<void>& outcome) {
    std::map<std::string, system::FileDescriptor> folders;
    for (const LocalStorePending& file : batch) {
      for (std::string folder = file.folder; !folders.contains(folder);) {
        system::FileDescriptor fd(system::openNoLinksBeneath(rootFd_.get(), folder, O_RDONLY | O_DIRECTORY));
        if (!fd && outcome) outcome = std::unexpected(system::beneathError("open", shown(folder), errno));
        folders.emplace(folder, std::move(fd));
        if (folder.empty()) break;
        folder = localSplit(folder).folder;
      }
    }
    return folders;
  }

  Result<void> flushBatch(const std::vector<LocalStorePending>& batch) {
    Result<void> outcome;
    std::map<std::string, system::FileDescriptor> folders = openBatchFolders(batch, outcome);
    const bool whole = batch.size() >= kLocalStoreSyncFsFrom;
    if (outcome) {
      if (whole) {
        if (::syncfs(rootFd_.get()) != 0) outcome = fileError("syncfs", root_, errno);
      } else {
        std::vector<LocalStoreSyncItem> temps;
        temps.reserve(batch.size());
        for (const LocalStorePending& file : batch) {
          temps.push_back({folders.at(file.folder).get(), file.temp, shown(file.folder)});
        }
        outcome = localSyncEach(temps);
      }
    }
    for (const LocalStorePending& file : batch) {
      const int dirFd = folders.at(file.folder).get();
      if (dirFd < 0) continue;  // left for the collection's sweep of unfinished files
      if (outcome) {
        const std::string rel = file.folder.empty() ? file.leaf : file.folder + "/" + file.leaf;
        Result<void> named = localLinkNoReplace(dirFd, file.temp, file.leaf, shown(rel));
        if (named || isStoreExists(named.error())) {
          if (!named) ::unlinkat(dirFd, file.temp.c_str(), 0);  // the same content is already there
          continue;
        }
        outcome = std::move(named);
      }
      ::unlinkat(dirFd, file.temp.c_str(), 0);
    }
    if (!outcome) return outcome;
    if (whole) {
      if (::syncfs(rootFd_.get()) != 0) return fileError("syncfs", root_, errno);
      return {};
    }
    std::vector<LocalStoreSyncItem> names;
    names.reserve(folders.size());
    for (const auto& [folder, fd] : folders) names.push_back({fd.get(), "", shown(folder)});
    return localSyncEach(names);
  }

  // Queues a finished file of a batch; a full batch is flushed at once.
  Result<std::int64_t> addPending(LocalStorePending file, std::int64_t written) {
    bool batchIsFull = false;
    {
      const std::lock_guard lock(batchMu_);
      if (failure_) {
        dropFiles({file});
        return std::unexpected(*failure_);
      }
      pending_.push_back(std::move(file));
      pendingBytes_ += written;
      batchIsFull = pending_.size() >= kLocalStoreBatchFiles || pendingBytes_ >= kLocalStoreBatchBytes;
    }
    if (batchIsFull) TRY_VOID(Flush());
    return written;
  }

  void dropFiles(const std::vector<LocalStorePending>& files) {
    std::map<std::string, system::FileDescriptor> folders;
    for (const LocalStorePending& file : files) {
      auto found = folders.find(file.folder);
      if (found == folders.end()) {
        found = folders
                    .emplace(file.folder, system::FileDescriptor(system::openNoLinksBeneath(rootFd_.get(), file.folder,
                                                                                            O_RDONLY | O_DIRECTORY)))
                    .first;
      }
      if (found->second) ::unlinkat(found->second.get(), file.temp.c_str(), 0);
    }
  }

  void dropPending() {
    const std::lock_guard lock(batchMu_);
    dropFiles(pending_);
    pending_.clear();
    pendingBytes_ = 0;
  }

  std::string root_;
  system::FileDescriptor rootFd_;
  std::mutex flushMu_;  // one flush at a time
  std::mutex batchMu_;  // guards the three below
  std::vector<LocalStorePending> pending_;
  std::int64_t pendingBytes_ = 0;
  std::optional<Error> failure_;
};

// ---- SFTP ----

// The SFTP sessions of one store. A write (or any other single request) leases a free session for
// its whole length, so several blobs travel at once, each on its own session; a reader stays on
// the session its file was opened on and leases it for one batch at a time. New sessions are
// opened on demand up to the limit; when one cannot be opened, the pool stops growing and works
// with the sessions it has. A session whose channel broke is closed as soon as nobody uses it,
// and its request fails alone.
class SftpStorePool {
 public:
  struct Slot {
    std::unique_ptr<backup::SftpSession> owned;  // empty for a client lent by the caller
    backup::SftpClient* client = nullptr;        // null once closed
    bool busy = false;
    std::size_t readers = 0;
  };

  // A session held by one request; released when this goes.
  class Lease {
   public:
    Lease(SftpStorePool& pool, Slot& slot) : pool_(&pool), slot_(&slot) {}
    Lease(Lease&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), slot_(std::exchange(other.slot_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (pool_ != nullptr) pool_->release(*slot_);
    }
    backup::SftpClient& client() const { return *slot_->client; }
    Slot& slot() const { return *slot_; }

   private:
    SftpStorePool* pool_;
    Slot* slot_;
  };

  SftpStorePool(backup::SftpClient& lent, std::function<void()> close) : close_(std::move(close)) {
    auto slot = std::make_unique<Slot>();
    slot->client = &lent;
    slots_.push_back(std::move(slot));
  }
  SftpStorePool(std::unique_ptr<backup::SftpSession> first, SFTPSessionOpener opener, std::size_t limit)
      : opener_(std::move(opener)), limit_(std::max<std::size_t>(limit, 1)) {
    auto slot = std::make_unique<Slot>();
    slot->client = first->sftp.get();
    slot->owned = std::move(first);
    slots_.push_back(std::move(slot));
  }
  SftpStorePool(const SftpStorePool&) = delete;
  SftpStorePool& operator=(const SftpStorePool&) = delete;
  ~SftpStorePool() { close(); }

  // Any free session, opening one more where none is free and the limit allows.
  Result<Lease> acquire() {
    std::unique_lock lock(mu_);
    while (true) {
      if (closed_) return closedError();
      for (const std::unique_ptr<Slot>& slot : slots_) {
        if (slot->client != nullptr && !slot->busy) {
          slot->busy = true;
          return Lease(*this, *slot);
        }
      }
      if (opener_ && !growthStopped_ && live() + opening_ < limit_) {
        ++opening_;
        lock.unlock();
        Result<std::unique_ptr<backup::SftpSession>> opened = opener_();
        lock.lock();
        --opening_;
        if (opened && *opened && (*opened)->sftp) {
          auto slot = std::make_unique<Slot>();
          slot->client = (*opened)->sftp.get();
          slot->owned = std::move(*opened);
          slot->busy = true;
          slots_.push_back(std::move(slot));
          return Lease(*this, *slots_.back());
        }
        growthStopped_ = true;
        if (!opened) openError_ = opened.error();
        cv_.notify_all();
        continue;
      }
      // Nothing to wait for: every session is gone and no new one can be had.
      if (live() == 0 && opening_ == 0) {
        return std::unexpected(openError_.value_or(Error(ErrorKind::Remote, "no SFTP session left")));
      }
      cv_.wait(lock);
    }
  }

  // The given session (a reader's), once it is free.
  Result<Lease> acquire(Slot& slot) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot.client == nullptr || !slot.busy; });
    if (closed_) return closedError();
    if (slot.client == nullptr) return fail(ErrorKind::Remote, "the SFTP session of this file was lost");
    slot.busy = true;
    return Lease(*this, slot);
  }

  void addReader(Slot& slot) {
    const std::lock_guard lock(mu_);
    ++slot.readers;
  }
  void dropReader(Slot& slot) {
    std::unique_ptr<backup::SftpSession> closing;
    {
      const std::lock_guard lock(mu_);
      --slot.readers;
      closing = sweep();
    }
  }

  // Ends every session once its current request is over; later requests fail.
  void close() {
    std::vector<std::unique_ptr<backup::SftpSession>> closing;
    std::function<void()> closeLent;
    {
      std::unique_lock lock(mu_);
      closed_ = true;
      cv_.wait(lock, [&] { return std::none_of(slots_.begin(), slots_.end(), [](const auto& s) { return s->busy; }); });
      for (const std::unique_ptr<Slot>& slot : slots_) {
        slot->client = nullptr;
        if (slot->owned) closing.push_back(std::move(slot->owned));
      }
      closeLent = std::exchange(close_, nullptr);
      cv_.notify_all();
    }
    closing.clear();
    if (closeLent) closeLent();
  }

 private:
  void release(Slot& slot) {
    std::unique_ptr<backup::SftpSession> closing;
    {
      const std::lock_guard lock(mu_);
      slot.busy = false;
      // A broken channel would fail (or confuse) every later request: the session goes.
      if (slot.client != nullptr && slot.client->broken()) slot.client = nullptr;
      closing = sweep();
      cv_.notify_all();
    }
  }

  // Takes out one closed session that nobody uses any more, to be ended outside the lock.
  std::unique_ptr<backup::SftpSession> sweep() {
    std::unique_ptr<backup::SftpSession> out;
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      Slot& slot = **it;
      if (slot.client == nullptr && !slot.busy && slot.readers == 0) {
        out = std::move(slot.owned);
        // A lent client is never ended here: its close function belongs to close().
        if (!closed_) slots_.erase(it);
        break;
      }
    }
    return out;
  }

  std::size_t live() const {
    return static_cast<std::size_t>(
        std::count_if(slots_.begin(), slots_.end(), [](const auto& s) { return s->client != nullptr; }));
  }

  static std::unexpected<Error> closedError() { return fail(ErrorKind::Remote, "the SFTP store is closed"); }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Slot>> slots_;
  SFTPSessionOpener opener_;
  std::function<void()> close_;
  std::size_t limit_ = 1;
  std::size_t opening_ = 0;
  bool growthStopped_ = false;
  bool closed_ = false;
  std::optional<Error> openError_;
};

class SftpStoreFileReader;

class SFTPStore final : public Store {
 public:
  SFTPStore(std::unique_ptr<SftpStorePool> pool, std::string root) : pool_(std::move(pool)), root_(std::move(root)) {}
  ~SFTPStore() override { (void)SFTPStore::Close(); }
  SFTPStore(const SFTPStore&) = delete;
  SFTPStore& operator=(const SFTPStore&) = delete;

  Result<void> Close() override {
    pool_->close();
    return {};
  }

  bool Exists(std::string_view path) override {
    const Result<std::string> full = abs(path);
    if (!full) return false;
    const Result<SftpStorePool::Lease> lease = pool_->acquire();
    return lease && lease->client().stat(*full).has_value();
  }

  Result<std::vector<StoreEntry>> List(std::string_view folder) override { return listIn(folder, false); }
  Result<std::vector<StoreEntry>> ListUnfinished(std::string_view folder) override { return listIn(folder, true); }

  Result<std::unique_ptr<ByteReader>> Open(std::string_view path) override;

  Result<std::int64_t> Write(std::string_view path, const StoreFill& fill, StorePublish publish) override {
    const std::string full = TRY(abs(path));
    const std::string folder = storeParentOf(full);
    TRY_VOID(ensureFolder(folder));
    const std::string temp = full + TRY(tmpSuffix());
    const SftpStorePool::Lease lease = TRY(pool_->acquire());
    backup::SftpClient& c = lease.client();
    const Result<backup::SftpHandle> handle = c.open(
        temp, backup::SftpClient::OpenWrite | backup::SftpClient::OpenCreate | backup::SftpClient::OpenTruncate, 0600);
    if (!handle) return wrapped("create remote file", handle.error());
    Result<std::uint64_t> written = 0;
    {
      backup::SftpClient::Writer writer(c, *handle);
      const Result<void> filled = fill(writer);
      written = writer.finish();
      if (!filled) written = std::unexpected(filled.error());
    }
    Result<void> outcome;
    if (!written) outcome = std::unexpected(written.error());
    if (outcome) outcome = c.fsyncIfOffered(*handle);
    if (const Result<void> closed = c.close(*handle); outcome && !closed) outcome = closed;
    if (outcome) outcome = publishOn(c, temp, full, publish);
    if (!outcome) {
      if (!c.broken()) (void)c.remove(temp);
      return std::unexpected(Error::wrap(fmt::format("upload {}", text::quotedText(path)), outcome.error()));
    }
    return static_cast<std::int64_t>(*written);
  }

  Result<void> Remove(std::string_view path) override {
    const std::string full = TRY(abs(path));
    const SftpStorePool::Lease lease = TRY(pool_->acquire());
    Result<void> removed = lease.client().remove(full);
    if (removed || removed.error().kind() == ErrorKind::NotFound) return {};
    // An empty folder.
    if (lease.client().rmdir(full)) return {};
    return removed;
  }

  Result<void> RemoveAll(std::string_view path) override {
    const std::string full = TRY(abs(path));
    {
      const std::lock_guard lock(dirsMu_);
      std::erase_if(dirs_, [&](const std::string& dir) { return dir == full || dir.starts_with(full + "/"); });
    }
    const SftpStorePool::Lease lease = TRY(pool_->acquire());
    Result<void> removed = lease.client().removeAll(full);
    if (!removed && removed.error().kind() == ErrorKind::NotFound) return {};
    return removed;
  }

  Result<void> Rename(std::string_view oldPath, std::string_view newPath) override {
    const std::string from = TRY(abs(oldPath));
    const std::string to = TRY(abs(newPath));
    const SftpStorePool::Lease lease = TRY(pool_->acquire());
    TRY_VOID(lease.client().mkdirAll(storeParentOf(to)));
    return lease.client().renameOver(from, to);
  }

 private:
  friend class SftpStoreFileReader;

  // The folder's entries: the finished ones, or only the temporary names of unfinished writes.
  Result<std::vector<StoreEntry>> listIn(std::string_view folder, bool unfinished) {
    const std::string full = folder.empty() ? root_ : TRY(abs(folder));
    Result<std::vector<backup::SftpEntry>> listed;
    {
      const SftpStorePool::Lease lease = TRY(pool_->acquire());
      listed = lease.client().list(full);
    }
    if (!listed) {
      if (listed.error().kind() == ErrorKind::NotFound) return std::vector<StoreEntry>{};
      return std::unexpected(listed.error());
    }
    std::vector<StoreEntry> entries;
    for (const backup::SftpEntry& item : *listed) {
      if (item.name == "." || item.name == ".." || storeIsHidden(item.name) != unfinished) continue;
      StoreEntry entry;
      entry.Name = item.name;
      entry.Dir = item.attrs.isDirectory();
      entry.Size = item.attrs.hasSize ? static_cast<std::int64_t>(item.attrs.size) : 0;
      if (item.attrs.hasTimes) {
        entry.ModTime = std::chrono::system_clock::time_point(std::chrono::seconds(item.attrs.mtime));
      }
      entries.push_back(std::move(entry));
    }
    storeSortEntries(entries);
    return entries;
  }

  Result<std::string> abs(std::string_view path) const {
    const std::string rel = TRY(cleanRel(path));
    return root_ == "/" ? "/" + rel : root_ + "/" + rel;
  }

  Result<void> ensureFolder(const std::string& folder) {
    {
      const std::lock_guard lock(dirsMu_);
      if (dirs_.contains(folder)) return {};
    }
    Result<void> made;
    {
      const SftpStorePool::Lease lease = TRY(pool_->acquire());
      made = lease.client().mkdirAll(folder);
    }
    if (!made) return wrapped("create remote folder", made.error());
    const std::lock_guard lock(dirsMu_);
    dirs_.insert(folder);
    return {};
  }

  static Result<void> publishOn(backup::SftpClient& c, const std::string& temp, const std::string& full,
                                StorePublish publish) {
    if (publish == StorePublish::Replace) return c.renameOver(temp, full);
    Result<void> renamed = c.renameNoReplace(temp, full);
    if (!renamed && c.stat(full)) return storeExistsError();
    return renamed;
  }

  std::unique_ptr<SftpStorePool> pool_;
  std::string root_;
  std::mutex dirsMu_;
  std::set<std::string> dirs_;
};

// A remote file read in batches of pipelined requests on the session it was opened on; each
// batch leases that session alone. The store must outlive the reader.
class SftpStoreFileReader final : public ByteReader {
 public:
  SftpStoreFileReader(SftpStorePool& pool, SftpStorePool::Slot& slot, backup::SftpHandle handle)
      : pool_(pool), slot_(slot), handle_(std::move(handle)) {
    pool_.addReader(slot_);
  }
  ~SftpStoreFileReader() override {
    if (const Result<SftpStorePool::Lease> lease = pool_.acquire(slot_)) (void)lease->client().close(handle_);
    pool_.dropReader(slot_);
  }
  SftpStoreFileReader(const SftpStoreFileReader&) = delete;
  SftpStoreFileReader& operator=(const SftpStoreFileReader&) = delete;

  Result<std::size_t> read(std::span<char> buffer) override {
    if (buffer.empty()) return 0;
    if (used_ == filled_) {
      if (ended_) return 0;
      if (batch_.empty()) batch_.resize(backup::SftpClient::kInFlight * backup::SftpClient::kChunk);
      const SftpStorePool::Lease lease = TRY(pool_.acquire(slot_));
      filled_ = TRY(lease.client().readAtPipelined(handle_, offset_, batch_));
      used_ = 0;
      offset_ += filled_;
      if (filled_ < batch_.size()) ended_ = true;
      if (filled_ == 0) return 0;
    }
    const std::size_t count = std::min(buffer.size(), filled_ - used_);
    std::copy_n(batch_.data() + used_, count, buffer.data());
    used_ += count;
    return count;
  }

 private:
  SftpStorePool& pool_;
  SftpStorePool::Slot& slot_;
  backup::SftpHandle handle_;
  std::string batch_;
  std::size_t filled_ = 0;
  std::size_t used_ = 0;
  std::uint64_t offset_ = 0;
  bool ended_ = false;
};

Result<std::unique_ptr<ByteReader>> SFTPStore::Open(std::string_view path) {
  const std::string full = TRY(abs(path));
  const SftpStorePool::Lease lease = TRY(pool_->acquire());
  backup::SftpHandle handle = TRY(lease.client().open(full, backup::SftpClient::OpenRead));
  return std::unique_ptr<ByteReader>(std::make_unique<SftpStoreFileReader>(*pool_, lease.slot(), std::move(handle)));
}

}  // namespace

bool isStoreExists(const Error& error) { return error.is(kStoreExistsText); }

Result<std::int64_t> Store::Put(std::string_view path, ByteReader& content) {
  return Write(
      path,
      [&content](ByteWriter& out) -> Result<void> {
        TRY(copyStream(out, content));
        return {};
      },
      StorePublish::Replace);
}

Result<std::string> cleanRel(std::string_view path) {
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  const auto invalid = [&] { return badInput(fmt::format("invalid store path {}", text::quotedText(slashed))); };
  // A NUL byte would end the name early at the system call, naming another file than checked.
  if (slashed.find("..") != std::string::npos || slashed.find('\0') != std::string::npos) return invalid();
  std::string rel;
  std::size_t pos = 0;
  while (pos <= slashed.size()) {
    std::size_t next = slashed.find('/', pos);
    if (next == std::string::npos) next = slashed.size();
    const std::string_view element = std::string_view(slashed).substr(pos, next - pos);
    if (!element.empty() && element != ".") {
      if (!rel.empty()) rel.push_back('/');
      rel.append(element);
    }
    pos = next + 1;
  }
  if (rel.empty()) return invalid();
  return rel;
}

Result<std::string> tmpSuffix() {
  std::array<unsigned char, 6> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) return internal("random source failed");
  std::string suffix(kStoreTempMarker);
  for (const unsigned char byte : random) suffix += fmt::format("{:02x}", byte);
  return suffix;
}

Result<std::unique_ptr<Store>> NewLocalStore(const std::string& root) {
  if (root.empty() || root.front() != '/') return badInput("local backup path must be absolute");
  TRY_VOID(system::makeDirectories(root, 0700));
  std::string trimmed = root;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // The folder itself is the administrator's choice (a link to a mounted disk is fine); nothing
  // below it is followed.
  system::FileDescriptor rootFd(::open(trimmed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd) return fileError("open", trimmed, errno);
  return std::unique_ptr<Store>(std::make_unique<LocalStore>(trimmed, std::move(rootFd)));
}

namespace {

std::string sftpStoreRoot(std::string root) {
  if (root.empty()) root = "/";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

}  // namespace

std::unique_ptr<Store> NewSFTPStore(backup::SftpClient& client, std::function<void()> close, std::string root) {
  return std::make_unique<SFTPStore>(std::make_unique<SftpStorePool>(client, std::move(close)),
                                     sftpStoreRoot(std::move(root)));
}

std::unique_ptr<Store> NewSFTPStore(std::unique_ptr<backup::SftpSession> first, SFTPSessionOpener more,
                                    std::size_t sessions, std::string root) {
  return std::make_unique<SFTPStore>(std::make_unique<SftpStorePool>(std::move(first), std::move(more), sessions),
                                     sftpStoreRoot(std::move(root)));
}

}  // namespace korvel::snapshot
