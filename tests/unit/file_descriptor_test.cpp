/*
 * Checks by asking the kernel that FileDescriptor closes a descriptor on reset, on move assignment
 * and at the end of its scope, and keeps it through a move or a self-assignment. Both tests open
 * /dev/null for real numbers and probe them afterwards.
 */
#include "common/file_descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace korvel {
namespace {

// Only EBADF counts as closed. The kernel reuses freed numbers, so a probe means something only
// while nothing else has been opened since the close.
bool fdDescriptorOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

int fdDescriptorNew() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(FileDescriptor, ClosesWhatItOwnsExactlyOnce) {
  const int first = fdDescriptorNew();
  const int second = fdDescriptorNew();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  {
    FileDescriptor owner(first);
    EXPECT_TRUE(owner);
    owner.reset(second);
    EXPECT_FALSE(fdDescriptorOpen(first)) << "reset closes the old descriptor";
    EXPECT_EQ(owner.get(), second);

    FileDescriptor moved(std::move(owner));
    EXPECT_FALSE(owner);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(moved.get(), second);

    FileDescriptor& same = moved;
    moved = std::move(same);
    EXPECT_TRUE(fdDescriptorOpen(second)) << "assigning to itself keeps the descriptor";
  }
  EXPECT_FALSE(fdDescriptorOpen(second)) << "the last owner closes it on leaving scope";
}

TEST(FileDescriptor, MoveAssignmentClosesTheTargetsOwnDescriptor) {
  const int kept = fdDescriptorNew();
  const int dropped = fdDescriptorNew();
  FileDescriptor target(dropped);
  // The temporary dies at the end of this statement, so it must have given up its number or kept
  // would be closed too.
  target = FileDescriptor(kept);
  EXPECT_FALSE(fdDescriptorOpen(dropped));
  EXPECT_TRUE(fdDescriptorOpen(kept));
  EXPECT_FALSE(FileDescriptor()) << "a default one owns nothing";
  EXPECT_FALSE(FileDescriptor(-1));
}

}  // namespace
}  // namespace korvel
