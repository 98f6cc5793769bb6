// The local snapshot store and the path rule both stores share. (The SFTP store runs against a
// real sshd in tests/integration/snapshot_sftp_store_test.cpp.)
#include "snapshot/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/text_files.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> storeNames(const std::vector<snapshot::StoreEntry>& entries) {
  std::vector<std::string> names;
  for (const snapshot::StoreEntry& e : entries) names.push_back(e.Name);
  return names;
}

struct CleanRelCase {
  std::string input;
  std::string want;  // empty: refused
};

TEST(SnapshotStorePath, CleanRelNormalisesOrRefuses) {
  const std::vector<CleanRelCase> cases = {
      {"a/b/c", "a/b/c"},
      {"/a//b/./c/", "a/b/c"},
      {"a\\b\\c", "a/b/c"},
      {"./x", "x"},
      {"", ""},
      {".", ""},
      {"/", ""},
      {"//./", ""},
      {"..", ""},
      {"a/../b", ""},
      {"a/b..c", ""},  // ".." anywhere, even inside a name
      {"a\\..\\b", ""},
      {std::string("blobs/ab\0/x", 11), ""},
  };
  for (const CleanRelCase& c : cases) {
    const Result<std::string> got = snapshot::cleanRel(c.input);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.input;
      EXPECT_TRUE(got.error().message().starts_with("invalid store path \"")) << got.error().message();
    } else {
      ASSERT_TRUE(got) << c.input << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.input;
    }
  }
}

TEST(SnapshotStorePath, TemporarySuffixIsHiddenHex) {
  const Result<std::string> a = snapshot::tmpSuffix();
  const Result<std::string> b = snapshot::tmpSuffix();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 6U + 12U);
  EXPECT_TRUE(a->starts_with(".part-"));
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef", 6), std::string::npos);
  EXPECT_NE(*a, *b);
}

class LocalStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = snapshot::NewLocalStore((dir_.path() / "root").string());
    ASSERT_TRUE(made) << made.error().message();
    store_ = std::move(*made);
  }
  fs::path root() const { return dir_.path() / "root"; }
  Result<std::int64_t> put(std::string_view path, std::string_view text) {
    StringReader reader(text);
    return store_->Put(path, reader);
  }
  std::string read(std::string_view path) {
    auto file = store_->Open(path);
    if (!file) return "<" + file.error().message() + ">";
    StringWriter out;
    if (!copyStream(out, **file)) return "<read failed>";
    return out.take();
  }

  testing::TempDir dir_{"korvel-store-"};
  std::unique_ptr<snapshot::Store> store_;
};

TEST_F(LocalStoreTest, NewLocalStoreNeedsAnAbsolutePathAndMakesItPrivate) {
  const auto relative = snapshot::NewLocalStore("relative/folder");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "local backup path must be absolute");
  struct stat info {};
  ASSERT_EQ(::stat(root().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700U);
  EXPECT_TRUE(snapshot::NewLocalStore(root().string()));  // an existing folder is fine
}

TEST_F(LocalStoreTest, PutReplacesWholeAndListsWithoutTemporaryNames) {
  ASSERT_EQ(put("d/b.txt", "second").value_or(-1), 6);
  ASSERT_EQ(put("d/a.txt", "first").value_or(-1), 5);
  ASSERT_EQ(put("d//a.txt", "replaced").value_or(-1), 8);  // the same file as d/a.txt
  testing::writeText(root() / "d" / "c.txt.part-0123456789ab", "left by a killed upload");
  fs::create_directories(root() / "d" / "sub");

  const auto listed = store_->List("d");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(storeNames(*listed), (std::vector<std::string>{"a.txt", "b.txt", "sub"}));
  EXPECT_FALSE((*listed)[0].Dir);
  EXPECT_EQ((*listed)[0].Size, 8);
  EXPECT_TRUE((*listed)[2].Dir);
  EXPECT_EQ(read("d/a.txt"), "replaced");
  struct stat info {};
  ASSERT_EQ(::stat((root() / "d" / "a.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
}

TEST_F(LocalStoreTest, FailedWriteLeavesNothingAndNoReplaceKeepsTheOldFile) {
  ASSERT_TRUE(put("f", "original"));
  const auto failing = store_->Write(
      "g",
      [](ByteWriter& out) -> Result<void> {
        TRY_VOID(out.write("half"));
        return internal("source broke");
      },
      snapshot::StorePublish::Replace);
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "source broke");
  EXPECT_FALSE(store_->Exists("g"));

  const auto again = store_->Write(
      "f", [](ByteWriter& out) { return out.write("other"); }, snapshot::StorePublish::NoReplace);
  ASSERT_FALSE(again);
  EXPECT_TRUE(snapshot::isStoreExists(again.error()));
  EXPECT_EQ(read("f"), "original");
  // Neither write left a temporary file behind.
  std::vector<std::string> all;
  for (const auto& entry : fs::directory_iterator(root())) all.push_back(entry.path().filename().string());
  EXPECT_EQ(all, std::vector<std::string>{"f"});
}

TEST_F(LocalStoreTest, MissingThingsAreEmptyAbsentOrAlreadyRemoved) {
  const auto listed = store_->List("no/such/folder");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_TRUE(store_->Remove("no/such/file"));
  EXPECT_FALSE(store_->Exists("../escape"));
  EXPECT_FALSE(store_->Exists("absent"));
  const auto opened = store_->Open("absent");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), ErrorKind::NotFound);
  EXPECT_FALSE(put("..", "x"));
}

