// The file manager's host work as root on a real account user: what the user planted (links to
// root's files, FIFOs, devices) never leaks, hangs or bloats anything, and what is made belongs
// to the user.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/paths.h"
#include "support/temp_dir.h"
#include "system/account_files.h"
#include "system/file_archive.h"
#include "system/file_search.h"
#include "system/host_form.h"
#include "system/process.h"
#include "system/user_runner.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr std::string_view kFmHostSecret = "root-secret-needle";

ProcessResult fmHostTool(const std::string& tool, const std::vector<std::string>& args) {
  ProcessResult r;
  for (int attempt = 0; attempt < 50; ++attempt) {  // useradd/userdel may find the database locked
    Command c;
    c.program = tool;
    c.args = args;
    r = runProcess(c);
    if (r.ok() || r.output.find("lock") == std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  return r;
}

void fmHostWrite(const fs::path& path, std::string_view text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, static_cast<fs::perms>(mode));
}

std::string fmHostRead(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Entry names of an archive as the host's own tools list them.
std::vector<std::string> fmHostArchiveNames(const fs::path& archive, bool zip) {
  Command c;
  c.program = zip ? "unzip" : "tar";
  c.args = zip ? std::vector<std::string>{"-Z1", archive.string()} : std::vector<std::string>{"-tzf", archive.string()};
  ProcessResult r = runProcess(c);
  EXPECT_TRUE(r.ok()) << r.output;
  std::vector<std::string> names;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    // Folders are compared without the "/" that tar writers add (zip keeps it).
    if (!zip && line.ends_with('/')) line.pop_back();
    if (!line.empty()) names.push_back(line);
  }
  return names;
}

// A throw-away account user with its home below a temporary homes base, and a file of root's
// (0600) beside the homes that the user must never read.
class FilesHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as an account user needs root";
    setDevModeForTesting(false);
    previousHomeBase_ = config::homeBase();
    base_ = testing::TempDir("korvel-fmhost-");
    fs::permissions(base_.path(), fs::perms(0755));
    config::setHomeBase(base_.string());
    std::random_device device;
    user_ = "kvfm" + std::to_string(std::uniform_int_distribution<unsigned>(100000, 999999)(device));
    home_ = base_.path() / user_;
    ProcessResult added =
        fmHostTool("useradd", {"--create-home", "--home-dir", home_.string(), "--shell", "/usr/sbin/nologin", user_});
    ASSERT_TRUE(added.ok()) << added.output;
    made_ = true;
    const passwd* entry = ::getpwnam(user_.c_str());
    ASSERT_NE(entry, nullptr);
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
    secret_ = base_.path() / "root-only.txt";
    fmHostWrite(secret_, kFmHostSecret, 0600);
  }
  void TearDown() override {
    if (made_) fmHostTool("userdel", {user_});
    if (!base_.path().empty()) {
      config::setHomeBase(previousHomeBase_);
    }
    decideHostForm();
  }

  // Runs work on the opened home as the account user.
  void asUser(const std::function<void(const HomeTree&)>& work) {
    Result<void> ran = AsUser(user_, [&]() -> Result<void> {
      HomeTree tree = TRY(HomeTree::open(home_.string()));
      work(tree);
      return {};
    });
    ASSERT_TRUE(ran) << ran.error().message();
  }

  // A file the user owns, as the user would have made it.
  void userFile(const fs::path& path, std::string_view text) {
    fmHostWrite(path, text);
    ASSERT_EQ(::lchown(path.c_str(), uid_, gid_), 0);
  }
  void userFolder(const fs::path& path) {
    fs::create_directories(path);
    ASSERT_EQ(::lchown(path.c_str(), uid_, gid_), 0);
  }
  void userLink(const fs::path& target, const fs::path& link) {
    fs::create_symlink(target, link);
    ASSERT_EQ(::lchown(link.c_str(), uid_, gid_), 0);
  }

  void expectOwnedByUser(const fs::path& path) {
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_uid, uid_) << path;
    EXPECT_EQ(info.st_gid, gid_) << path;
  }

  std::string previousHomeBase_;
  testing::TempDir base_;
  fs::path home_;
  fs::path secret_;
  std::string user_;
  bool made_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

