// Retention (which snapshots a policy lets go), garbage collection of unreferenced blobs, and the
// destination lock file.
#include "snapshot/retention.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/paths.h"
#include "snapshot/lock.h"
#include "snapshot/repo.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ForgetCase {
  std::string name;
  std::vector<std::string> ids;
  snapshot::Policy policy;
  std::chrono::seconds offset;
  std::vector<std::string> want;
};

// Three snapshots on each of ten days, oldest first.
std::vector<std::string> retentionTenDays() {
  std::vector<std::string> ids;
  for (int day = 1; day <= 10; ++day) {
    for (const int hour : {1, 9, 17}) ids.push_back(fmt::format("202612{:02}T{:02}0000Z", day, hour));
  }
  return ids;
}

std::vector<std::string> retentionTenDaysForgotten() {
  std::vector<std::string> want;
  for (int day = 10; day >= 1; --day) {
    for (const int hour : {17, 9, 1}) {
      if (day >= 4 && hour == 17) continue;  // the newest of each of the seven newest days
      want.push_back(fmt::format("202612{:02}T{:02}0000Z", day, hour));
    }
  }
  return want;
}

TEST(SnapshotRetention, ForgetTable) {
  const std::vector<std::string> three = {"20261201T000000Z", "20261202T000000Z", "20261203T000000Z"};
  const std::vector<ForgetCase> cases = {
      {"empty policy", three, {0, 0, 0, 0}, 0s, {}},
      {"negative policy", three, {-1, -5, -1, -1}, 0s, {}},
      {"keep last 1", three, {1, 0, 0, 0}, 0s, {"20261202T000000Z", "20261201T000000Z"}},
      {"daily 7 of ten days", retentionTenDays(), {0, 7, 0, 0}, 0s, retentionTenDaysForgotten()},
      {"last 1 and daily 1 keep one", three, {1, 1, 0, 0}, 0s, {"20261202T000000Z", "20261201T000000Z"}},
      {"sunday night and monday morning are two iso weeks",
       {"20261206T230000Z", "20261207T010000Z"},
       {0, 0, 2, 0},
       0s,
       {}},
      {"one iso week across the new year",
       {"20241229T120000Z", "20241230T120000Z", "20250102T120000Z"},
       {0, 0, 2, 0},
       0s,
       {"20241230T120000Z"}},
      {"days counted in utc", {"20261201T233000Z", "20261202T003000Z"}, {0, 1, 0, 0}, 0s, {"20261201T233000Z"}},
      {"days counted two hours west",
       {"20261201T233000Z", "20261202T003000Z"},
       {0, 2, 0, 0},
       -2h,
       {"20261201T233000Z"}},
      {"same ids two days in utc", {"20261201T233000Z", "20261202T003000Z"}, {0, 2, 0, 0}, 0s, {}},
      {"months", {"20260131T120000Z", "20260201T120000Z", "20260215T120000Z"}, {0, 0, 0, 2}, 0s, {"20260201T120000Z"}},
      {"unparseable ids are always kept",
       {"garbage", "20261399T000000Z", "20261201T000000Z", "20261202T000000Z"},
       {1, 0, 0, 0},
       0s,
       {"20261201T000000Z"}},
      {"suffixes keep their time",
       {"20261201T000000Z-00aa", "20261202T000000Z-00bb"},
       {1, 0, 0, 0},
       0s,
       {"20261201T000000Z-00aa"}},
  };
  for (const ForgetCase& c : cases) {
    EXPECT_EQ(snapshot::Forget(c.ids, c.policy, snapshot::RetentionZone::Fixed(c.offset)), c.want) << c.name;
  }
}

class SnapshotGcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir("korvel-gc-");
    auto local = snapshot::NewLocalStore(dir_.string());
    ASSERT_TRUE(local);
    std::array<unsigned char, 32> key{};
    key.fill(0x42);
    auto opened = snapshot::OpenRepo(std::shared_ptr<snapshot::Store>(std::move(*local)), key, "web1", "h", true);
    ASSERT_TRUE(opened);
    repo_ = std::move(*opened);
  }

  fs::path root() const { return dir_.path() / "korvel-snapshots" / "web1"; }

  std::string blob(const std::string& content) {
    StringReader forId(content);
    const std::string id = repo_->BlobID(forId)->first;
    StringReader body(content);
    EXPECT_TRUE(repo_->PutBlobKnownID(id, body));
    return id;
  }
  fs::path blobFile(const std::string& id) const { return root() / "blobs" / id.substr(0, 2) / id; }

  static void age(const fs::path& path) { fs::last_write_time(path, fs::file_time_type::clock::now() - 48h); }

  snapshot::Manifest manifest(std::string id, std::vector<std::string> blobs, std::string dumpBlob = "") {
    snapshot::Manifest m;
    m.Kind = "account";
    m.Username = "alice";
    m.Server = "web1";
    m.ID = std::move(id);
    for (const std::string& b : blobs) m.Nodes.push_back({"f" + b.substr(0, 4), "f", 0644, 1, 1, b, ""});
    if (!dumpBlob.empty()) m.Databases.push_back({"db", dumpBlob, 1});
    return m;
  }

  testing::TempDir dir_;
  std::unique_ptr<snapshot::Repo> repo_;
};

TEST_F(SnapshotGcTest, KeepsReferencedAndYoungRemovesOldCountsMissing) {
  const std::string referenced = blob("referenced by a file node");
  const std::string dump = blob("referenced by a database dump");
  const std::string young = blob("unreferenced but just written");
  const std::string old = blob("unreferenced and two days old");
  const std::string absent(64, 'f');
  ASSERT_TRUE(repo_->SaveManifest(manifest("20261201T000000Z", {referenced, absent}, dump)));
  snapshot::Manifest server = manifest("20261201T000000Z", {referenced});
  server.Kind = "server";
  server.Username.clear();
  ASSERT_TRUE(repo_->SaveManifest(server));
  for (const std::string& id : {referenced, dump, old}) age(blobFile(id));
  testing::writeText(root() / "blobs" / "zz" / "not-a-blob", "x");
  age(root() / "blobs" / "zz" / "not-a-blob");
  // A copy of a blob in the wrong folder neither counts as present nor is removed.
  const fs::path misplaced = root() / "blobs" / "zz" / old;
  fs::copy_file(blobFile(old), misplaced);
  age(misplaced);
  // Uploads killed before they finished: the stale ones go, one that may still be written stays.
  const fs::path leftover = blobFile(old).string() + ".part-0123456789ab";
  testing::writeText(leftover, "an interrupted upload");
  age(leftover);
  const fs::path leftManifest = root() / "snapshots/accounts/alice/20261130T000000Z.json.enc.part-0123456789ab";
  testing::writeText(leftManifest, "an interrupted manifest");
  age(leftManifest);
  const fs::path writing = blobFile(referenced).string() + ".part-ba9876543210";
  testing::writeText(writing, "an upload going on");
  testing::writeText(root() / "tmp" / "old-scratch", "x");
  age(root() / "tmp" / "old-scratch");
  testing::writeText(root() / "tmp" / "new-scratch", "x");

  const auto oldSize = static_cast<std::int64_t>(fs::file_size(blobFile(old)));
  snapshot::GCResult result;
  ASSERT_TRUE(repo_->GC(24h, result));
  EXPECT_EQ(result.Snapshots, 2);
  EXPECT_EQ(result.BlobsKept, 3);
  EXPECT_EQ(result.BlobsRemoved, 1);
  EXPECT_EQ(result.BytesFreed, oldSize);
  EXPECT_EQ(result.Missing, 1);
  for (const std::string& id : {referenced, dump, young}) EXPECT_TRUE(fs::exists(blobFile(id)));
  EXPECT_FALSE(fs::exists(blobFile(old)));
  EXPECT_TRUE(fs::exists(root() / "blobs" / "zz" / "not-a-blob"));
  EXPECT_TRUE(fs::exists(misplaced));
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_FALSE(fs::exists(leftManifest));
  EXPECT_TRUE(fs::exists(writing));
  EXPECT_FALSE(fs::exists(root() / "tmp" / "old-scratch"));
  EXPECT_TRUE(fs::exists(root() / "tmp" / "new-scratch"));
}

