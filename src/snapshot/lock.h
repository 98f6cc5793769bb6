// The host-local lock of one backup destination: a file in the data directory locked with
// flock, so the service and the command line (a process of its own) exclude each other alike.
// Snapshot runs, restores, browsing and downloads hold it shared; retention, garbage collection,
// snapshot deletion and the manual clean-up hold it exclusively. Each holder opens the file
// itself, so two holders in one process exclude each other as two processes do.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "system/files.h"

namespace korvel::snapshot {

enum class DestinationLockMode { Shared, Exclusive };

// Held until destroyed (or moved from).
class DestinationLock {
 public:
  explicit DestinationLock(system::FileDescriptor fd) : fd_(std::move(fd)) {}
  DestinationLock(DestinationLock&&) noexcept = default;
  DestinationLock& operator=(DestinationLock&&) noexcept = default;
  DestinationLock(const DestinationLock&) = delete;
  DestinationLock& operator=(const DestinationLock&) = delete;
  ~DestinationLock() = default;

 private:
  system::FileDescriptor fd_;
};

// The text of a lock that could not be had at once.
inline constexpr std::string_view kDestinationBusyText = "cleanup postponed: destination busy";

// <data dir>/locks/snapshot-destination-<id>.lock
std::string destinationLockPath(std::int64_t destinationId);

// The same for a destination named by its text id: ids made of letters, digits, "-" and "_" (up
// to 64) name the file themselves, any other id by the hexadecimal SHA-256 of its bytes.
std::string destinationLockPath(std::string_view destinationId);
Result<DestinationLock> lockDestination(std::string_view destinationId, DestinationLockMode mode);
Result<DestinationLock> tryLockDestination(std::string_view destinationId, DestinationLockMode mode);

// Waits until the lock can be had.
Result<DestinationLock> lockDestination(std::int64_t destinationId, DestinationLockMode mode);
// Does not wait: Conflict kDestinationBusyText while another holder prevents it.
Result<DestinationLock> tryLockDestination(std::int64_t destinationId, DestinationLockMode mode);

}  // namespace korvel::snapshot
