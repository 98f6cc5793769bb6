#include "config/datadir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "config/paths.h"

namespace korvel::config {

DataDirLock::DataDirLock(DataDirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataDirLock& DataDirLock::operator=(DataDirLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<DataDirLock> tryLockDataDir(const std::string& dir) {
  const std::string path = dir + "/" + kDataDirLockFile;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failErrno("open", path);
  // flock belongs to the open file description: it is shared with nothing but this descriptor,
  // and O_CLOEXEC keeps it out of every program the panel starts.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return fail(ErrorKind::Conflict, "another panel process is already using the data directory " + dir);
    }
    return failErrno("lock", path, err);
  }
  return DataDirLock(fd);
}

Result<DataDirLock> tryLockDataDir() { return tryLockDataDir(dataDir()); }

}  // namespace korvel::config
