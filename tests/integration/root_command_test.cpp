// The root command runner's limits with real shells: leftovers of the command's process group,
// a grandchild that holds the output pipe past the time limit, the output cap, cancellation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "support/temp_dir.h"
#include "system/root_command.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class RootCommandTest : public ::testing::Test {
 protected:
  pid_t pidIn(const std::string& name) {
    pid_t pid = 0;
    std::ifstream(dir_.path() / name) >> pid;
    return pid;
  }
  // Ended: no such process, or only its exit status left for a parent (a zombie runs nothing).
  static bool ended(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
      if (::kill(pid, 0) != 0) return true;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text;
      std::getline(stat, text);
      const auto close = text.rfind(')');
      if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  testing::TempDir dir_{"korvel-rootcmd-"};
};

TEST_F(RootCommandTest, NothingOfTheCommandOutlivesIt) {
  // A background job that keeps the output pipe open is killed when the shell ends.
  RootCommandResult done =
      RunRootCommand("sleep 300 & echo $! > bg.pid; echo done", dir_.string(), std::chrono::seconds(60));
  EXPECT_EQ(done.output, "done\n");
  EXPECT_EQ(done.error, "");
  ASSERT_GT(pidIn("bg.pid"), 0);
  EXPECT_TRUE(ended(pidIn("bg.pid")));

  // At the time limit the whole group goes, the grandchild holding the pipe included.
  RootCommandResult limited = RunRootCommand("(sleep 300; echo late) & echo $! > gc.pid; echo early; sleep 300",
                                             dir_.string(), std::chrono::seconds(1));
  EXPECT_EQ(limited.output, "early\n");
  EXPECT_EQ(limited.error, "command killed after 1 seconds");
  ASSERT_GT(pidIn("gc.pid"), 0);
  EXPECT_TRUE(ended(pidIn("gc.pid")));
}

TEST_F(RootCommandTest, OutputIsCappedAndCancellationStopsTheCommand) {
  RootCommandResult big = RunRootCommand("head -c 20000000 /dev/zero | tr '\\0' a", "", std::chrono::seconds(60));
  EXPECT_EQ(big.error, "");
  EXPECT_EQ(big.output.size(), kRootCommandOutputCap + std::string("\n[output cut after 8 MB]\n").size());
  EXPECT_THAT(big.output, ::testing::EndsWith("\n[output cut after 8 MB]\n"));

  int asked = 0;
  RootCommandResult cancelled = RunRootCommand("echo $$ > c.pid; exec sleep 300", dir_.string(),
                                               std::chrono::seconds(60), [&] { return ++asked > 3; });
  EXPECT_THAT(cancelled.error, HasSubstr("cancelled"));
  EXPECT_TRUE(ended(pidIn("c.pid")));

  EXPECT_NE(RunRootCommand("true", (dir_.path() / "missing").string(), std::chrono::seconds(5)).error, "");
}

}  // namespace
}  // namespace korvel::system