TEST_F(FilesHostTest, LinksToRootsFilesNeverYieldTheirContent) {
  // Out of the home by an absolute and a climbing link, and a root-only file linked from inside.
  userLink(secret_, home_ / "absolute.txt");
  userLink("../root-only.txt", home_ / "climbing.txt");
  fmHostWrite(home_ / "planted.txt", kFmHostSecret, 0600);  // root's, 0600, inside the home
  userLink("planted.txt", home_ / "inside.txt");
  userFolder(home_ / "site");
  userLink("../absolute.txt", home_ / "site" / "chained.txt");

  asUser([&](const HomeTree& tree) {
    for (const std::string rel : {"absolute.txt", "climbing.txt", "inside.txt", "planted.txt", "site/chained.txt"}) {
      SCOPED_TRACE(rel);
      EXPECT_FALSE(openRegularBeneath(tree, rel));
      EXPECT_EQ(replaceInFile(tree, rel, "needle", "x"), 0U);
    }
    auto hits = searchTree(tree, "", "needle", false);
    ASSERT_TRUE(hits) << hits.error().message();
    EXPECT_THAT(*hits, IsEmpty());
    EXPECT_FALSE(copyFileIn(tree, "absolute.txt", "copy.txt"));
    EXPECT_TRUE(copyFolderIn(tree, "site", "site-copy"));
    EXPECT_TRUE(packFiles(tree, ArchiveFormat::Zip, "all.zip", "", {"absolute.txt", "inside.txt", "site"}));
  });
  EXPECT_EQ(fmHostRead(secret_), kFmHostSecret);
  EXPECT_FALSE(fs::exists(home_ / "copy.txt"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home_ / "site-copy" / "chained.txt")));
  const std::string packed = fmHostRead(home_ / "all.zip");
  EXPECT_EQ(packed.find(kFmHostSecret), std::string::npos);
  EXPECT_THAT(fmHostArchiveNames(home_ / "all.zip", true), ElementsAre("site/"));
}

TEST_F(FilesHostTest, WhatTheFileManagerMakesBelongsToTheUser) {
  userFile(home_ / "a.txt", "alpha needle");
  asUser([&](const HomeTree& tree) {
    EXPECT_TRUE(writeWholeFile(tree, "saved.txt", "text", 0644));
    EXPECT_TRUE(tree.makeDirs("made/deeper", 0755));
    EXPECT_TRUE(copyFileIn(tree, "a.txt", "made/copied.txt"));
    EXPECT_TRUE(copyFolderIn(tree, "made", "made-copy"));
    EXPECT_EQ(replaceInFile(tree, "a.txt", "needle", "pin"), 1U);
    EXPECT_TRUE(packFiles(tree, ArchiveFormat::Zip, "packed.zip", "", {"a.txt", "made"}));
    EXPECT_TRUE(packFiles(tree, ArchiveFormat::TarGzip, "packed.tar.gz", "", {"a.txt"}));
    EXPECT_TRUE(tree.makeDirs("out", 0755));
    EXPECT_TRUE(unzipArchive(tree, "packed.zip", "out"));
  });
  EXPECT_EQ(fmHostRead(home_ / "a.txt"), "alpha pin");
  for (const std::string rel :
       {"saved.txt", "made", "made/deeper", "made/copied.txt", "made-copy/copied.txt", "made-copy/deeper", "a.txt",
        "packed.zip", "packed.tar.gz", "out/a.txt", "out/made/deeper", "out/made/copied.txt"}) {
    expectOwnedByUser(home_ / rel);
  }
}

// Saved as the account user through a site's linked wp-config.php: the shared copy changes and
// stays the user's, the link stays; links out of the home and to root's file are not written.
TEST_F(FilesHostTest, WritesGoThroughLinksInsideTheHomeAsTheUser) {
  userFolder(home_ / "shared");
  userFile(home_ / "shared" / "wp-config.php", "define('DB_NAME', 'old');");
  userFolder(home_ / "site");
  userLink("../shared/wp-config.php", home_ / "site" / "wp-config.php");
  userLink(secret_, home_ / "site" / "out.php");
  fmHostWrite(home_ / "planted.txt", kFmHostSecret, 0600);  // root's, 0600, inside the home
  userLink("../planted.txt", home_ / "site" / "planted.php");

  asUser([&](const HomeTree& tree) {
    EXPECT_TRUE(writeWholeFile(tree, "site/wp-config.php", "saved", 0644, LinkAtName::WriteThrough));
    EXPECT_EQ(replaceInFile(tree, "site/wp-config.php", "saved", "replaced"), 1U);
    EXPECT_FALSE(writeWholeFile(tree, "site/out.php", "planted", 0644, LinkAtName::WriteThrough));
    EXPECT_EQ(replaceInFile(tree, "site/planted.php", "needle", "pin"), 0U);
  });
  EXPECT_EQ(fmHostRead(home_ / "shared" / "wp-config.php"), "replaced");
  expectOwnedByUser(home_ / "shared" / "wp-config.php");
  EXPECT_TRUE(fs::is_symlink(home_ / "site" / "wp-config.php"));
  EXPECT_TRUE(fs::is_symlink(home_ / "site" / "out.php"));
  EXPECT_EQ(fmHostRead(secret_), kFmHostSecret);
  EXPECT_EQ(fmHostRead(home_ / "planted.txt"), kFmHostSecret);
}

