// Putting snapshot nodes back on disk from a repository on a local store: contents, modes and
// times compared byte for byte, the order of the prefetch, and what a damaged blob, a planted
// link or a climbing path may and may not change.
#include "snapshot/files.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/text_files.h"
#include "system/safety.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;

class SnapshotFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir("korvel-snapfiles-");
    auto local = snapshot::NewLocalStore((dir_.path() / "store").string());
    ASSERT_TRUE(local);
    store_ = std::shared_ptr<snapshot::Store>(std::move(*local));
    std::array<unsigned char, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 5 + 1);
    auto repo = snapshot::OpenRepo(store_, key, "web1-a1b2c3", "web1.example.com", true);
    ASSERT_TRUE(repo) << repo.error().message();
    repo_ = std::move(*repo);
    dest_ = dir_.path() / "home";
  }
  void TearDown() override { fs::permissions(dir_.path(), fs::perms::owner_all, fs::perm_options::add); }

  snapshot::Node file(const std::string& path, const std::string& content, std::uint32_t mode = 0644,
                      std::int64_t mtime = 0) {
    StringReader forId(content);
    auto id = repo_->BlobID(forId);
    EXPECT_TRUE(id);
    StringReader body(content);
    EXPECT_TRUE(repo_->PutBlobKnownID(id->first, body));
    return snapshot::Node{.Path = path,
                          .Type = "f",
                          .Mode = mode,
                          .Size = static_cast<std::int64_t>(content.size()),
                          .MTime = mtime,
                          .Blob = id->first,
                          .Link = ""};
  }
  static snapshot::Node dir(const std::string& path, std::uint32_t mode = 0755, std::int64_t mtime = 0) {
    snapshot::Node node;
    node.Path = path;
    node.Type = "d";
    node.Mode = mode;
    node.MTime = mtime;
    return node;
  }
  static snapshot::Node link(const std::string& path, const std::string& to) {
    snapshot::Node node;
    node.Path = path;
    node.Type = "l";
    node.Mode = 0777;
    node.Link = to;
    return node;
  }

  std::vector<std::string> restore(std::vector<snapshot::Node> nodes) {
    std::ranges::sort(nodes, [](const snapshot::Node& a, const snapshot::Node& b) { return a.Path < b.Path; });
    snapshot::SnapshotPrefetch feed(*repo_, std::move(nodes));
    std::vector<std::string> problems;
    auto written = snapshot::writeSnapshotNodes(feed, dest_.string(), problems);
    EXPECT_TRUE(written) << written.error().message();
    return problems;
  }

  // Damages the sealed blob of a node so that its read fails part way.
  void damage(const snapshot::Node& node) {
    const fs::path path = dir_.path() / "store" / repo_->blobPath(node.Blob);
    std::string sealed = testing::readText(path);
    ASSERT_GT(sealed.size(), 64U);
    sealed[sealed.size() - 40] = static_cast<char>(sealed[sealed.size() - 40] ^ 0x5a);
    fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
    testing::writeText(path, sealed);
  }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dest_)) {
      if (entry.path().filename().string().starts_with(".korvel-restore")) names.push_back(entry.path().string());
    }
    return names;
  }

  testing::TempDir dir_;
  fs::path dest_;
  std::shared_ptr<snapshot::Store> store_;
  std::unique_ptr<snapshot::Repo> repo_;
};

