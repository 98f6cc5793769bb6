// Independent readers check what an authenticator would see: oathtool computes the codes of a
// secret, zbarimg reads the QR image back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/base64.h"
#include "support/temp_dir.h"
#include "system/secretbox.h"
#include "system/totp.h"

// Spawns command-line tools and holds their output against this project's TOTP and QR code. A
// newly generated secret goes down both paths: oathtool's code must equal the project's own and
// pass its verifier, and zbarimg must read back exactly the URI that was drawn. Both tests share
// one spawn helper, and each skips itself when its tool does not answer a version query.
extern char** environ;

namespace korvel::system {
namespace {

namespace fs = std::filesystem;

struct RunResult {
  // Stays -1 when the pipe or the spawn fails, and death by a signal gives -1 too, so comparing
  // with 0 covers all of these.
  int status = -1;
  std::string out;
};

// Runs a program by argument vector and collects its standard output.
RunResult run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // The pointers borrow the strings in args, which outlive the spawn; the null pushed after them
  // ends the vector.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipeFds[2];
  // Close-on-exec keeps both pipe ends out of the child, while the copy made on descriptor 1 loses
  // the flag and survives the exec.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  RunResult result;
  if (spawned != 0) {
    ::close(pipeFds[0]);
    return result;
  }
  // End of file comes only when no write end is open, hence the parent's early close. Reading
  // before waitpid keeps a child with much output from blocking on a full pipe.
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool toolPresent(const char* name) { return run({name, "--version"}).status == 0; }

TEST(TOTPTools, OathtoolComputesTheSameCodes) {
  if (!toolPresent("oathtool")) GTEST_SKIP() << "oathtool is not installed (scripts/install-deps)";
  // The last time lies past 2147483647, so a cut to signed 32 bits would show.
  const std::int64_t times[] = {59, 1111111109, 1234567890, 1700000029, 1700000030, 2000000000, 4102444800};
  for (int round = 0; round < 4; ++round) {
    const std::string secret = NewTOTPSecret().value();
    for (const std::int64_t t : times) {
      const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(t));
      const RunResult theirs = run({"oathtool", "--totp", "-b", "--now", "@" + std::to_string(t), secret});
      ASSERT_EQ(theirs.status, 0);
      const std::string ours = totpAt(secret, static_cast<std::uint64_t>(totpStep(now))).value();
      EXPECT_EQ(theirs.out, ours + "\n") << "time " << t;
      // The code goes in with oathtool's newline still attached, so the verifier has to accept
      // that as well.
      EXPECT_EQ(VerifyTOTP(secret, theirs.out, now), totpStep(now)) << "time " << t;
    }
  }
}

class QRReadBack : public ::testing::Test {
 protected:
  // What a phone camera would read from the image of the data URL.
  std::string readBack(const std::string& dataUrl) {
    const std::string prefix = "data:image/png;base64,";
    EXPECT_TRUE(dataUrl.starts_with(prefix));
    const std::string png = text::decodeBase64(dataUrl.substr(prefix.size())).value();
    const fs::path file = dir_.path() / "qr.png";
    // The temporary stream closes at the end of this statement, so the image is complete before
    // zbarimg opens it.
    std::ofstream(file, std::ios::binary) << png;
    const RunResult read = run({"zbarimg", "--nodbus", "--raw", "-q", file.string()});
    EXPECT_EQ(read.status, 0);
    return read.out;
  }

  testing::TempDir dir_{"korvel-qr-"};
};

TEST_F(QRReadBack, ZbarReadsTheExactUri) {
  if (!toolPresent("zbarimg")) GTEST_SKIP() << "zbarimg is not installed (scripts/install-deps)";
  const std::string secret = NewTOTPSecret().value();
  const std::string labels[] = {
      "admin@srv1",
      "ann smith:ops@host.example.com",
      "",
      // Long enough for a large symbol with only one pixel per module left.
      std::string(900, 'w') + "@" + std::string(100, 'h'),
  };
  for (const std::string& label : labels) {
    const std::string uri = TOTPURI(secret, label, "Korvel");
    EXPECT_EQ(readBack(TOTPQRDataURL(uri).value()), uri + "\n") << label.size();
  }
}

}  // namespace
}  // namespace korvel::system