TEST_F(FilesHostTest, FifosAndDevicesNeitherHangNorBloatSearchAndReplace) {
  userFolder(home_ / "site");
  ASSERT_EQ(::mkfifo((home_ / "site" / "pipe.txt").c_str(), 0666), 0);
  ASSERT_EQ(::lchown((home_ / "site" / "pipe.txt").c_str(), uid_, gid_), 0);
  userLink("/dev/zero", home_ / "site" / "zero.txt");
  userLink("pipe.txt", home_ / "site" / "to-pipe.txt");
  // A device node inside the home (root put it there): the same bytes as /dev/zero.
  ASSERT_EQ(::mknod((home_ / "site" / "device.txt").c_str(), S_IFCHR | 0666, ::makedev(1, 5)), 0);
  userFile(home_ / "site" / "real.txt", "one needle here");

  asUser([&](const HomeTree& tree) {
    auto hits = searchTree(tree, "site", "needle", false);
    ASSERT_TRUE(hits) << hits.error().message();
    ASSERT_EQ(hits->size(), 1U);
    EXPECT_EQ((*hits)[0].path, "site/real.txt");

    auto files = searchableFiles(tree, "site");
    ASSERT_TRUE(files) << files.error().message();
    for (const std::string& rel : *files) {
      replaceInFile(tree, rel, "needle", "pin");
    }
    // Named one by one, as the browser does with a search's hits.
    for (const std::string rel : {"site/pipe.txt", "site/zero.txt", "site/to-pipe.txt", "site/device.txt"}) {
      SCOPED_TRACE(rel);
      EXPECT_EQ(replaceInFile(tree, rel, "needle", "pin"), 0U);
    }
    EXPECT_FALSE(copyFileIn(tree, "site/pipe.txt", "pipe-copy.txt"));
    EXPECT_TRUE(copyFolderIn(tree, "site", "site-copy"));
    EXPECT_TRUE(packFiles(tree, ArchiveFormat::TarGzip, "site.tar.gz", "", {"site"}));
  });
  EXPECT_EQ(fmHostRead(home_ / "site" / "real.txt"), "one pin here");
  EXPECT_TRUE(fs::is_fifo(home_ / "site" / "pipe.txt"));
  EXPECT_THAT(fmHostArchiveNames(home_ / "site.tar.gz", false), ElementsAre("site", "site/real.txt"));
  std::vector<std::string> copied;
  for (const auto& entry : fs::directory_iterator(home_ / "site-copy")) copied.push_back(entry.path().filename());
  EXPECT_THAT(copied, ElementsAre("real.txt"));
}

// A packing that fails half way (here on a file the account cannot read) leaves neither a
// half-written archive nor a hole where the earlier file of that name was.
TEST_F(FilesHostTest, AFailedPackingKeepsTheEarlierFileAndLeavesNoPartialArchive) {
  userFolder(home_ / "site");
  userFile(home_ / "site" / "a.txt", std::string(300000, 'a'));
  fmHostWrite(home_ / "site" / "z-secret.txt", kFmHostSecret, 0600);
  userFile(home_ / "site.zip", "the earlier archive");
  const auto homeNames = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(home_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = homeNames();
  for (const bool zip : {true, false}) {
    SCOPED_TRACE(zip ? "zip" : "tar.gz");
    asUser([&](const HomeTree& tree) {
      auto packed = packFiles(tree, zip ? ArchiveFormat::Zip : ArchiveFormat::TarGzip, zip ? "site.zip" : "site.tgz",
                              "", {"site"});
      EXPECT_FALSE(packed);
    });
    EXPECT_EQ(fmHostRead(home_ / "site.zip"), "the earlier archive");
    EXPECT_FALSE(fs::exists(home_ / "site.tgz"));
    EXPECT_EQ(homeNames(), before);
  }
}

TEST_F(FilesHostTest, AnArchiveIsNeverPackedIntoItself) {
  userFolder(home_ / "site");
  userFolder(home_ / "site" / "inner");
  userFile(home_ / "site" / "index.php", std::string(200000, 'p'));
  userFile(home_ / "site" / "inner" / "b.txt", "b");
  for (const bool zip : {true, false}) {
    SCOPED_TRACE(zip ? "zip" : "tar.gz");
    const std::string name = zip ? "site/inner/backup.zip" : "site/backup.tar.gz";
    asUser([&](const HomeTree& tree) {
      // Packed twice: the second run finds the first archive where it writes the new one.
      for (int round = 0; round < 2; ++round) {
        auto packed = packFiles(tree, zip ? ArchiveFormat::Zip : ArchiveFormat::TarGzip, name, "", {"site"});
        EXPECT_TRUE(packed) << packed.error().message();
      }
    });
    const std::vector<std::string> names = fmHostArchiveNames(home_ / name, zip);
    EXPECT_THAT(names, Not(Contains(name)));
    if (zip) {
      EXPECT_THAT(names, ElementsAre("site/", "site/index.php", "site/inner/", "site/inner/b.txt"));
    } else {
      EXPECT_THAT(names, ElementsAre("site", "site/index.php", "site/inner", "site/inner/b.txt"));
    }
    expectOwnedByUser(home_ / name);
    fs::remove(home_ / name);
  }
}

}  // namespace
}  // namespace korvel::system
