/*
 * Maps a destination id to a lock file and takes a flock on it, either waiting or giving up at
 * once. The public functions differ only in id type and waiting; they all build a path and pass it
 * to one helper, which returns the open descriptor wrapped in the lock object. Numeric and text
 * ids share one naming scheme, so 7 and "7" lock the same file.
 */
#include "snapshot/lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "common/fd_io.h"
#include "config/paths.h"

namespace korvel::snapshot {
namespace {

Result<DestinationLock> destinationLockTake(const std::string& path, DestinationLockMode mode, bool wait) {
  const std::string folder = config::dataDir() + "/locks";
  TRY_VOID(system::makeDirectories(folder, 0700));
  // The file's content is never used, only its lock. Close-on-exec keeps a program started
  // meanwhile from inheriting the descriptor and prolonging the lock.
  system::FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fileError("open", path, errno);
  const int operation = (mode == DestinationLockMode::Shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
  int rc = 0;
  // A signal can interrupt a waiting flock; that is not a failure, so the call is repeated.
  do {
    rc = ::flock(fd.get(), operation);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Arises only with LOCK_NB, so waiting callers do not get this conflict.
    if (errno == EWOULDBLOCK) return conflict(std::string(kDestinationBusyText));
    return fileError("lock", path, errno);
  }
  return DestinationLock(std::move(fd));
}

}  // namespace

std::string destinationLockPath(std::int64_t destinationId) {
  return fmt::format("{}/locks/snapshot-destination-{}.lock", config::dataDir(), destinationId);
}

Result<DestinationLock> lockDestination(std::int64_t destinationId, DestinationLockMode mode) {
  return destinationLockTake(destinationLockPath(destinationId), mode, true);
}

Result<DestinationLock> tryLockDestination(std::int64_t destinationId, DestinationLockMode mode) {
  return destinationLockTake(destinationLockPath(destinationId), mode, false);
}

std::string destinationLockPath(std::string_view destinationId) {
  const bool plain =
      !destinationId.empty() && destinationId.size() <= 64 &&
      std::all_of(destinationId.begin(), destinationId.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      });
  std::string name(destinationId);
  if (!plain) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(destinationId.data()), destinationId.size(), digest.data());
    // The prefix plus 64 hex digits makes 65 characters, one more than a plain id may have, so a
    // hashed name cannot equal a plain one.
    name = "h";
    for (const unsigned char b : digest) name += fmt::format("{:02x}", b);
  }
  return fmt::format("{}/locks/snapshot-destination-{}.lock", config::dataDir(), name);
}

Result<DestinationLock> lockDestination(std::string_view destinationId, DestinationLockMode mode) {
  return destinationLockTake(destinationLockPath(destinationId), mode, true);
}

Result<DestinationLock> tryLockDestination(std::string_view destinationId, DestinationLockMode mode) {
  return destinationLockTake(destinationLockPath(destinationId), mode, false);
}

}  // namespace korvel::snapshot
