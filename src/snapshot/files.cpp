#include "snapshot/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ranges>
#include <span>
#include <thread>
#include <utility>

#include "backup/stream.h"
#include "common/text.h"
#include "system/account_files.h"
#include "system/files.h"
#include "system/safety.h"

namespace korvel::snapshot {

namespace {

constexpr std::size_t kSnapFilesCopyChunk = std::size_t{256} * 1024;
constexpr int kSnapFilesTempTries = 16;

// The folders from the destination down to the current parent, each opened without following a
// link; consecutive files of one folder reuse them.
class SnapFilesDirStack {
 public:
  explicit SnapFilesDirStack(system::FileDescriptor root) : root_(std::move(root)) {}

  // The folder rel names ("" is the destination), its missing elements made with mode 0750 when
  // create is set.
  Result<int> open(std::string_view rel, bool create) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < rel.size()) {
      std::size_t slash = rel.find('/', start);
      if (slash == std::string_view::npos) slash = rel.size();
      if (slash > start) parts.emplace_back(rel.substr(start, slash - start));
      start = slash + 1;
    }
    std::size_t keep = 0;
    while (keep < parts.size() && keep < names_.size() && parts[keep] == names_[keep]) ++keep;
    names_.resize(keep);
    fds_.resize(keep);
    for (std::size_t i = keep; i < parts.size(); ++i) {
      const int at = i == 0 ? root_.get() : fds_[i - 1].get();
      const auto shown = [&] { return text::join(std::span(parts).first(i + 1), "/"); };
      if (create && ::mkdirat(at, parts[i].c_str(), 0750) != 0 && errno != EEXIST) {
        return failErrno("mkdir", shown(), errno);
      }
      const int fd = ::openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return failErrno("open folder", shown(), errno);
      names_.push_back(parts[i]);
      fds_.emplace_back(fd);
    }
    return parts.empty() ? root_.get() : fds_.back().get();
  }

  // Forgets the cached folders (a folder node may have replaced one).
  void reset() {
    names_.clear();
    fds_.clear();
  }

 private:
  system::FileDescriptor root_;
  std::vector<std::string> names_;
  std::vector<system::FileDescriptor> fds_;
};

struct SnapFilesSplit {
  std::string parent;
  std::string leaf;
};
SnapFilesSplit snapFilesSplit(const std::string& rel) {
  return {std::string(text::relativeParent(rel)), std::string(text::pathLeaf(rel))};
}