TEST_F(SnapshotGcTest, AnUnreadableManifestStopsItBeforeAnyDeletion) {
  const std::string old = blob("old and unreferenced");
  age(blobFile(old));
  ASSERT_TRUE(repo_->SaveManifest(manifest("20261201T000000Z", {})));
  testing::writeText(root() / "snapshots/accounts/alice/20261202T000000Z.json.enc", "damaged");
  snapshot::GCResult result;
  const auto collected = repo_->GC(24h, result);
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error().message(),
            "GC stopped, snapshot 20261202T000000Z unreadable: not an encrypted Korvel backup");
  EXPECT_EQ(result.BlobsRemoved, 0);
  EXPECT_TRUE(fs::exists(blobFile(old)));
}

// The repository's folders can be replaced by links to anywhere by whoever writes to the
// destination; the collection removes nothing behind such a link.
TEST_F(SnapshotGcTest, RemovesNothingBehindALinkedFolder) {
  const fs::path outside = dir_.path() / "outside";
  const std::string blobName = "ab" + std::string(62, '0');
  for (const fs::path& planted : {outside / "old-file", outside / "old-folder" / "inner", outside / blobName,
                                  outside / (blobName + ".part-0123456789ab")}) {
    testing::writeText(planted, "keep");
    age(planted);
  }
  age(outside / "old-folder");
  fs::create_directories(root() / "blobs");
  fs::create_symlink(outside, root() / "tmp");
  fs::create_symlink(outside, root() / "blobs" / "ab");
  fs::create_directories(root() / "snapshots" / "accounts");
  fs::create_symlink(outside, root() / "snapshots" / "accounts" / "bob");

  snapshot::GCResult result;
  ASSERT_TRUE(repo_->GC(24h, result));
  EXPECT_EQ(result.BlobsRemoved, 0);
  for (const fs::path& planted : {outside / "old-file", outside / "old-folder" / "inner", outside / blobName,
                                  outside / (blobName + ".part-0123456789ab")}) {
    EXPECT_TRUE(fs::exists(planted)) << planted;
  }
}

class SnapshotLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir("korvel-lock-");
    config::setDataDir(dir_.string());
  }
  void TearDown() override { config::setDataDir("./data"); }
  testing::TempDir dir_;
};

TEST_F(SnapshotLockTest, SharedHoldersExcludeTheExclusiveOne) {
  auto run = snapshot::lockDestination(7, snapshot::DestinationLockMode::Shared);
  ASSERT_TRUE(run) << run.error().message();
  auto restore = snapshot::tryLockDestination(7, snapshot::DestinationLockMode::Shared);
  ASSERT_TRUE(restore);
  const auto cleanup = snapshot::tryLockDestination(7, snapshot::DestinationLockMode::Exclusive);
  ASSERT_FALSE(cleanup);
  EXPECT_EQ(cleanup.error().message(), "cleanup postponed: destination busy");
  EXPECT_TRUE(snapshot::tryLockDestination(8, snapshot::DestinationLockMode::Exclusive));  // another destination
  *run = snapshot::DestinationLock(FileDescriptor());
  *restore = snapshot::DestinationLock(FileDescriptor());
  auto exclusive = snapshot::tryLockDestination(7, snapshot::DestinationLockMode::Exclusive);
  ASSERT_TRUE(exclusive);
  EXPECT_FALSE(snapshot::tryLockDestination(7, snapshot::DestinationLockMode::Shared));
  struct stat info {};
  ASSERT_EQ(::stat(snapshot::destinationLockPath(7).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  EXPECT_EQ(snapshot::destinationLockPath(7), dir_.string() + "/locks/snapshot-destination-7.lock");
}

}  // namespace
}  // namespace korvel::system
