/*
 * Opens snapshot repositories on stored backup destinations, picks server and snapshot ids,
 * uploads files as blobs and guards each destination with a lock. openRepo is the main path: it
 * loads the destination row, opens a local or SFTP store, fetches the backup key and returns a
 * Repo that closeRepo must later close. The locks have two layers, an in-process DestLock and a
 * lock file, which DestHold takes together and gives back in reverse order. Nothing here takes a
 * DestHold on its own when it opens or writes to a repository, so callers arrange that themselves.
 */
#include "snapshot/engine.h"

#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backup/destinations.h"
#include "backup/stream.h"
#include "database/backup_store.h"
#include "database/uuid.h"
#include "system/files.h"
#include "system/secretbox.h"

namespace korvel::snapshot {
namespace {

constexpr std::string_view kSnapEngineServerIDKey = "snapshot_server_id";
// With the dash and six random digits that serverID appends, an id is at most 47 characters long.
constexpr std::size_t kSnapEngineHostCut = 40;

// The first n characters of a new random UUID without its dashes.
std::string snapEngineRandomHex(std::size_t n) {
  // A UUID holds 32 hex digits once its dashes are gone, so a larger n still yields 32.
  std::string hex = database::newUUID();
  std::erase(hex, '-');
  return hex.substr(0, n);
}

// Snapshot ids handed out by this process, per repository place, so that two captures in the
// same second never pick the same id before either manifest is saved.
std::mutex& snapEngineReservedMu() {
  static std::mutex mu;
  return mu;
}
// Touched only with snapEngineReservedMu held. Entries are never removed, so an id stays reserved
// until the process ends, even when its capture fails.
std::set<std::string>& snapEngineReserved() {
  static std::set<std::string> reserved;
  return reserved;
}

}  // namespace

std::string snapHostname() {
  // The buffer starts zeroed and gethostname is told it is one byte shorter, so the text is
  // terminated even if the name gets cut. A failed call gives an empty string, which serverID
  // turns into "server".
  std::array<char, HOST_NAME_MAX + 1> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return "";
  return std::string(buf.data());
}

// --- destinations -------------------------------------------------------------------------

Result<SnapDest> loadSnapDest(database::DB& db, std::string_view destinationId) {
  database::BackupStore store(db);
  auto row = store.Destination(destinationId);
  if (!row) return notFound("backup destination not found");
  const std::optional<database::BackupDestinationRow>& found = *row;
  if (!found) return notFound("backup destination not found");
  const database::BackupDestinationRow& r = *found;
  SnapDest dest;
  dest.ID = r.ID;
  dest.Name = r.Name;
  // A row without a kind counts as SFTP.
  dest.Kind = r.Kind.empty() ? "sftp" : r.Kind;
  dest.sftp.Host = r.Host;
  dest.sftp.Port = static_cast<int>(r.Port);
  dest.sftp.User = r.Username;
  dest.sftp.RemotePath = r.RemotePath;
  dest.sftp.HostKey = r.HostKey;
  dest.sftp.UseKey = r.Auth == "key";
  // The password is decrypted only for password logins; if that fails, the whole load fails
  // instead of going on without one.
  if (!dest.sftp.UseKey && !r.Password.empty()) dest.sftp.Password = TRY(system::DecryptSecret(r.Password));
  return dest;
}

// Opens the store for a loaded destination. A local one uses RemotePath as its folder; any other
// kind goes over SFTP, where the first session is opened here and handed to the store along with a
// function that opens further ones.
Result<std::shared_ptr<snapshot::Store>> openStore(database::DB& db, const SnapDest& dest) {
  if (dest.Kind == "local") {
    std::unique_ptr<snapshot::Store> local = TRY(snapshot::NewLocalStore(dest.sftp.RemotePath));
    return std::shared_ptr<snapshot::Store>(std::move(local));
  }
  backup::Remote<std::unique_ptr<backup::SftpSession>> opened = backup::Open(dest.sftp);
  if (!opened.result) return std::unexpected(opened.result.error());
  // On first contact the key just seen is saved for the destination, so later connections are held
  // to it. A key that is already stored is not replaced.
  if (dest.sftp.HostKey.empty() && !opened.fingerprint.empty()) backup::PinHostKey(db, dest.ID, opened.fingerprint);
  // More sessions to the same server carry several blobs at once. Each checks the key the first
  // one saw (now pinned); without a key to hold them to, the store keeps to its first session.
  snapshot::SFTPSessionOpener more;
  backup::SFTPTarget pinned = dest.sftp;
  if (pinned.HostKey.empty()) pinned.HostKey = opened.fingerprint;
  if (!pinned.HostKey.empty()) {
    // The lambda owns its copy of the target, because the store may call it after dest has gone.
    more = [pinned = std::move(pinned)]() -> Result<std::unique_ptr<backup::SftpSession>> {
      backup::Remote<std::unique_ptr<backup::SftpSession>> next = backup::Open(pinned);
      if (!next.result) return std::unexpected(next.result.error());
      return std::move(*next.result);
    };
  }
  return std::shared_ptr<snapshot::Store>(snapshot::NewSFTPStore(std::move(*opened.result), std::move(more),
                                                                 snapshot::kSFTPStoreSessions, dest.sftp.Root()));
}

// Returns the stored id, or builds and saves one if it is absent or invalid. The mutex covers both
// reading and saving, so two threads cannot each invent an id. Host characters are lowercased and
// each run of others becomes one dash: "Web_01.Example" gives "web-01-example-" plus six hex
// digits.
std::string serverID(database::DB& db) {
  static std::mutex mu;
  const std::lock_guard lock(mu);
  if (std::optional<std::string> stored = db.GetSetting(kSnapEngineServerIDKey);
      stored && snapshot::ValidServerID(*stored)) {
    return *stored;
  }
  std::string base;
  for (const char c : snapHostname()) {
    const auto lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) {
      base.push_back(lower);
    } else if (base.empty() || base.back() != '-') {
      base.push_back('-');
    }
  }
  while (!base.empty() && base.front() == '-') base.erase(base.begin());
  while (!base.empty() && base.back() == '-') base.pop_back();
  if (base.size() > kSnapEngineHostCut) base.resize(kSnapEngineHostCut);
  if (base.empty()) base = "server";
  std::string id = base + "-" + snapEngineRandomHex(6);
  (void)db.SetSetting(kSnapEngineServerIDKey, id);
  return id;
}