Result<void> snapFilesWriteAll(int fd, std::string_view bytes, std::string_view path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno("write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void snapFilesSetTime(int dirFd, const std::string& leaf, std::int64_t mtime, int fd) {
  if (mtime <= 0) return;
  std::array<struct timespec, 2> times{};
  times[0].tv_sec = static_cast<time_t>(mtime);
  times[1].tv_sec = static_cast<time_t>(mtime);
  if (fd >= 0) {
    ::futimens(fd, times.data());
  } else {
    ::utimensat(dirFd, leaf.c_str(), times.data(), AT_SYMLINK_NOFOLLOW);
  }
}

// Whether files can be made without a name and named later through /proc (O_TMPFILE and the
// magic link of their descriptor); looked at once.
bool snapFilesCanLinkUnnamed() {
  static const bool can = ::access("/proc/self/fd", X_OK) == 0;
  return can;
}

// A new file with no name yet in the folder; none where the file system cannot make one.
system::FileDescriptor snapFilesUnnamed(int parent) {
  if (!snapFilesCanLinkUnnamed()) return system::FileDescriptor();
  const int fd = ::openat(parent, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  return fd >= 0 ? system::FileDescriptor(fd) : system::FileDescriptor();
}

// Gives the unnamed file behind fd the name leaf in the folder; fails with EEXIST when anything
// (a link included, which is never followed) stands there.
int snapFilesLinkUnnamed(int fd, int parent, const std::string& leaf) {
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  return ::linkat(AT_FDCWD, self.c_str(), parent, leaf.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// A free temporary name beside the target, made by create (0 or an errno) for each candidate.
template <typename Create>
Result<std::string> snapFilesTempName(const std::string& rel, std::atomic<unsigned>& counter, Create create) {
  for (int attempt = 0; attempt < kSnapFilesTempTries; ++attempt) {
    std::string temp = fmt::format(".korvel-restore.{}.{}", ::getpid(), counter++);
    const int err = create(temp);
    if (err == 0) return temp;
    if (err != EEXIST) return failErrno("create", rel, err);
  }
  return failErrno("create", rel, EEXIST);
}

// Writes one file. The content goes into a new file that takes the target's name only once it is
// whole, checked, and has its mode and time: a file made without a name is linked in where nothing
// stands at the target, and anything else is renamed over the target from a temporary name beside
// it. So a live file is never truncated, a failed blob leaves it as it was, and a crash leaves no
// part of a file under its name. Only a target that existed before is flushed first, so a crash
// can cost the new copy but never the old one.
// The content's length against the recorded size, once the blob was read to its end (and so held
// against its id). Snapshots of older builds hold a file that grew while it was read with every
// byte read but the size taken before: such content is put back whole. Fewer bytes than recorded
// is damage.
Result<void> snapFilesCheckLength(const Node& node, std::int64_t length) {
  if (length >= node.Size) return {};
  return internal(
      fmt::format("blob {} holds {} bytes, not the recorded {}", node.Blob.substr(0, 12), length, node.Size));
}

// The bytes of the file written; fewer than recorded fail before the target is touched.
Result<std::int64_t> snapFilesWriteFile(SnapFilesDirStack& dirs, const std::string& rel, OpenedNode& on, unsigned mode,
                                        std::atomic<unsigned>& counter, std::span<char> buffer) {
  const SnapFilesSplit split = snapFilesSplit(rel);
  const int parent = TRY(dirs.open(split.parent, true));
  system::FileDescriptor out = snapFilesUnnamed(parent);
  const bool unnamed = out.get() >= 0;
  std::string temp;
  if (!unnamed) {
    temp = TRY(snapFilesTempName(rel, counter, [&](const std::string& name) {
      const int fd = ::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) return errno;
      out = system::FileDescriptor(fd);
      return 0;
    }));
  }

  std::int64_t length = 0;
  auto written = [&]() -> Result<void> {
    if (on.inMemory) {
      TRY_VOID(snapFilesWriteAll(out.get(), on.content, rel));
      length = static_cast<std::int64_t>(on.content.size());
    } else if (on.stream) {
      for (;;) {
        const std::size_t n = TRY(on.stream->read(buffer));
        if (n == 0) break;
        TRY_VOID(snapFilesWriteAll(out.get(), std::string_view(buffer.data(), n), rel));
        length += static_cast<std::int64_t>(n);
      }
    }
    TRY_VOID(snapFilesCheckLength(on.node, length));
    if (::fchmod(out.get(), mode) != 0) return failErrno("chmod", rel, errno);
    snapFilesSetTime(-1, "", on.node.MTime, out.get());
    struct stat old {};
    const bool standing = ::fstatat(parent, split.leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (standing && S_ISREG(old.st_mode) && ::fdatasync(out.get()) != 0) {
      return failErrno("flush", rel, errno);
    }
    if (unnamed) {
      const int err = standing ? EEXIST : snapFilesLinkUnnamed(out.get(), parent, split.leaf);
      if (err == 0) return {};
      if (err != EEXIST) return failErrno("create", rel, err);
      // Something stands at the target: the file gets a temporary name to be renamed over it.
      temp = TRY(snapFilesTempName(
          rel, counter, [&](const std::string& name) { return snapFilesLinkUnnamed(out.get(), parent, name); }));
    }
    out.reset();
    if (::renameat(parent, temp.c_str(), parent, split.leaf.c_str()) != 0) {
      return failErrno("rename", rel, errno);
    }
    return {};
  }();
  on.stream.reset();
  if (!written && !temp.empty()) ::unlinkat(parent, temp.c_str(), 0);
  if (!written) return std::unexpected(written.error());
  return length;
}

Result<void> snapFilesWriteLink(SnapFilesDirStack& dirs, const std::string& rel, const Node& node) {
  const SnapFilesSplit split = snapFilesSplit(rel);
  const int parent = TRY(dirs.open(split.parent, true));
  struct stat st {};
  if (::fstatat(parent, split.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // A folder gives way only when it is empty (removing a folder never removes content), as the
    // empty public_html of an account just recreated does for the link its snapshot holds there;
    // a folder with content stays, and the link is a problem.
    const bool folder = S_ISDIR(st.st_mode);
    if (::unlinkat(parent, split.leaf.c_str(), folder ? AT_REMOVEDIR : 0) != 0 &&
        !(folder && (errno == ENOTEMPTY || errno == EEXIST))) {
      return failErrno("remove", rel, errno);
    }
  }
  if (::symlinkat(node.Link.c_str(), parent, split.leaf.c_str()) != 0) {
    return failErrno("symlink", rel, errno);
  }
  return {};
}

Result<void> snapFilesWriteDir(SnapFilesDirStack& dirs, const std::string& rel, unsigned mode) {
  const int fd = TRY(dirs.open(rel, true));
  if (::fchmod(fd, mode) != 0) return failErrno("chmod", rel, errno);
  return {};
}

Result<system::FileDescriptor> snapFilesOpenDestination(const std::string& destination) {
  std::error_code ec;
  std::filesystem::create_directories(destination, ec);
  if (ec) return std::unexpected(Error{ErrorKind::Internal, fmt::format("create {}: {}", destination, ec.message())});
  const int fd = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failErrno("open", destination, errno);
  return system::FileDescriptor(fd);
}

}  // namespace

Result<std::string> readSnapshotBlob(Repo& repo, const std::string& blob, std::int64_t size) {
  std::unique_ptr<ByteReader> reader = TRY(repo.OpenBlob(blob, size));
  // Room for the recorded size and one byte more (to see the end), without zeroing it first.
  const auto grow = [](std::string& text, std::size_t wanted) {
    text.resize_and_overwrite(wanted, [](char*, std::size_t n) { return n; });
  };
  std::string content;
  grow(content, static_cast<std::size_t>(size > 0 ? size : 0) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) grow(content, content.size() * 2);
    const std::size_t n = TRY(reader->read(std::span<char>(content.data() + used, content.size() - used)));
    if (n == 0) break;
    used += n;
  }
  content.resize(used);
  return content;
}

namespace {

// What was read of a blob into memory, then the rest of it.
class SnapFilesPrefixedReader final : public ByteReader {
 public:
  SnapFilesPrefixedReader(std::string head, std::unique_ptr<ByteReader> rest)
      : head_(std::move(head)), rest_(std::move(rest)) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    if (used_ == head_.size()) return rest_->read(buffer);
    const std::size_t n = std::min(buffer.size(), head_.size() - used_);
    std::copy_n(head_.data() + used_, n, buffer.data());
    used_ += n;
    return n;
  }

 private:
  std::string head_;
  std::size_t used_ = 0;
  std::unique_ptr<ByteReader> rest_;
};

// Opens a file node's blob for the writer, which holds its length against the recorded size (a
// blob may be longer than recorded: snapFilesCheckLength). Content that proves small is read
// whole into memory; content recorded or found larger goes on as a stream.
Result<void> snapFilesFetch(Repo& repo, OpenedNode& value) {
  const Node& node = value.node;
  std::unique_ptr<ByteReader> reader = TRY(repo.OpenBlob(node.Blob));
  if (node.Size > kPrefetchMemoryLimit) {
    value.stream = std::move(reader);
    return {};
  }
  // Room for the recorded size and one byte more (to see the end), grown up to one byte past the
  // limit, which tells a blob that ends within it from one that goes on.
  constexpr auto kMost = static_cast<std::size_t>(kPrefetchMemoryLimit) + 1;
  const auto grow = [](std::string& text, std::size_t wanted) {
    text.resize_and_overwrite(wanted, [](char*, std::size_t n) { return n; });
  };
  std::string head;
  grow(head, static_cast<std::size_t>(std::max<std::int64_t>(node.Size, 0)) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == head.size()) {
      if (used >= kMost) break;
      grow(head, std::min(kMost, head.size() * 2));
    }
    const std::size_t n = TRY(reader->read(std::span<char>(head.data() + used, head.size() - used)));
    if (n == 0) {  // the end, where the content was held against its id
      head.resize(used);
      value.inMemory = true;
      value.content = std::move(head);
      return {};
    }
    used += n;
  }
  value.stream = std::make_unique<SnapFilesPrefixedReader>(std::move(head), std::move(reader));
  return {};
}

}  // namespace

SnapshotPrefetch::SnapshotPrefetch(Repo& repo, std::vector<Node> nodes) : repo_(repo), nodes_(std::move(nodes)) {
  threads_.reserve(kPrefetchFetchers + 2);
  for (std::size_t i = 0; i < kPrefetchFetchers; ++i) threads_.emplace_back([this] { fetch(); });
  threads_.emplace_back([this] { order(); });
  threads_.emplace_back([this] { produce(); });
}

SnapshotPrefetch::~SnapshotPrefetch() {
  stop();
  for (std::thread& t : threads_) t.join();
}

void SnapshotPrefetch::stop() {
  {
    const std::lock_guard lock(slotMu_);
    stopped_ = true;
  }
  slotCv_.notify_all();
  slots_.cancel();
  jobs_.cancel();
  ready_.cancel();
}

std::optional<OpenedNode> SnapshotPrefetch::next() {
  return ready_.popHolding([](const OpenedNode& on) { return on.node.Type == "l"; });
}

void SnapshotPrefetch::linkDone() { ready_.reopen(); }

void SnapshotPrefetch::fill(const std::shared_ptr<Slot>& slot, OpenedNode value) {
  bool awaited = false;
  {
    const std::lock_guard lock(slotMu_);
    slot->value = std::move(value);
    slot->ready = true;
    awaited = awaited_ == slot.get();
  }
  if (awaited) slotCv_.notify_all();
}

void SnapshotPrefetch::produce() {
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    auto slot = std::make_shared<Slot>();
    if (!slots_.push(slot)) break;
    const Node& node = nodes_[i];
    if (node.Type == "f" && !(node.Blob.empty() && node.Size == 0)) {
      if (!jobs_.push(Job{slot, i})) break;
    } else {
      OpenedNode value{.node = node, .inMemory = node.Type == "f"};
      fill(slot, std::move(value));
    }
  }
  slots_.close();
  jobs_.close();
}

