// The backup archive build in the development form: which entries the walk takes, in which order
// and with which modes, read back by an independent reader (the stream reader, then Python's
// zipfile); ZIP64 for many entries; the scratch folder after successful and failed builds.
#include "backup/archive.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "backup/archive_restore.h"
#include "backup/stream.h"
#include "config/config.h"
#include "config/paths.h"
#include "support/backup_archive_reader.h"
#include "support/temp_dir.h"
#include "support/text_files.h"
#include "system/host_form.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Compared as text after the round trip, so reformatting the JSON or escaping <, & or > would fail
// the test.
constexpr const char* kBackupTestMetadata = R"({"format": 2, "note": "<&>"})";

// Bytes that compress somewhat, but not to nothing, from a fixed seed.
std::string backupTestBytes(std::size_t size, unsigned seed) {
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(seed);
  std::string out;
  out.reserve(size);
  while (out.size() < size) {
    if (random() % 3 == 0) {
      out += "<?php echo 'hello world'; ?>\n";
    } else {
      out += static_cast<char>(random() & 0xFFU);
    }
  }
  // The last phrase may overshoot the requested size, so the surplus is cut off.
  out.resize(size);
  return out;
}

// Leaves a socket file at the path: closing the descriptor does not remove the name. Returns void
// because the ASSERT macros leave the function with a plain return.
void backupTestSocket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, so that the zeroed address keeps a terminating NUL after the copied path.
  ASSERT_LT(path.string().size(), sizeof(address.sun_path));
  std::copy_n(path.c_str(), path.string().size(), address.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
}

// Gives each test its own data folder and source tree under one temporary folder. The settings
// changed in SetUp belong to the whole process, not to the object, so TearDown puts back the data
// folder and the worker count for whatever runs next.
class BackupBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir("korvel-build-");
    config::setDataDir((dir_.path() / "data").string());
    // Follows the change of data folder, so that no key held from an earlier test is used with the
    // new one.
    backup::forgetBackupKeyForTesting();
    setDevModeForTesting(true);
    backup::setBackupBuildWorkers(3);
  }
  void TearDown() override {
    backup::setBackupBuildWorkers(0);
    backup::forgetBackupKeyForTesting();
    config::setDataDir("./data");
  }

  fs::path scratch() const { return dir_.path() / "data" / "tmp"; }
  // The scratch folder must already exist, or the iterator throws. Names come in no fixed order,
  // so lists of several need an unordered comparison.
  std::vector<std::string> scratchNames() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(scratch())) names.push_back(entry.path().filename().string());
    return names;
  }

  // Builds, checks both sealed files, and reads the archive back.
  nlohmann::json buildAndRead(const fs::path& source, const std::vector<std::string>& databases,
                              const std::string& base = "alice_job_1700000000") {
    auto built = backup::BuildBackup("alice", source.string(), base, databases, kBackupTestMetadata);
    // This helper returns a value, so it can use only EXPECT; where it cannot go on it returns a
    // null JSON value, which the callers check before reading any key.
    EXPECT_TRUE(built) << built.error().message();
    if (!built) return nullptr;
    EXPECT_EQ(built->archivePath, config::PrivateTmpDir() + "/" + base + ".zip.enc");
    EXPECT_EQ(built->metadataPath, config::PrivateTmpDir() + "/" + base + ".meta.enc");
    struct stat info {};
    EXPECT_EQ(::stat(built->archivePath.c_str(), &info), 0);
    // The mask keeps the setuid, setgid and sticky bits in the comparison, so the mode must be
    // exactly read and write for the owner.
    EXPECT_EQ(info.st_mode & 07777U, 0600U);
    const fs::path plainMeta = dir_.path() / "meta.plain";
    EXPECT_TRUE(testing::decryptBackupFile(built->metadataPath, plainMeta));
    EXPECT_EQ(testing::readText(plainMeta), kBackupTestMetadata);
    const fs::path plain = dir_.path() / "archive.zip";
    auto decrypted = testing::decryptBackupFile(built->archivePath, plain);
    EXPECT_TRUE(decrypted) << decrypted.error().message();
    auto read = testing::readZipWithPython(plain, source);
    EXPECT_TRUE(read) << read.error().message();
    // The panel's own restore reads archives with libarchive, from the central directory or as
    // a stream: both must see the same entries, their data whole.
    for (const bool streamable : {false, true}) {
      auto names = testing::readZipWithLibarchive(plain, streamable);
      EXPECT_TRUE(names) << (streamable ? "streamable: " : "seekable: ") << names.error().message();
      // Compared only when both readers succeeded, since a failed one has already been reported
      // and has no names to offer.
      if (names && read) {
        EXPECT_EQ(nlohmann::json(*names), (*read)["names"]) << streamable;
      }
    }
    // Needed for the next call: the default base name is the same each time, and BuildBackup
    // refuses a sealed file that already exists. The check for an empty scratch folder relies on
    // it too.
    fs::remove(plain);
    fs::remove(built->archivePath);
    fs::remove(built->metadataPath);
    return read ? *read : nlohmann::json();
  }

  testing::TempDir dir_;
};

