// Zip archives the file manager writes, read back by independent readers (Info-ZIP's unzip,
// Python's zipfile) and by the panel's own extraction.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "support/text_files.h"
#include "system/account_files.h"
#include "system/file_archive.h"
#include "system/process.h"
#include "system/zip_writer.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;

// Every entry as Python's zipfile reads it, after its own check of every entry's data and CRC.
constexpr const char* kZipTestReader = R"(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    out = {"bad": bad, "entries": [
        {"name": i.filename, "mode": i.external_attr >> 16, "size": i.file_size, "utf8": bool(i.flag_bits & 0x800),
         "zip64": i.extract_version >= 45} for i in z.infolist()]}
print(json.dumps(out))
)";

// Makes the same bytes on every run from a fixed seed, so a failure can be repeated. The values
// come from bit 16 upwards because the low bits of such a generator repeat after short cycles.
std::string zipTestBytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 1103515245U + 12345U;
    // Half text-like, half noise, so some blocks compress and some do not.
    bytes[i] = (i / 65536) % 2 == 0 ? static_cast<char>('a' + (state >> 16U) % 4) : static_cast<char>(state >> 16U);
  }
  return bytes;
}

// Gives each test its own temporary home folder, helpers to fill it, and two outside programs to
// judge the archive. A missing python3 or unzip makes the checks fail rather than skip.
class ZipPackTest : public ::testing::Test {
 protected:
  // The mode is set after writing because the umask would otherwise narrow it; missing parent
  // folders are made on the way.
  void write(const fs::path& rel, const std::string& bytes, fs::perms mode = fs::perms(0644)) {
    fs::create_directories((home_.path() / rel).parent_path());
    std::ofstream(home_.path() / rel, std::ios::binary) << bytes;
    fs::permissions(home_.path() / rel, mode);
  }

  // Runs the script with the archive as its argument and parses the one JSON line it prints. A
  // failed run is recorded as a test failure and gives a null value, so the caller goes on with
  // nothing to read.
  nlohmann::json pythonRead(const fs::path& zip) {
    Command python;
    python.program = "python3";
    python.args = {"-c", kZipTestReader, zip.string()};
    // The test with 65536 entries prints several megabytes of JSON, so the cap has to be generous.
    python.outputCap = std::size_t{64} << 20;
    python.separateStdout = true;
    ProcessResult r = runProcess(python);
    EXPECT_TRUE(r.ok()) << r.output;
    return r.ok() ? nlohmann::json::parse(r.stdoutText) : nlohmann::json();
  }

  // The -t option makes unzip decompress every entry and check its CRC without writing files; -qq
  // leaves little but errors for the failure message.
  void expectInfoZipAccepts(const fs::path& zip) {
    Command unzip;
    unzip.program = "unzip";
    unzip.args = {"-t", "-qq", zip.string()};
    ProcessResult r = runProcess(unzip);
    EXPECT_TRUE(r.ok()) << r.output;
  }

  testing::TempDir home_{"korvel-zip-"};
};

TEST_F(ZipPackTest, IndependentReadersAndOurExtractionSeeTheSameTree) {
  // The odd 17 bytes make the data end away from a block boundary, so the last, partly filled
  // block is tested too.
  const std::string large = zipTestBytes((std::size_t{3} << 20) + 17);  // spans several output flushes
  write("site/a.txt", "hello\n");
  write("site/sub/b.bin", large);
  write("site/sub/empty.txt", "");
  write("site/own.key", "secret", fs::perms(0600));
  write("site/\xc3\xa9t\xc3\xa9.txt", "utf-8 name");
  fs::create_directories(home_.path() / "site/empty");
  // The link and the FIFO are there to be left out: neither has a row in the expected list.
  fs::create_symlink("/etc/passwd", home_.path() / "site/link");
  ASSERT_EQ(::mkfifo((home_.path() / "site/fifo").c_str(), 0600), 0);

  HomeTree tree = HomeTree::open(home_.string()).value();
  // The archive lies inside the packed folder: it is not packed into itself.
  ASSERT_TRUE(packFiles(tree, ArchiveFormat::Zip, "site/out.zip", "", {"site"}));
  expectInfoZipAccepts(home_.path() / "site/out.zip");

  const nlohmann::json read = pythonRead(home_.path() / "site/out.zip");
  ASSERT_TRUE(read["bad"].is_null()) << read.dump();
  struct Expected {
    std::string name;
    unsigned mode;
    std::size_t size;
    bool utf8;
  };
  // Rows stand in archive order: a folder comes before its contents, and names within a folder are
  // in byte order, so the accented name is last. Folders read 0755 because they are created with
  // 0777 less a umask of 022.
  const std::vector<Expected> expected = {
      {"site/", S_IFDIR | 0755, 0, false},
      {"site/a.txt", S_IFREG | 0644, 6, false},
      {"site/empty/", S_IFDIR | 0755, 0, false},
      {"site/own.key", S_IFREG | 0600, 6, false},
      {"site/sub/", S_IFDIR | 0755, 0, false},
      {"site/sub/b.bin", S_IFREG | 0644, large.size(), false},
      {"site/sub/empty.txt", S_IFREG | 0644, 0, false},
      {"site/\xc3\xa9t\xc3\xa9.txt", S_IFREG | 0644, 10, false},
  };
  // The equal count proves that the link, the FIFO and the archive itself were left out, and it
  // keeps the indexing below in range.
  ASSERT_EQ(read["entries"].size(), expected.size()) << read.dump();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const nlohmann::json& e = read["entries"][i];
    const Expected& want = expected[i];
    // The last name is skipped because its UTF-8 bytes would come back as other characters; its
    // mode, size and flag are still compared.
    if (i + 1 < expected.size()) {
      EXPECT_EQ(e["name"], want.name);  // zipfile reads unflagged names as CP437
    }
    EXPECT_EQ(e["mode"], want.mode) << want.name;
    EXPECT_EQ(e["size"], want.size) << want.name;
    EXPECT_EQ(e["utf8"], want.utf8) << want.name;
  }

  ASSERT_TRUE(tree.makeDirs("x", 0755));
  const Result<void> unpacked = unzipArchive(tree, "site/out.zip", "x");
  ASSERT_TRUE(unpacked) << unpacked.error().message();
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(korvel::testing::readText(home_.path() / "x/site/sub/b.bin") == large);
  EXPECT_TRUE(fs::is_directory(home_.path() / "x/site/empty"));
  // Our own extraction must give back the name's exact bytes although the entry does not carry the
  // UTF-8 flag.
  EXPECT_TRUE(fs::exists(home_.path() / "x/site/\xc3\xa9t\xc3\xa9.txt"));
  EXPECT_FALSE(fs::exists(home_.path() / "x/site/link"));
  EXPECT_FALSE(fs::exists(home_.path() / "x/site/out.zip"));
}