// dest is filled before the store is opened, so the caller has the destination's details even when
// a later step fails. Until a Repo exists nobody else closes the store, hence the explicit Close
// on both later failure paths.
Result<std::unique_ptr<snapshot::Repo>> openRepo(database::DB& db, std::string_view destinationId, SnapDest& dest) {
  dest = TRY(loadSnapDest(db, destinationId));
  std::shared_ptr<snapshot::Store> store = TRY(openStore(db, dest));
  auto key = backup::BackupKey();
  if (!key) {
    (void)store->Close();
    return std::unexpected(key.error());
  }
  auto repo = snapshot::OpenRepo(store, *key, serverID(db), snapHostname(), true);
  if (!repo) {
    (void)store->Close();
    return std::unexpected(repo.error());
  }
  return std::move(*repo);
}

void closeRepo(snapshot::Repo& repo) { (void)repo.store().Close(); }

// Rewraps a failure as Remote while keeping its message, so that isErrDestination can tell
// destination trouble from local trouble by the kind alone.
Error errDestination(const Error& cause) { return Error(ErrorKind::Remote, cause.message()); }

bool isErrDestination(const Error& error) { return error.kind() == ErrorKind::Remote; }

// Takes ownership of fd and closes it on every path. The file is read twice, first to compute its
// blob id and size, then to upload under that id, so fd must be seekable and its content must not
// change in between.
Result<StoredFile> storeFile(snapshot::Repo& repo, int fd) {
  system::FileDescriptor owned(fd);
  FdReader reader(owned.get());
  auto [blob, size] = TRY(repo.BlobID(reader));
  // The first pass left the offset at the end; without the rewind the upload would read nothing.
  if (::lseek(owned.get(), 0, SEEK_SET) != 0) return failErrno("seek");
  FdReader again(owned.get());
  auto put = repo.PutBlobKnownID(blob, again);
  if (!put) return std::unexpected(errDestination(put.error()));
  return StoredFile{.blob = blob, .uploaded = *put, .size = size};
}

