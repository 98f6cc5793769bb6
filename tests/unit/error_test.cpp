/*
 * Checks how a failed system call becomes an Error: the operation, the path if given, then the
 * system's words for a number taken from the argument or else from errno. One table covers the
 * errors themselves; the second test checks that failErrno puts the same content into a Result,
 * with a value type or void.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace korvel {
namespace {

struct ErrnoErrorCase {
  const char* name;
  Error error;
  ErrorKind kind;
  std::string message;
};

TEST(ErrnoError, SaysWhatFailedAndTheSystemsReason) {
  errno = EACCES;
  const Error fromErrno = errnoError("open /data");
  // errno changes before the first error is compared, so an Error that looked up its reason late
  // would say "No space left on device" in the first row.
  errno = ENOSPC;
  const Error pathFromErrno = errnoError("write", "/data/a b");
  const ErrnoErrorCase cases[] = {
      {"errno when none is given", fromErrno, ErrorKind::Internal, "open /data: Permission denied"},
      {"path form with errno", pathFromErrno, ErrorKind::Internal, "write /data/a b: No space left on device"},
      {"given error", errnoError("seek", ESPIPE), ErrorKind::Internal, "seek: Illegal seek"},
      {"given kind", errnoError("stat", "/x", ENOENT, ErrorKind::NotFound), ErrorKind::NotFound,
       "stat /x: No such file or directory"},
      {"unknown number", errnoError("read", 99999), ErrorKind::Internal, "read: Unknown error 99999"},
      {"empty path keeps the space", errnoError("open", "", ENOENT), ErrorKind::Internal,
       "open : No such file or directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.name;
    EXPECT_EQ(c.error.message(), c.message) << c.name;
  }
}

TEST(ErrnoError, FailedResultCarriesTheSameError) {
  const Result<int> failed = failErrno("chmod", "/srv/x", EPERM, ErrorKind::Forbidden);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Forbidden);
  EXPECT_EQ(failed.error().message(), "chmod /srv/x: Operation not permitted");
  errno = EMFILE;
  const Result<void> piped = failErrno("pipe");
  ASSERT_FALSE(piped.has_value());
  EXPECT_EQ(piped.error().message(), "pipe: Too many open files");
}

}  // namespace
}  // namespace korvel
