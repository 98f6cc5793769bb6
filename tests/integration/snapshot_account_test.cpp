// Account snapshots in the Linux form: the home is walked as a real account user without
// following links (a link to /etc/shadow stays a link, a FIFO is passed over), dumps come from a
// real MariaDB server, and a second snapshot takes unchanged files from its parent.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "backup/stream.h"
#include "config/paths.h"
#include "snapshot/engine.h"
#include "support/host_account.h"
#include "support/panel_db.h"
#include "support/text_files.h"

namespace korvel::handlers {
namespace {

namespace fs = std::filesystem;

class SnapAccountTest : public testing::HostAccountTest {
 protected:
  SnapAccountTest() : HostAccountTest({.namePrefix = "korvelsn"}) {}

  void SetUp() override {
    HostAccountTest::SetUp();
    if (!ready()) return;
    auto added = addSystemUser();
    ASSERT_TRUE(added) << added.error().message();
    testing::addAccount(*db_, name_, "active");
    addLocalDestination("dest-acct");
  }
};

const snapshot::Node* snapAccountNode(const snapshot::Manifest& m, const std::string& path) {
  for (const snapshot::Node& n : m.Nodes) {
    if (n.Path == path) return &n;
  }
  return nullptr;
}

TEST_F(SnapAccountTest, HomeAndDumpsThenReuse) {
  userFile(home() / "site" / "index.php", "<?php echo 'shop';");
  userFile(home() / "site" / "notes.txt", "notes");
  fs::create_symlink("/etc/shadow", home() / "site" / "shadow");
  ASSERT_EQ(::lchown((home() / "site" / "shadow").c_str(), uid(), gid()), 0);
  ASSERT_EQ(::mkfifo((home() / "site" / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::chown((home() / "site" / "pipe").c_str(), uid(), gid()), 0);
  // Root's alone: the user cannot read it, so it is a problem and stays out.
  testing::writeText(home() / "site" / "root.txt", "root only");
  ASSERT_EQ(::chmod((home() / "site" / "root.txt").c_str(), 0600), 0);
  // A name that is not UTF-8 has no place in the manifest's text: named as a problem, never kept
  // under another name.
  userFile(home() / "site" / "caf\xe9.txt", "latin-1 name");
  userFile(home() / "site" / "m\xfcll" / "inside.txt", "below a latin-1 folder name");
  fs::create_symlink("caf\xe9.txt", home() / "site" / "latin");
  ASSERT_EQ(::lchown((home() / "site" / "latin").c_str(), uid(), gid()), 0);
  const std::string database = name_ + "_shop";
  ASSERT_TRUE(mariadb_->rootSQL("CREATE DATABASE " + database + "; CREATE TABLE " + database +
                                ".items (id INT PRIMARY KEY, name TEXT); INSERT INTO " + database +
                                ".items VALUES (1, 'marker-7d1f');"));

  snapshot::SnapDest dest;
  auto repo = snapshot::openRepo(*db_, "dest-acct", dest);
  ASSERT_TRUE(repo) << repo.error().message();
  auto first = snapshot::createAccountSnapshot(*db_, **repo, "dest-acct", name_);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Status, "partial");
  EXPECT_THAT(first->Problems,
              ::testing::UnorderedElementsAre(::testing::HasSubstr("site/root.txt"),
                                              ::testing::HasSubstr("caf\xEF\xBF\xBD.txt: the name is not valid UTF-8"),
                                              ::testing::HasSubstr("m\xEF\xBF\xBDll: the name is not valid UTF-8"),
                                              "site/latin: the link's target is not valid UTF-8, so it was not kept"));
  // Every node of the saved manifest names what is on disk.
  auto saved = (*repo)->LoadManifest("account", name_, first->ID);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->Nodes.size(), first->Nodes.size());
  for (const snapshot::Node& node : saved->Nodes) {
    struct stat info {};
    EXPECT_EQ(::lstat((home() / node.Path).c_str(), &info), 0) << node.Path;
  }
  const snapshot::Node* link = snapAccountNode(*first, "site/shadow");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->Type, "l");
  EXPECT_TRUE(link->Blob.empty());
  EXPECT_FALSE(snapAccountNode(*first, "site/pipe"));
  EXPECT_FALSE(snapAccountNode(*first, "site/root.txt"));
  ASSERT_TRUE(snapAccountNode(*first, "site/index.php"));
  ASSERT_EQ(first->Databases.size(), 1U);
  EXPECT_EQ(first->Databases[0].Name, database);
  auto dump = (*repo)->OpenBlob(first->Databases[0].Blob);
  ASSERT_TRUE(dump);
  StringWriter sql;
  ASSERT_TRUE(copyStream(sql, **dump));
  EXPECT_NE(sql.text().find("marker-7d1f"), std::string::npos);

  // Unchanged: the files come from the parent and the dump deduplicates.
  userFile(home() / "site" / "notes.txt", "NOTES");  // same size, rewritten
  auto second = snapshot::createAccountSnapshot(*db_, **repo, "dest-acct", name_);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->Parent, first->ID);
  EXPECT_NE(second->ID, first->ID);
  // Every file but the rewritten one (the skeleton files useradd copied in count too).
  EXPECT_EQ(second->Stats.ReusedFiles, first->Stats.Files - 1);
  EXPECT_EQ(second->Stats.Files, first->Stats.Files);
  EXPECT_EQ(second->Databases[0].Blob, first->Databases[0].Blob);
  EXPECT_NE(snapAccountNode(*second, "site/notes.txt")->Blob, snapAccountNode(*first, "site/notes.txt")->Blob);

  // A damaged local cache (text that is no cache line, a line cut short) is no reason to keep a
  // stale blob: the file rewritten at the same size is read again.
  const fs::path caches = fs::path(config::dataDir()) / "snapshot-cache";
  std::size_t damaged = 0;
  for (const auto& entry : fs::directory_iterator(caches)) {
    if (entry.path().filename().string().ends_with("-account-" + name_)) {
      testing::writeText(entry.path(), "not a cache line\n12 34\n1 2 3 4 " + std::string(64, 'a'));
      ++damaged;
    }
  }
  ASSERT_EQ(damaged, 1U);
  userFile(home() / "site" / "notes.txt", "nOtEs");
  auto third = snapshot::createAccountSnapshot(*db_, **repo, "dest-acct", name_);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(third->Stats.Files, first->Stats.Files);
  auto notes = (*repo)->OpenBlob(snapAccountNode(*third, "site/notes.txt")->Blob);
  ASSERT_TRUE(notes);
  StringWriter text;
  ASSERT_TRUE(copyStream(text, **notes));
  EXPECT_EQ(text.text(), "nOtEs");
  snapshot::closeRepo(**repo);
}

}  // namespace
}  // namespace korvel::handlers
