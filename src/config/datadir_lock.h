// One serving process per data directory. A second process started on the same directory must
// not close the first one's running backups or delete its scratch files, so the serving process
// holds an exclusive lock on a file in the data directory for as long as it lives.
#pragma once

#include <string>

#include "common/error.h"

namespace korvel::config {

class DataDirLock {
 public:
  DataDirLock() = default;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  DataDirLock(DataDirLock&& other) noexcept;
  DataDirLock& operator=(DataDirLock&& other) noexcept;
  ~DataDirLock();

  bool held() const { return fd_ >= 0; }

 private:
  friend Result<DataDirLock> tryLockDataDir(const std::string& dir);
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Name of the lock file inside the data directory.
inline constexpr const char* kDataDirLockFile = "korvel.lock";

// Takes the lock without waiting. Conflict error when another process holds it; internal error
// when the lock file cannot be opened. The lock is released when the object is destroyed or the
// process ends (it is not inherited by programs the panel runs).
Result<DataDirLock> tryLockDataDir(const std::string& dir);
// The same on the process data directory (config/paths.h).
Result<DataDirLock> tryLockDataDir();

}  // namespace korvel::config