TEST_F(LocalStoreTest, RenameAndRemoveAll) {
  ASSERT_TRUE(put("x/one", "1"));
  ASSERT_TRUE(put("x/two", "2"));
  ASSERT_TRUE(store_->Rename("x/one", "y/z/one"));
  EXPECT_EQ(read("y/z/one"), "1");
  ASSERT_TRUE(store_->Rename("x/two", "y/z/one"));  // replaces
  EXPECT_EQ(read("y/z/one"), "2");
  ASSERT_TRUE(store_->RemoveAll("y"));
  EXPECT_FALSE(store_->Exists("y/z/one"));
  EXPECT_FALSE(fs::exists(root() / "y"));
}

// Every name in a folder of the store's root, hidden temporary files included.
std::vector<std::string> storeAllNames(const fs::path& folder) {
  std::vector<std::string> all;
  if (!fs::exists(folder)) return all;
  for (const auto& entry : fs::directory_iterator(folder)) all.push_back(entry.path().filename().string());
  std::sort(all.begin(), all.end());
  return all;
}

// Whoever can write in the destination folder can plant links in it. The store acts as root, so
// a link below its root must fail the operation that meets it, never carry a write, read, listing
// or removal to the folder it points at.
TEST_F(LocalStoreTest, LinksBelowTheRootAreNeverFollowed) {
  const fs::path outside = dir_.path() / "outside";
  testing::writeText(outside / "victim", "keep");
  fs::create_directories(root() / "blobs");
  fs::create_symlink(outside, root() / "blobs" / "ab");
  fs::create_symlink(outside / "victim", root() / "file-link");
  ASSERT_TRUE(put("plain", "x"));

  struct LinkCase {
    std::string name;
    std::function<bool()> operation;  // true when the store reported success
  };
  const std::vector<LinkCase> cases = {
      {"write into a linked folder", [&] { return put("blobs/ab/new", "planted").has_value(); }},
      {"open through a linked folder", [&] { return store_->Open("blobs/ab/victim").has_value(); }},
      {"open a linked file", [&] { return store_->Open("file-link").has_value(); }},
      {"list a linked folder", [&] { return store_->List("blobs/ab").has_value(); }},
      {"exists through a linked folder", [&] { return store_->Exists("blobs/ab/victim"); }},
      {"remove through a linked folder", [&] { return store_->Remove("blobs/ab/victim").has_value(); }},
      {"remove all through a linked folder", [&] { return store_->RemoveAll("blobs/ab/victim").has_value(); }},
      {"rename into a linked folder", [&] { return store_->Rename("plain", "blobs/ab/moved").has_value(); }},
      {"batched write into a linked folder",
       [&] {
         const auto written = store_->Write(
             "blobs/ab/batched", [](ByteWriter& out) { return out.write("b"); }, snapshot::StorePublish::Batched);
         return written && store_->Flush();
       }},
  };
  for (const LinkCase& c : cases) {
    EXPECT_FALSE(c.operation()) << c.name;
    EXPECT_EQ(storeAllNames(outside), std::vector<std::string>{"victim"}) << c.name;
    EXPECT_EQ(testing::readText(outside / "victim"), "keep") << c.name;
  }
  // Removing the linked folder itself takes the link away and nothing behind it.
  ASSERT_TRUE(store_->RemoveAll("blobs/ab"));
  EXPECT_FALSE(fs::is_symlink(root() / "blobs" / "ab"));
  EXPECT_EQ(testing::readText(outside / "victim"), "keep");
}

TEST_F(LocalStoreTest, BatchedWritesTakeTheirNamesOnlyWhenFlushed) {
  ASSERT_TRUE(store_->BatchesWrites());
  ASSERT_TRUE(put("b/kept", "old"));
  const auto batched = [&](std::string_view path, std::string_view text) {
    return store_->Write(
        path, [text](ByteWriter& out) { return out.write(text); }, snapshot::StorePublish::Batched);
  };
  ASSERT_EQ(batched("b/new", "fresh").value_or(-1), 5);
  ASSERT_TRUE(batched("b/kept", "same name"));
  EXPECT_FALSE(store_->Exists("b/new")) << "named before it was flushed";
  EXPECT_EQ(storeNames(store_->List("b").value()), std::vector<std::string>{"kept"});
  ASSERT_TRUE(store_->Flush());
  EXPECT_EQ(read("b/new"), "fresh");
  EXPECT_EQ(read("b/kept"), "old") << "a name that exists is never replaced";
  EXPECT_EQ(storeAllNames(root() / "b"), (std::vector<std::string>{"kept", "new"}));

  // Writes never flushed are dropped when the store is closed.
  ASSERT_TRUE(batched("c/lost", "x"));
  ASSERT_TRUE(store_->Close());
  EXPECT_TRUE(storeAllNames(root() / "c").empty());
}

TEST_F(LocalStoreTest, ABatchThatCannotBeNamedFailsEveryLaterFlush) {
  ASSERT_TRUE(store_->Write(
      "d/a", [](ByteWriter& out) { return out.write("a"); }, snapshot::StorePublish::Batched));
  // The file of the batch disappears before it could take its name.
  for (const std::string& name : storeAllNames(root() / "d")) fs::remove(root() / "d" / name);
  const Result<void> flushed = store_->Flush();
  ASSERT_FALSE(flushed);
  EXPECT_FALSE(store_->Exists("d/a"));
  EXPECT_FALSE(store_->Write(
      "d/b", [](ByteWriter& out) { return out.write("b"); }, snapshot::StorePublish::Batched));
  const Result<void> again = store_->Flush();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), flushed.error().message());
  EXPECT_TRUE(storeAllNames(root() / "d").empty());
}

}  // namespace
}  // namespace korvel::system