TEST_F(BackupBuildTest, WalkTakesFoldersRegularFilesAndLinks) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::vector<std::string> databases;
    std::vector<std::string> entries;
  };
  // The expected entries are in archive order: metadata first, then the walk by name with a folder
  // before its contents, then the dumps in the order the databases were given. Folders end in a
  // slash, and the links and skipped files show that nothing is followed or opened just because it
  // is there.
  const std::vector<Case> cases = {
      {"top-level tmp left out, nested tmp kept, links kept as links, socket and FIFO skipped",
       [](const fs::path& src) {
         testing::writeText(src / "index.php", "<?php echo 1;");
         // Left out only at the top level; the tmp folder inside a, made next, is kept with its
         // contents.
         testing::writeText(src / "tmp" / "session", "secret");
         testing::writeText(src / "a" / "tmp" / "cache", "c");
         testing::writeText(src / "a" / "b.txt", "b");
         // Set explicitly, so the mode does not depend on the umask of the test run; it is checked
         // after reading back.
         fs::permissions(src / "a" / "b.txt", fs::perms(0640));
         testing::writeText(src / "empty", "");
         // 3 MiB plus 12345 bytes is 3158073, so the data does not end on a round block boundary.
         testing::writeText(src / "big.bin", backupTestBytes((std::size_t{3} << 20) + 12345, 7));
         fs::create_symlink("index.php", src / "link");
         fs::create_directory_symlink("/etc", src / "etc-link");
         // Opening a FIFO for reading blocks until a writer appears, so a walk that did not skip
         // it could hang the build.
         ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0644), 0);
         backupTestSocket(src / "sock");
       },
       {"alice_shop"},
       {"metadata.json", "a/", "a/b.txt", "a/tmp/", "a/tmp/cache", "big.bin", "empty", "etc-link", "index.php", "link",
        "_databases/alice_shop.sql"}},
      {"missing source folder",
       [](const fs::path& src) { fs::remove_all(src); },
       {"alice_shop", "alice_blog"},
       {"metadata.json", "_databases/alice_shop.sql", "_databases/alice_blog.sql"}},
      {"source folder that is a link is not followed",
       [](const fs::path& src) {
         // The real folder lies beside the source and holds a file, so following the link would
         // add an entry for x.
         const fs::path real = src.parent_path() / "real";
         testing::writeText(real / "x", "x");
         fs::remove_all(src);
         fs::create_directory_symlink(real, src);
       },
       {},
       {"metadata.json"}},
      {"database names the dump command refuses get no entry",
       [](const fs::path& src) { testing::writeText(src / "f", "f"); },
       {"alice_shop", "bad-name!", "", "alice_blog"},
       {"metadata.json", "f", "_databases/alice_shop.sql", "_databases/alice_blog.sql"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir_.path() / "home";
    // Clears what the previous case made, including a source that was replaced by a link.
    fs::remove_all(root);
    const fs::path source = root / "site";
    fs::create_directories(source);
    // Runs after the source folder is created, which lets a case remove or replace it.
    c.make(source);
    const nlohmann::json read = buildAndRead(source, c.databases);
    ASSERT_FALSE(read.is_null());
    EXPECT_TRUE(read["bad"].is_null()) << read["bad"];
    // Compares order as well as content, so a change in the order of the walk fails here.
    EXPECT_THAT(read["names"].get<std::vector<std::string>>(), ElementsAreArray(c.entries));
    EXPECT_THAT(read["mismatch"].get<std::vector<std::string>>(), IsEmpty());
    EXPECT_EQ(read["metadata"], kBackupTestMetadata);
    // The development form adds the dump entries empty.
    for (const auto& [name, text] : read["dumps"].items()) {
      EXPECT_EQ(text, "") << name;
    }
    // Only the first case has this file, and reading a key from a const JSON object requires that
    // the key exists.
    if (read["modes"].contains("a/b.txt")) {
      EXPECT_EQ(read["modes"]["a/b.txt"], 0640);
    }
  }
  // After several successful builds only the sealed files were ever left, and the helper removed
  // those.
  EXPECT_THAT(scratchNames(), IsEmpty());
}