TEST_F(ZipPackTest, NamesFollowTheBaseFolderAndAnEmptyListIsAnEmptyArchive) {
  write("sub/a.txt", "a");
  write("other/b.txt", "b");
  HomeTree tree = HomeTree::open(home_.string()).value();
  // Names are relative to the base "sub": the folder itself becomes "./", its file "a.txt", and a
  // file outside it "../other/b.txt". Naming sub/a.txt again adds a second entry, since repeats
  // are not merged.
  ASSERT_TRUE(packFiles(tree, ArchiveFormat::Zip, "names.zip", "sub", {"sub", "other/b.txt", "sub/a.txt"}));
  std::vector<std::string> names;
  const nlohmann::json read = pythonRead(home_.path() / "names.zip");
  for (const nlohmann::json& e : read["entries"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"./", "a.txt", "../other/b.txt", "a.txt"}));
  expectInfoZipAccepts(home_.path() / "names.zip");

  ASSERT_TRUE(packFiles(tree, ArchiveFormat::Zip, "empty.zip", "", {}));
  EXPECT_EQ(fs::file_size(home_.path() / "empty.zip"), 22U);  // the end record alone
  EXPECT_TRUE(pythonRead(home_.path() / "empty.zip")["entries"].empty());

  // A missing item fails the packing.
  EXPECT_FALSE(packFiles(tree, ArchiveFormat::Zip, "missing.zip", "", {"nothing-here"}));
}

// More entries than the 16-bit count holds: the ZIP64 end records carry the count.
TEST_F(ZipPackTest, EntryCountPastSixteenBitsUsesZip64EndRecords) {
  // Uses ZipWriter directly, which avoids creating 65536 files on disk.
  const int fd = ::open((home_.path() / "many.zip").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  {
    // The inner block ends the writer's life before the descriptor it writes to is closed.
    ZipWriter zip(fd);
    struct stat empty {};
    empty.st_mode = S_IFREG | 0644;
    // Reading /dev/null gives end of file every time, so one descriptor can serve as the empty
    // content of all entries.
    const int none = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // A 16-bit count ends at 65535, so 65536 entries are one more than it can hold; the last is
    // named f65535.
    for (int i = 0; i < 65536; ++i) ASSERT_TRUE(zip.addFile("f" + std::to_string(i), empty, none, "/dev/null"));
    ::close(none);
    ASSERT_TRUE(zip.finish());
  }
  ::close(fd);
  const nlohmann::json read = pythonRead(home_.path() / "many.zip");
  ASSERT_TRUE(read["bad"].is_null());
  ASSERT_EQ(read["entries"].size(), 65536U);
  EXPECT_EQ(read["entries"][65535]["name"], "f65535");
  expectInfoZipAccepts(home_.path() / "many.zip");
}

// A sparse file past 4 GiB: its sizes go into ZIP64 fields. Deflating 4 GiB takes a while, so
// this runs only when asked for (KORVEL_ZIP_LARGE=1).
TEST_F(ZipPackTest, FilePastFourGibibytesUsesZip64Sizes) {
  if (std::getenv("KORVEL_ZIP_LARGE") == nullptr) GTEST_SKIP() << "set KORVEL_ZIP_LARGE=1 to run";
  // This is 4294971393 bytes, just past the 4294967295 that a 32-bit size field can hold.
  const std::uint64_t size = (std::uint64_t{4} << 30) + 4097;
  write("big/sparse.bin", "");
  // Growing the empty file leaves a hole that reads as zeros, so the 4 GiB take almost no disk
  // space.
  fs::resize_file(home_.path() / "big/sparse.bin", size);
  write("big/tail.txt", "after the large entry");
  HomeTree tree = HomeTree::open(home_.string()).value();
  ASSERT_TRUE(packFiles(tree, ArchiveFormat::Zip, "big.zip", "", {"big"}));
  const nlohmann::json read = pythonRead(home_.path() / "big.zip");
  ASSERT_TRUE(read["bad"].is_null()) << read.dump();
  // The entries are the folder, the sparse file and the tail, in that order, which the indexes
  // below rely on.
  ASSERT_EQ(read["entries"].size(), 3U);
  EXPECT_EQ(read["entries"][1]["size"], size);
  EXPECT_TRUE(read["entries"][1]["zip64"]);
  // Zeros deflate to a few megabytes, so the tail's own offset still fits 32 bits and its entry
  // needs no ZIP64 field.
  EXPECT_FALSE(read["entries"][2]["zip64"]);
  expectInfoZipAccepts(home_.path() / "big.zip");
}

}  // namespace
}  // namespace korvel::system
