// The pushing side of the backup stream: whatever the sizes of the writes, the sealed bytes have
// the pull side's layout (only the final chunk short, exactly 1 MiB one chunk) and open back to the
// same plaintext; a stream never finished does not open.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backup/stream.h"
#include "common/stream.h"
#include "config/paths.h"
#include "support/temp_dir.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kStreamWriterMiB = std::size_t{1} << 20;

class BackupStreamWriterTest : public ::testing::Test {
 protected:
  // The data directory is switched before the key is forgotten, so a key held from an earlier
  // test's directory does not carry over into this one.
  void SetUp() override {
    dir_ = testing::TempDir("korvel-streamwriter-");
    config::setDataDir(dir_.string());
    backup::forgetBackupKeyForTesting();
  }
  void TearDown() override {
    // dir_ is destroyed only after TearDown returns, so the configuration no longer points into it
    // by then.
    backup::forgetBackupKeyForTesting();
    config::setDataDir("./data");
  }

  testing::TempDir dir_;
};

TEST_F(BackupStreamWriterTest, AnyWriteSizesGiveThePullLayoutAndOpenBack) {
  struct Case {
    std::size_t size;
    std::size_t piece;  // bytes per write
  };
  // Sizes sit on and beside the 1 MiB boundary, and pieces are smaller than, equal to or larger
  // than a chunk, so writes both straddle chunk ends and span several chunks at once.
  const std::vector<Case> cases = {
      {0, 1},
      {1, 1},
      {kStreamWriterMiB - 1, 4096},
      {kStreamWriterMiB, kStreamWriterMiB},
      {kStreamWriterMiB, 1000},
      {kStreamWriterMiB + 1, kStreamWriterMiB},
      {(3 * kStreamWriterMiB) + 7, 3 * kStreamWriterMiB},
      {(2 * kStreamWriterMiB) + 5, 65537},
  };
  for (const Case& c : cases) {
    std::string plain(c.size, '\0');
    // The shifted term changes every 512 bytes, so neighbouring blocks differ: byte 0 is 0, byte
    // 512 is 1.
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>((i * 131) ^ (i >> 9));
    StringWriter sealed;
    auto writer = backup::BackupStreamWriter::open(sealed);
    ASSERT_TRUE(writer) << writer.error().message();
    // substr clamps the last piece: 1 MiB in pieces of 1000 ends with a write of 576 bytes. For
    // size 0 the loop is skipped and finish() follows open() directly.
    for (std::size_t at = 0; at < plain.size(); at += c.piece) {
      ASSERT_TRUE((*writer)->write(std::string_view(plain).substr(at, c.piece)));
    }
    ASSERT_TRUE((*writer)->finish());
    EXPECT_EQ((*writer)->written(), c.size);
    EXPECT_FALSE((*writer)->write("late")) << "a finished stream takes no more";

    // Rounds up, with at least one chunk for empty input. 1 MiB + 1 gives 2 chunks, so 16 + 2 * 20
    // + 1048577 = 1048633 sealed bytes; size 0 gives 36.
    const std::size_t chunks = std::max<std::size_t>(1, (c.size + kStreamWriterMiB - 1) / kStreamWriterMiB);
    EXPECT_EQ(sealed.text().size(), 16 + (chunks * (4 + 16)) + c.size) << c.size << "/" << c.piece;
    StringReader reader(sealed.text());
    StringWriter opened;
    ASSERT_TRUE(backup::DecryptStream(opened, reader)) << c.size << "/" << c.piece;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
    EXPECT_TRUE(opened.text() == plain) << c.size << "/" << c.piece;
  }
}

TEST_F(BackupStreamWriterTest, StreamWithoutFinishDoesNotOpen) {
  StringWriter sealed;
  {
    // The inner block destroys the writer before the sealed bytes are read, so this also pins that
    // destruction does not finish the stream.
    auto writer = backup::BackupStreamWriter::open(sealed);
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->write(std::string((2 * kStreamWriterMiB) + 3, 'x')));
  }
  StringReader reader(sealed.text());
  StringWriter opened;
  auto result = backup::DecryptStream(opened, reader);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "backup is truncated");
}

}  // namespace
}  // namespace korvel::system