void SnapshotPrefetch::fetch() {
  const backup::ChunkBufferReuse reuse;
  for (;;) {
    const std::optional<Job> popped = jobs_.pop();
    if (!popped) break;
    const Job& job = *popped;
    const Node& node = nodes_[job.index];
    OpenedNode value{.node = node};
    if (Result<void> fetched = snapFilesFetch(repo_, value); !fetched) value.error = fetched.error();
    fill(job.slot, std::move(value));
  }
}

void SnapshotPrefetch::order() {
  for (;;) {
    std::optional<std::shared_ptr<Slot>> popped = slots_.pop();
    if (!popped) break;
    const std::shared_ptr<Slot> slot = std::move(*popped);
    OpenedNode value;
    {
      std::unique_lock lock(slotMu_);
      awaited_ = slot.get();
      slotCv_.wait(lock, [&] { return slot->ready || stopped_; });
      awaited_ = nullptr;
      if (!slot->ready) break;
      value = std::move(slot->value);
    }
    if (!ready_.push(std::move(value))) break;
  }
  ready_.close();
}

namespace {

// A capture records plain relative paths only: no leading "/", no empty, "." or ".." element, no
// NUL. Any other path did not come from a capture, and is skipped rather than cleaned into some
// path it does not name.
bool snapFilesPlainPath(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  for (std::string_view rest = path;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// Writers working at once: the content of large files is opened (decrypted, inflated, checked)
// as it is written, so the writers spread that work over the cores.
std::size_t snapFilesWriters() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8); }

// What the writers share: the destination, the temporary-name counter, and what they gathered.
struct SnapFilesShared {
  int root = -1;
  std::string base;
  std::atomic<unsigned> counter{0};
  std::mutex mu;  // guards the two below
  std::vector<std::string> problems;
  std::vector<std::pair<std::string, std::int64_t>> folders;
};

// One writer: takes nodes from the feed until it is drained. A folder may already have been made
// by another writer for a file inside it (mode 0750), which the folder's own node then sets.
void snapFilesWriter(SnapshotPrefetch& feed, SnapFilesShared& shared) {
  const int dup = ::fcntl(shared.root, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    const std::lock_guard lock(shared.mu);
    shared.problems.push_back(errnoError("open", shared.base, errno).message());
    return;
  }
  SnapFilesDirStack dirs{system::FileDescriptor(dup)};
  const auto buffer = std::make_unique_for_overwrite<char[]>(kSnapFilesCopyChunk);
  const backup::ChunkBufferReuse reuse;
  for (;;) {
    std::optional<OpenedNode> on = feed.next();
    if (!on) break;
    // Nodes below a link come after it, and must meet the link, never a folder of the same name
    // that another writer made for them before it: the feed gives out nothing more until it stands.
    struct LinkDone {
      SnapshotPrefetch* feed;
      ~LinkDone() {
        if (feed != nullptr) feed->linkDone();
      }
    } const linkDone{on->node.Type == "l" ? &feed : nullptr};
    const Node& node = on->node;
    const auto target = snapFilesPlainPath(node.Path) ? system::JoinWithin(shared.base, node.Path)
                                                      : Result<std::string>(badInput("not a plain relative path"));
    if (!target || *target == shared.base) {
      const std::lock_guard lock(shared.mu);
      shared.problems.push_back("skipped " + system::QuotedText(node.Path) + ": not a plain path below the folder");
      continue;
    }
    const std::string rel = system::homeRelative(shared.base, *target);
    if (on->error) {
      const std::lock_guard lock(shared.mu);
      shared.problems.push_back(node.Path + ": " + on->error->message());
      continue;
    }
    Result<void> done;
    if (node.Type == "d") {
      unsigned mode = node.Mode & 0755U;
      if (mode == 0) mode = 0750;
      done = snapFilesWriteDir(dirs, rel, mode | 0700U);
      const std::lock_guard lock(shared.mu);
      shared.folders.emplace_back(rel, node.MTime);
    } else if (node.Type == "f") {
      unsigned mode = node.Mode & 0755U;
      if (mode == 0) mode = 0644;
      const Result<std::int64_t> length =
          snapFilesWriteFile(dirs, rel, *on, mode, shared.counter, std::span<char>(buffer.get(), kSnapFilesCopyChunk));
      if (length && *length > node.Size) {
        const std::lock_guard lock(shared.mu);
        shared.problems.push_back(fmt::format(
            "{}: restored with the {} bytes stored, more than the {} recorded (the file grew while it was read)",
            node.Path, *length, node.Size));
      }
      if (!length) done = std::unexpected(length.error());
    } else if (node.Type == "l") {
      done = snapFilesWriteLink(dirs, rel, node);
      dirs.reset();
    } else {
      continue;
    }
    if (!done) {
      const std::lock_guard lock(shared.mu);
      shared.problems.push_back(node.Path + ": " + done.error().message());
    }
  }
}

}  // namespace