// A site that shares its configuration through a link keeps it through a backup and restore:
// the restore reads the panel's own link entries back as links with their targets.
TEST_F(BackupBuildTest, LinksComeBackFromARestoreWithTheirTargets) {
  const fs::path source = dir_.path() / "home" / "alice";
  testing::writeText(source / "shared" / "wp-config.php", "<?php // config");
  testing::writeText(source / "public_html" / "index.php", "<?php echo 1;");
  // The relative target is correct only from public_html, so a restore that resolved or rewrote it
  // would be noticed.
  fs::create_symlink("../shared/wp-config.php", source / "public_html" / "wp-config.php");
  // Points outside the site on purpose: it must be stored as a link, not as a copy of the folder
  // behind it.
  fs::create_directory_symlink("/etc", source / "etc-link");
  auto built = backup::BuildBackup("alice", source.string(), "alice_job_1700000001", {}, kBackupTestMetadata);
  ASSERT_TRUE(built) << built.error().message();
  const fs::path plain = dir_.path() / "archive.zip";
  ASSERT_TRUE(testing::decryptBackupFile(built->archivePath, plain));
  const fs::path target = dir_.path() / "restored";
  fs::create_directories(target / "public_html");
  // An ordinary file already sits where the link belongs, so the restore has to replace it rather
  // than skip it or write through it.
  testing::writeText(target / "public_html" / "wp-config.php", "a copy that the link replaces");
  const Result<void> restored =
      backup::ExtractAndRestoreBackupZip(plain.string(), target.string(), "alice", true, false);
  EXPECT_TRUE(restored) << restored.error().message();
  // Uses symlink_status because plain status follows the link and would describe the file behind
  // it.
  ASSERT_TRUE(fs::is_symlink(fs::symlink_status(target / "public_html" / "wp-config.php")));
  EXPECT_EQ(fs::read_symlink(target / "public_html" / "wp-config.php"), "../shared/wp-config.php");
  // Reads through the link, which works only if shared/wp-config.php was restored as well and the
  // relative target still fits.
  EXPECT_EQ(testing::readText(target / "public_html" / "wp-config.php"), "<?php // config");
  EXPECT_EQ(fs::read_symlink(target / "etc-link"), "/etc");
}

// The plain ZIP end record counts entries in 16 bits, up to 65535. This tree goes just over that,
// so the larger ZIP64 records are needed for a reader to find them all.
TEST_F(BackupBuildTest, MoreThan65535EntriesUseZip64Records) {
  const fs::path source = dir_.path() / "many";
  constexpr int kFolders = 10;
  constexpr int kPerFolder = 6600;
  for (int f = 0; f < kFolders; ++f) {
    const fs::path folder = source / ("d" + std::to_string(f));
    fs::create_directories(folder);
    for (int i = 0; i < kPerFolder; ++i) {
      const std::string name = "f" + std::to_string(i);
      const int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      // Each file holds its own name, so files with different names have different contents and
      // swapped data can be noticed.
      ASSERT_EQ(::write(fd, name.data(), name.size()), static_cast<ssize_t>(name.size()));
      ::close(fd);
    }
  }
  const nlohmann::json read = buildAndRead(source, {});
  ASSERT_FALSE(read.is_null());
  EXPECT_TRUE(read["bad"].is_null());
  // One metadata entry, 10 folders and 10 x 6600 = 66000 files make 66011, above the limit of
  // 65535.
  EXPECT_EQ(read["names"].size(), std::size_t{1 + kFolders + (kFolders * kPerFolder)});
  EXPECT_THAT(read["mismatch"].get<std::vector<std::string>>(), IsEmpty());
}