// Takes the last id listed, so it relies on ListSnapshots returning the oldest first. A failed
// listing or load also gives nullopt, which callers cannot tell from having no snapshot.
std::optional<snapshot::Manifest> latestManifest(snapshot::Repo& repo, std::string_view kind,
                                                 std::string_view username) {
  auto ids = repo.ListSnapshots(kind, username);
  if (!ids || ids->empty()) return std::nullopt;
  auto manifest = repo.LoadManifest(kind, username, ids->back());
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

// Uses the plain time id if it is free, otherwise adds a dash and four random hex digits until one
// is. Should listing fail, only this process's reservations are checked.
std::string uniqueSnapshotID(snapshot::Repo& repo, std::string_view kind, std::string_view username,
                             snapshot::SnapshotClock::time_point time) {
  const std::string plain = snapshot::NewSnapshotID(time);
  std::vector<std::string> taken;
  if (auto ids = repo.ListSnapshots(kind, username)) taken = std::move(*ids);
  const std::string place = repo.server() + "|" + std::string(kind) + "|" + std::string(username) + "|";
  // Taken after the listing, so slow remote calls do not hold up other captures. An id this
  // process saved meanwhile is still found among the reservations.
  const std::lock_guard lock(snapEngineReservedMu());
  std::set<std::string>& reserved = snapEngineReserved();
  auto isFree = [&](const std::string& id) {
    return std::find(taken.begin(), taken.end(), id) == taken.end() && !reserved.contains(place + id);
  };
  std::string id = plain;
  while (!isFree(id)) id = plain + "-" + snapEngineRandomHex(4);
  reserved.insert(place + id);
  return id;
}

// --- the per-destination lock ---------------------------------------------------------------

void DestLock::lock_shared() {
  std::unique_lock lock(mu_);
  // Waiting writers also hold new readers back, so a steady flow of readers cannot starve a
  // writer. A thread that already holds the lock shared must therefore not take it shared again:
  // with a writer queued, both would wait forever.
  cv_.wait(lock, [this] { return !writer_ && waitingWriters_ == 0; });
  ++readers_;
}

bool DestLock::try_lock_shared() {
  const std::lock_guard lock(mu_);
  if (writer_ || waitingWriters_ > 0) return false;
  ++readers_;
  return true;
}

bool DestLock::try_lock() {
  const std::lock_guard lock(mu_);
  if (writer_ || readers_ > 0) return false;
  writer_ = true;
  return true;
}

void DestLock::unlock_shared() {
  {
    const std::lock_guard lock(mu_);
    --readers_;
  }
  // Readers and writers wait on the same condition variable, so all are woken and each rechecks
  // its own condition.
  cv_.notify_all();
}

void DestLock::lock() {
  std::unique_lock lock(mu_);
  ++waitingWriters_;
  cv_.wait(lock, [this] { return !writer_ && readers_ == 0; });
  --waitingWriters_;
  writer_ = true;
}

void DestLock::unlock() {
  {
    const std::lock_guard lock(mu_);
    writer_ = false;
  }
  cv_.notify_all();
}

// Locks are created on first use and never erased, so the returned reference stays valid while the
// process runs normally.
DestLock& destLock(std::string_view destinationId) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<DestLock>, std::less<>> locks;
  const std::lock_guard lock(mu);
  auto it = locks.find(destinationId);
  if (it == locks.end()) it = locks.emplace(std::string(destinationId), std::make_unique<DestLock>()).first;
  return *it->second;
}

namespace {

// Takes the in-process lock first, then the lock file in the same mode; if the file cannot be
// locked, the first lock is undone before the error is returned.
Result<DestHold> snapEngineTakeHold(std::string_view destinationId, bool exclusive,
                                    Result<DestHold> (*make)(DestLock*, bool, snapshot::DestinationLock)) {
  DestLock& lock = destLock(destinationId);
  if (exclusive) {
    lock.lock();
  } else {
    lock.lock_shared();
  }
  auto file = snapshot::lockDestination(
      destinationId, exclusive ? snapshot::DestinationLockMode::Exclusive : snapshot::DestinationLockMode::Shared);
  if (!file) {
    if (exclusive) {
      lock.unlock();
    } else {
      lock.unlock_shared();
    }
    return std::unexpected(file.error());
  }
  return make(&lock, exclusive, std::move(*file));
}

}  // namespace

Result<DestHold> DestHold::shared(std::string_view destinationId) {
  return snapEngineTakeHold(destinationId, false, [](DestLock* lock, bool exclusive, snapshot::DestinationLock file) {
    return Result<DestHold>(DestHold(lock, exclusive, std::move(file)));
  });
}

Result<DestHold> DestHold::exclusive(std::string_view destinationId) {
  return snapEngineTakeHold(destinationId, true, [](DestLock* lock, bool exclusive, snapshot::DestinationLock file) {
    return Result<DestHold>(DestHold(lock, exclusive, std::move(file)));
  });
}

// The source is left with a null lock and no file, so its destructor releases nothing and the lock
// is given back exactly once.
DestHold::DestHold(DestHold&& other) noexcept
    : lock_(std::exchange(other.lock_, nullptr)), exclusive_(other.exclusive_), file_(std::move(other.file_)) {
  other.file_.reset();
}

DestHold& DestHold::operator=(DestHold&& other) noexcept {
  if (this != &other) {
    // Whatever this hold already has must be given back before its fields are overwritten, or that
    // lock would stay taken.
    release();
    lock_ = std::exchange(other.lock_, nullptr);
    exclusive_ = other.exclusive_;
    file_ = std::move(other.file_);
    other.file_.reset();
  }
  return *this;
}

DestHold::~DestHold() { release(); }

void DestHold::release() {
  // The lock file first, so that the next holder in this process finds it free.
  file_.reset();
  // Clearing the pointer first makes a second release do nothing.
  DestLock* lock = std::exchange(lock_, nullptr);
  if (lock == nullptr) return;
  if (exclusive_) {
    lock->unlock();
  } else {
    lock->unlock_shared();
  }
}

// A shortened list has n + 1 entries, the last being the note: five items with n = 3 give three
// items and "… and 2 more".
std::vector<std::string> firstN(const std::vector<std::string>& list, std::size_t n) {
  if (list.size() <= n) return list;
  std::vector<std::string> out(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
  out.push_back(fmt::format("… and {} more", list.size() - n));
  return out;
}

}  // namespace korvel::snapshot
