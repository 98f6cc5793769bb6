/*
 * Creates, reads, replaces and locks files with POSIX calls and reports failures as Result errors.
 * changeServiceFile ties the pieces together: it keeps the old text from readServiceFile, replaces
 * the file through writeFileAtomic or removes it, and puts the old state back when a callback
 * fails. A synced writeFileAtomic ends with syncFolder. Nothing is kept in memory between calls; a
 * lock from lockFile lives in the descriptor handed back.
 */
#include "system/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <utility>

#include "common/fd_io.h"
#include "common/log.h"
#include "system/safety.h"

namespace korvel::system {

Result<void> makeDirectories(const std::string& path, mode_t mode) {
  std::string prefix;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // For "/a/b" the prefixes are "/a" and then "/a/b": the search starts one past the last slash
    // found, and npos makes the last prefix the whole path.
    std::size_t next = path.find('/', pos + 1);
    prefix = path.substr(0, next);
    pos = next;
    if (prefix.empty() || prefix == "/") continue;
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return failErrno("mkdir", prefix);
    }
  }
  // mkdir gives EEXIST for a plain file too, so the end result is checked here. stat follows
  // links, so a link to a folder passes; an empty path fails.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return internal(fmt::format("mkdir {}: not a directory", path));
  }
  return {};
}

Result<FileDescriptor> lockFile(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return failErrno("open", path);
  int rc = 0;
  do {
    // A signal can interrupt the wait, so only EINTR tries again. flock belongs to the open file,
    // not the process, so two calls in one process exclude each other too.
    rc = ::flock(fd.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return failErrno("lock", path);
  return fd;
}

Result<FileDescriptor> openRegularFile(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return failErrno("open", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failErrno("stat", path);
  if (!S_ISREG(st.st_mode)) return internal(fmt::format("open {}: not a regular file", path));
  return fd;
}

Result<std::optional<std::string>> readServiceFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return failErrno("open", path);
  }
  // Read straight into the text, sized by the file's status (and grown if the file grows).
  std::string text;
  struct stat st {};
  // The extra byte leaves room for the read that returns 0: a 100-byte file gets 101 bytes and
  // needs no growth. A size of 0 or a failed fstat starts at 8192.
  std::size_t room = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 8192;
  std::size_t used = 0;
  while (true) {
    if (used == text.size()) {
      room = std::max(room, text.size() * 2);
      text.resize_and_overwrite(room, [](char*, std::size_t n) { return n; });
    }
    const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return failErrno("read", path, err);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(used);
  return std::optional<std::string>(std::move(text));
}

Result<void> writeFileAtomic(const std::string& path, std::string_view text, mode_t mode, std::string_view tempPrefix,
                             AtomicSync sync) {
  std::size_t slash = path.rfind('/');
  // "a.conf" gives ".", "/a.conf" gives "/" and "/etc/x/a.conf" gives "/etc/x".
  std::string dir = slash == std::string::npos ? std::string(".") : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = (dir == "/" ? std::string() : dir) + "/" +
                     (tempPrefix.empty() ? "." + name + ".tmp-" : std::string(tempPrefix)) + "XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return failErrno("create temporary file for", path);
  auto fail = [&](std::string_view step, int err) -> Result<void> {
    ::close(fd);
    ::unlink(temp.c_str());
    return failErrno(step, path, err);
  };
  // mkostemp creates the file 0600; fchmod sets the exact mode, which the umask does not touch.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (Result<void> written = writeAll(fd, text); !written) {
    ::close(fd);
    ::unlink(temp.c_str());
    return wrapped(fmt::format("write {}", path), written.error());
  }
  // The content must be on disk before the rename, or a crash could leave the final name on an
  // empty file.
  if (sync == AtomicSync::Synced && ::fsync(fd) != 0) return fail("sync", errno);
  // On Linux the descriptor is gone even when close fails, so the steps from here on do not use
  // fail, which would close it again.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return failErrno("close", path, err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return failErrno("rename", path, err);
  }
  if (sync == AtomicSync::Unsynced) return {};
  // The rename itself must survive a crash, or the old text could come back after a restart.
  (void)syncFolder(dir);
  return {};
}

Result<void> syncFolder(const std::string& folder) {
  const FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fileError("open", folder, errno);
  if (::fsync(fd.get()) != 0) return fileError("sync", folder, errno);
  return {};
}

Result<void> changeServiceFile(const std::string& path, std::optional<std::string_view> text, mode_t mode,
                               const std::function<Result<void>()>& check,
                               const std::function<Result<void>()>& activate) {
  std::optional<std::string> previous = TRY(readServiceFile(path));
  if (text) {
    TRY_VOID(writeFileAtomic(path, *text, mode));
  } else {
    // Removing a file that is not there changes nothing, so neither callback runs.
    if (!previous) return {};
    if (::unlink(path.c_str()) != 0) return failErrno("remove", path);
  }
  // Without previous text the undo is to remove the new file. A failed undo is only logged, so the
  // caller still gets the error that led to it.
  auto restore = [&] {
    Result<void> undone;
    if (previous) {
      undone = writeFileAtomic(path, *previous, mode);
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      undone = failErrno("remove", path);
    }
    if (!undone) log::printf("Warning: could not restore {}: {}", path, undone.error().message());
  };
  if (Result<void> checked = check(); !checked) {
    restore();
    return checked;
  }
  if (Result<void> activated = activate(); !activated) {
    restore();
    // Brings the service back onto the restored file; its failure leaves nothing more to undo.
    (void)activate();
    return activated;
  }
  return {};
}

}  // namespace korvel::system