// Several GB of data: run only when asked for (KORVEL_ZIP_LARGE=1).
TEST_F(BackupBuildTest, EntryLargerThan4GiBReadsBackWhole) {
  // Only the presence of the variable counts; its value is not looked at.
  if (std::getenv("KORVEL_ZIP_LARGE") == nullptr) GTEST_SKIP() << "set KORVEL_ZIP_LARGE=1 to run";
  const fs::path source = dir_.path() / "large";
  fs::create_directories(source);
  {
    // One 16 MiB block is reused for the whole file, which keeps memory use small.
    const std::string block = backupTestBytes(std::size_t{1} << 24, 3);
    const int fd = ::open((source / "huge.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // 260 blocks of 16 MiB are 4160 MiB, or 4362076160 bytes, just past the 4294967296 at which a
    // 32-bit size field overflows.
    for (int i = 0; i < 260; ++i)
      ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    ::close(fd);
  }
  const nlohmann::json read = buildAndRead(source, {});
  ASSERT_FALSE(read.is_null());
  EXPECT_TRUE(read["bad"].is_null());
  EXPECT_THAT(read["names"].get<std::vector<std::string>>(), ElementsAre("metadata.json", "huge.bin"));
  EXPECT_THAT(read["mismatch"].get<std::vector<std::string>>(), IsEmpty());
}

// The refused names would otherwise become part of a file path: an empty name, a path separator, a
// step to the parent folder or a leading dot must fail before anything is created. The user name
// is checked as well.
TEST_F(BackupBuildTest, RefusedInputAndFailedBuildsLeaveNothingBehind) {
  const fs::path source = dir_.path() / "site";
  testing::writeText(source / "f", "f");
  struct Case {
    std::string user;
    std::string base;
  };
  const std::vector<Case> cases = {
      {"Alice;rm", "alice_job_1"}, {"alice", ""}, {"alice", "../escape"}, {"alice", "a/b"}, {"alice", ".hidden"},
  };
  for (const Case& c : cases) {
    auto built = backup::BuildBackup(c.user, source.string(), c.base, {}, "{}");
    EXPECT_FALSE(built) << c.user << " " << c.base;
  }
  // A sealed file of that name already there: refused, and never replaced.
  fs::create_directories(scratch());
  // Exactly the archive path that the base name alice_job_2 leads to.
  testing::writeText(scratch() / "alice_job_2.zip.enc", "earlier");
  auto built = backup::BuildBackup("alice", source.string(), "alice_job_2", {}, "{}");
  EXPECT_FALSE(built);
  EXPECT_EQ(testing::readText(scratch() / "alice_job_2.zip.enc"), "earlier");
  // One name in the list proves two things: the refused inputs above created nothing, and the
  // failed build did not leave its metadata file beside the older archive.
  EXPECT_THAT(scratchNames(), ElementsAre("alice_job_2.zip.enc"));
}

// A write that fails half-way (here a file size limit, as a full disk would) stops the walk,
// fails the build with the write's error and leaves no scratch file.
TEST_F(BackupBuildTest, FailedWriteFailsTheBuildAndLeavesNothing) {
  // 8 MiB with enough random bytes in it to stay well above the 128 KiB limit after compression,
  // so the write fails in the middle of the entry.
  const fs::path source = dir_.path() / "site";
  testing::writeText(source / "media.bin", backupTestBytes(std::size_t{8} << 20, 5));
  fs::create_directories(scratch());
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // Going over the size limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write returns EFBIG instead, and the build can report it.
  const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be put back without
  // privileges.
  small.rlim_cur = std::size_t{128} << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit covers every file this process writes, so both settings are restored straight after
  // the build and before any check that could leave the test early.
  auto built = backup::BuildBackup("alice", source.string(), "alice_job_9", {}, "{}");
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, previousHandler);
  ASSERT_FALSE(built);
  // This is the system's text for EFBIG, so the cause of the failed write must survive up to the
  // caller and not give way to a later, more general error.
  EXPECT_THAT(built.error().message(), ::testing::HasSubstr("File too large"));
  EXPECT_THAT(scratchNames(), IsEmpty());
}

TEST_F(BackupBuildTest, StaleScratchFilesAreRemovedAtStart) {
  fs::create_directories(scratch() / "build-folder");
  // A build cut off, and a sealed pair whose upload a killed run never finished.
  for (const char* name : {"build-abc123.zip.enc", "build-x.meta.enc", "alice_job_3.zip.enc", "alice_job_3.meta.enc",
                           "restore.zip", "notes.enc"}) {
    testing::writeText(scratch() / name, "x");
  }
  // Takes no list of running builds, and the files here were written a moment ago, so being recent
  // does not protect a file. A call while a build is under way could therefore remove its output.
  backup::RemoveStaleBackupBuilds();
  EXPECT_THAT(scratchNames(), UnorderedElementsAre("build-folder", "restore.zip", "notes.enc"));
}

}  // namespace
}  // namespace korvel::system