TEST_F(SnapshotFilesTest, ContentsModesAndTimesComeBackWhole) {
  struct SnapFilesCase {
    std::string path;
    std::size_t size;
    std::uint32_t mode;
    unsigned wantMode;
  };
  const std::vector<SnapFilesCase> cases = {
      {"public_html/index.php", 1234, 0644, 0644},    {"public_html/empty.txt", 0, 0600, 0600},
      {"public_html/exec.sh", 10, 0777, 0755},        {"public_html/nomode", 10, 0, 0644},
      {"data/exactly-1mib.bin", 1048576, 0640, 0640}, {"data/over-1mib.bin", 1048577, 0640, 0640},
      {"data/large.bin", 5U << 20, 0644, 0644},
  };
  std::vector<snapshot::Node> nodes = {dir("public_html", 0755, 1700000000), dir("data", 0555, 1700000100),
                                       dir("data/nomode", 0, 1700000200), link("public_html/current", "exec.sh")};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    nodes.push_back(file(cases[i].path, testing::noiseBytes(cases[i].size, static_cast<unsigned>(i)), cases[i].mode,
                         1600000000 + static_cast<std::int64_t>(i)));
  }
  EXPECT_EQ(restore(nodes), std::vector<std::string>{});

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    const fs::path path = dest_ / cases[i].path;
    EXPECT_EQ(testing::readText(path), testing::noiseBytes(cases[i].size, static_cast<unsigned>(i)));
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, cases[i].wantMode);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000 + static_cast<std::int64_t>(i));
  }
  struct SnapFilesDirCase {
    std::string path;
    unsigned wantMode;
    std::int64_t mtime;
  };
  for (const SnapFilesDirCase& c : std::vector<SnapFilesDirCase>{
           {"public_html", 0755, 1700000000}, {"data", 0755, 1700000100}, {"data/nomode", 0750, 1700000200}}) {
    SCOPED_TRACE(c.path);
    struct stat st {};
    ASSERT_EQ(::lstat((dest_ / c.path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.wantMode);
    EXPECT_EQ(st.st_mtim.tv_sec, c.mtime);  // kept although files were written into it afterwards
  }
  EXPECT_EQ(fs::read_symlink(dest_ / "public_html/current"), "exec.sh");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(SnapshotFilesTest, PrefetchHandsNodesOutInListOrder) {
  std::vector<snapshot::Node> nodes;
  for (int i = 0; i < 300; ++i) {
    // Sizes vary widely so that fetches finish out of order.
    const std::size_t size = (i % 7 == 0) ? (std::size_t{1} << 20) + 1 : static_cast<std::size_t>(i * 37 % 5000);
    nodes.push_back(file(fmt::format("f{:04}", i), testing::noiseBytes(size, static_cast<unsigned>(i))));
    if (i % 50 == 0) nodes.push_back(dir(fmt::format("f{:04}d", i)));
  }
  snapshot::SnapshotPrefetch feed(*repo_, nodes);
  std::size_t at = 0;
  while (auto on = feed.next()) {
    ASSERT_LT(at, nodes.size());
    EXPECT_EQ(on->node.Path, nodes[at].Path);
    EXPECT_FALSE(on->error);
    if (on->node.Type == "f") {
      EXPECT_EQ(on->inMemory, on->node.Size <= snapshot::kPrefetchMemoryLimit) << on->node.Path;
    }
    ++at;
  }
  EXPECT_EQ(at, nodes.size());
}

TEST_F(SnapshotFilesTest, PrefetchStoppedEarlyEndsItsTasks) {
  std::vector<snapshot::Node> nodes;
  for (int i = 0; i < 200; ++i)
    nodes.push_back(file(fmt::format("g{:04}", i), testing::noiseBytes(3000, static_cast<unsigned>(i))));
  snapshot::SnapshotPrefetch feed(*repo_, nodes);
  ASSERT_TRUE(feed.next());
  feed.stop();
  // Destruction joins every task; reaching the end of the test is the check.
}

TEST_F(SnapshotFilesTest, DamagedBlobLeavesTheLiveFileWholeOrNothingAtAll) {
  struct SnapFilesDamageCase {
    std::string name;
    std::size_t size;
    bool live;
  };
  for (const SnapFilesDamageCase& c : std::vector<SnapFilesDamageCase>{{"small.txt", 5000, true},
                                                                       {"big.bin", 3U << 20, true},
                                                                       {"new-small.txt", 5000, false},
                                                                       {"new-big.bin", 3U << 20, false}}) {
    SCOPED_TRACE(c.name);
    if (c.live) testing::writeText(dest_ / c.name, "the live content");
    // Each case its own content, so each damages a blob of its own.
    const snapshot::Node node = file(c.name, testing::noiseBytes(c.size, 99 + static_cast<unsigned>(c.name.size())));
    damage(node);
    const std::vector<std::string> problems = restore({node});
    ASSERT_EQ(problems.size(), 1U);
    EXPECT_TRUE(problems[0].starts_with(c.name + ": ")) << problems[0];
    if (c.live) {
      EXPECT_EQ(testing::readText(dest_ / c.name), "the live content");
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(dest_ / c.name)));
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// A blob longer than its node's recorded size (older builds stored a file that grew while it was
// read that way) comes back whole, named in a problem line; a shorter one leaves the live file.
TEST_F(SnapshotFilesTest, ABlobLongerThanRecordedComesBackWholeAShorterOneNot) {
  struct SnapFilesLengthCase {
    std::string name;
    std::size_t stored;
    std::int64_t recorded;
    bool restored;
  };
  const std::vector<SnapFilesLengthCase> cases = {
      {"grew-small.log", 5000, 4000, true},
      {"grew-past-memory.log", (3U << 20), 4000, true},
      {"grew-big.log", (3U << 20) + 7, 3 << 20, true},
      {"grew-from-empty.log", 10, 0, true},
      {"shrank-small.log", 4000, 5000, false},
      {"shrank-big.log", 3U << 20, (3 << 20) + 1, false},
  };
  for (const SnapFilesLengthCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeText(dest_ / c.name, "the live content");
    const std::string content = testing::noiseBytes(c.stored, 7 + static_cast<unsigned>(c.name.size()));
    snapshot::Node node = file(c.name, content);
    node.Size = c.recorded;
    const std::vector<std::string> problems = restore({node});
    ASSERT_EQ(problems.size(), 1U);
    if (c.restored) {
      EXPECT_EQ(problems[0], fmt::format("{}: restored with the {} bytes stored, more than the {} recorded (the file "
                                         "grew while it was read)",
                                         c.name, c.stored, c.recorded));
      EXPECT_TRUE(testing::readText(dest_ / c.name) == content);
    } else {
      EXPECT_EQ(problems[0], fmt::format("{}: blob {} holds {} bytes, not the recorded {}", c.name,
                                         node.Blob.substr(0, 12), c.stored, c.recorded));
      EXPECT_EQ(testing::readText(dest_ / c.name), "the live content");
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// Files already at their place are replaced whole, whatever stood there; a folder is not.
TEST_F(SnapshotFilesTest, WhatStandsAtATargetIsReplacedNotWrittenInto) {
  testing::writeText(dest_ / "old.txt", std::string(100000, 'x'));
  testing::writeText(dest_ / "elsewhere.txt", "not to be touched");
  fs::create_symlink("elsewhere.txt", dest_ / "was-link.txt");
  fs::create_directories(dest_ / "was-folder.txt" / "inner");
  const std::vector<snapshot::Node> nodes = {file("old.txt", "short"), file("was-link.txt", "now a file"),
                                             file("was-folder.txt", "cannot replace a folder")};
  const std::vector<std::string> problems = restore(nodes);
  ASSERT_EQ(problems.size(), 1U);
  EXPECT_TRUE(problems[0].starts_with("was-folder.txt: ")) << problems[0];
  EXPECT_EQ(testing::readText(dest_ / "old.txt"), "short");
  EXPECT_FALSE(fs::is_symlink(dest_ / "was-link.txt"));
  EXPECT_EQ(testing::readText(dest_ / "was-link.txt"), "now a file");
  EXPECT_EQ(testing::readText(dest_ / "elsewhere.txt"), "not to be touched");
  EXPECT_TRUE(fs::is_directory(dest_ / "was-folder.txt" / "inner"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(SnapshotFilesTest, LinksAreNeverWrittenThrough) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  testing::writeText(outside / "victim", "untouched");
  // A link node and then a file below it: the file must not land in the link's target.
  const std::vector<std::string> problems =
      restore({link("escape", outside.string()), file("escape/victim", "overwritten"), file("escape/new", "created")});
  ASSERT_EQ(problems.size(), 2U);
  EXPECT_TRUE(problems[0].starts_with("escape/new: ")) << problems[0];
  EXPECT_EQ(testing::readText(outside / "victim"), "untouched");
  EXPECT_FALSE(fs::exists(outside / "new"));

  // A link planted where a file is restored is replaced by the file itself.
  fs::create_symlink(outside / "victim", dest_ / "planted");
  EXPECT_EQ(restore({file("planted", "restored")}), std::vector<std::string>{});
  EXPECT_FALSE(fs::is_symlink(dest_ / "planted"));
  EXPECT_EQ(testing::readText(dest_ / "planted"), "restored");
  EXPECT_EQ(testing::readText(outside / "victim"), "untouched");

  // A folder with content standing where a link is restored is a problem, and the folder stays
  // whole; an empty one gives way to the link.
  testing::writeText(dest_ / "folder" / "kept", "content");
  fs::create_directories(dest_ / "empty");
  const std::vector<std::string> linkProblems = restore({link("empty", "elsewhere"), link("folder", "elsewhere")});
  ASSERT_EQ(linkProblems.size(), 1U);
  EXPECT_TRUE(linkProblems[0].starts_with("folder: ")) << linkProblems[0];
  EXPECT_EQ(testing::readText(dest_ / "folder" / "kept"), "content");
  EXPECT_EQ(fs::read_symlink(dest_ / "empty"), "elsewhere");
}

// A pusher that filled the queue is woken only once it has drained to half: however the takes
// and pushes interleave, every item still comes through, in order, and nobody is left waiting.
TEST(SnapshotBoundedQueueTest, APusherWokenAtHalfLosesNoItemAndNoWakeUp) {
  for (const std::size_t capacity : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{8}}) {
    snapshot::SnapshotBoundedQueue<int> queue(capacity);
    constexpr int kItems = 5000;
    std::thread pusher([&] {
      for (int i = 0; i < kItems; ++i) ASSERT_TRUE(queue.push(i));
      queue.close();
    });
    int expected = 0;
    while (const std::optional<int> item = queue.pop()) {
      ASSERT_EQ(*item, expected) << "capacity " << capacity;
      ++expected;
      if (expected % 97 == 0) std::this_thread::yield();
    }
    pusher.join();
    EXPECT_EQ(expected, kItems) << "capacity " << capacity;
  }
}

// An item that holds the queue shut keeps every other taker out until reopen(), even with items
// waiting; close() still lets them drain afterwards.
TEST(SnapshotBoundedQueueTest, AnItemThatHoldsTheQueueShutKeepsOtherTakersOut) {
  snapshot::SnapshotBoundedQueue<int> queue(8);
  const auto holdsShut = [](int item) { return item < 0; };
  ASSERT_TRUE(queue.push(-1));
  ASSERT_TRUE(queue.push(2));
  ASSERT_TRUE(queue.push(3));
  queue.close();
  EXPECT_EQ(queue.popHolding(holdsShut), -1);
  std::atomic<bool> taken{false};
  std::thread other([&] {
    EXPECT_EQ(queue.popHolding(holdsShut), 2);
    taken = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(taken.load());
  queue.reopen();
  other.join();
  EXPECT_TRUE(taken.load());
  EXPECT_EQ(queue.popHolding(holdsShut), 3);
  EXPECT_EQ(queue.popHolding(holdsShut), std::nullopt);
}

// Paths no capture writes are skipped, each named in a problem line, and never cleaned into
// another path: "/etc/x" is not put at etc/x, nor "a//b" at a/b.
TEST_F(SnapshotFilesTest, PathsThatAreNotPlainArePassedOverAndNamed) {
  testing::writeText(dir_.path() / "sibling", "untouched");
  const std::vector<std::string> hostile = {
      "../sibling", "a/../../sibling", "", ".", "/etc/x", "a//b", "a/", "a/./b", "b/..", std::string("c\0/d", 4)};
  std::vector<snapshot::Node> nodes = {file("ok", "y")};
  for (const std::string& path : hostile) nodes.push_back(file(path, "x"));
  nodes.push_back(dir("/"));
  const std::vector<std::string> problems = restore(nodes);
  std::vector<std::string> expected;
  for (const std::string& path : hostile) {
    expected.push_back("skipped " + system::QuotedText(path) + ": not a plain path below the folder");
  }
  expected.push_back("skipped \"/\": not a plain path below the folder");
  EXPECT_THAT(problems, ::testing::UnorderedElementsAreArray(expected));
  EXPECT_EQ(testing::readText(dir_.path() / "sibling"), "untouched");
  EXPECT_EQ(testing::readText(dest_ / "ok"), "y");
  for (const char* absent : {"etc", "a", "b", "c"}) EXPECT_FALSE(fs::exists(dest_ / absent)) << absent;
}

}  // namespace
}  // namespace korvel::system