Result<void> writeSnapshotNodes(SnapshotPrefetch& feed, const std::string& destination,
                                std::vector<std::string>& problems) {
  system::FileDescriptor root = TRY(snapFilesOpenDestination(destination));
  SnapFilesShared shared;
  shared.root = root.get();
  shared.base = system::CleanPath(destination);
  {
    // Threads made here carry the calling thread's file-system identity (the account user's).
    std::vector<std::jthread> writers;
    const std::size_t count = snapFilesWriters();
    writers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) writers.emplace_back([&] { snapFilesWriter(feed, shared); });
  }
  // In path order, whichever writer met them.
  std::sort(shared.problems.begin(), shared.problems.end());
  problems.insert(problems.end(), shared.problems.begin(), shared.problems.end());
  // Folder times last, deepest first, once nothing is written into them any more.
  std::sort(shared.folders.begin(), shared.folders.end());
  SnapFilesDirStack dirs(std::move(root));
  for (const auto& [path, time] : std::views::reverse(shared.folders)) {
    if (time <= 0) continue;
    const SnapFilesSplit split = snapFilesSplit(path);
    const auto parent = dirs.open(split.parent, false);
    if (parent) snapFilesSetTime(*parent, split.leaf, time, -1);
  }
  return {};
}

}  // namespace korvel::snapshot
