#include "system/key_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "common/fd_io.h"
#include "system/files.h"

namespace korvel::system {
namespace {

// link() is atomic and never replaces; file systems without hard links get renameat2's
// no-replace form instead. 0 or the errno of the failure.
int linkWithoutReplacing(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return 0;
  const int err = errno;
  if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS && err != EXDEV) return err;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

// Narrowed to 0600 before it is emptied, whatever mode an earlier file had, then written and synced.
Result<void> overwriteOpenedPrivateFile(int fd, const std::string& path, std::string_view bytes) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fileError("stat", path, errno);
  if (!S_ISREG(info.st_mode)) return std::unexpected(Error(ErrorKind::BadInput, path + " is not a regular file"));
  if (::fchmod(fd, 0600) != 0) return fileError("chmod", path, errno);
  if (::ftruncate(fd, 0) != 0) return fileError("truncate", path, errno);
  if (auto written = writeAll(fd, bytes); !written) return wrapped("write " + path, written.error());
  if (::fsync(fd) != 0) return fileError("sync", path, errno);
  return {};
}

}  // namespace

Result<std::string> readPrivateFile(const std::string& path, std::size_t limit) {
  const FileDescriptor file = TRY(openRegularFile(path));
  // One byte more than allowed, to tell a longer file from one at the limit.
  std::string content(limit + 1, '\0');
  std::size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = ::read(file.get(), content.data() + got, content.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      OPENSSL_cleanse(content.data(), content.size());
      return fileError("read", path, err);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) {
    OPENSSL_cleanse(content.data(), content.size());
    return internal(fmt::format("read {}: longer than {} bytes", path, limit));
  }
  OPENSSL_cleanse(content.data() + got, content.size() - got);
  content.resize(got);
  return content;
}

Result<bool> publishPrivateFile(const std::string& path, std::string_view bytes) {
  const std::filesystem::path target(path);
  const std::string dir = target.has_parent_path() ? target.parent_path().string() : std::string(".");
  std::string tmp = dir + "/." + target.filename().string() + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // O_EXCL, mode 0600 whatever the umask
  if (fd < 0) return fileError("create", path, errno);
  Result<void> written;
  {
    const FileDescriptor closer(fd);
    written = writeAll(fd, bytes);
    if (!written) written = wrapped("write " + tmp, written.error());
    if (written && ::fsync(fd) != 0) written = fileError("sync", tmp, errno);
  }
  const int linkErr = written ? linkWithoutReplacing(tmp, path) : 0;
  ::unlink(tmp.c_str());  // after a renameat2 the name is gone already; harmless
  if (!written) return std::unexpected(written.error());
  if (linkErr == EEXIST) return false;
  if (linkErr != 0) return fileError("create", path, linkErr);
  (void)syncFolder(dir);  // the name must outlive a crash as surely as what is sealed under it
  return true;
}

Result<void> overwritePrivateFile(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return fileError("open", path, errno);
  Result<void> outcome = overwriteOpenedPrivateFile(fd, path, bytes);
  if (::close(fd) != 0 && outcome) outcome = fileError("close", path, errno);
  return outcome;
}

}  // namespace korvel::system
