// The host's name as the kernel keeps it for this machine's UTS namespace.
#include "system/host_name.h"

#include <gtest/gtest.h>

#include <string>

#include "support/text_files.h"

namespace korvel::system {
namespace {

TEST(HostName, IsTheKernelsNodeName) {
  std::string expected = testing::readText("/proc/sys/kernel/hostname");
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(HostName(), expected);
}

}  // namespace
}  // namespace korvel::system
