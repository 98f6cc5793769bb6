// Files that change while a capture reads them: appended to, cut short (copytruncate rotation) or
// rewritten in place, small ones read into memory and large ones read in passes. Whatever the
// capture read is what the snapshot holds, under the size it read, and the snapshot says the file
// changed; the next capture reads the file again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "config/paths.h"
#include "database/backup_store.h"
#include "snapshot/engine.h"
#include "snapshot/files.h"
#include "support/panel_db.h"
#include "support/temp_dir.h"
#include "support/text_files.h"
#include "system/host_form.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Keeps one database and one open repository for the whole test and narrows the server capture to
// the folder walked(). Development mode, the data directory, the folder list and the read hook are
// shared by the process, so TearDown has to reset each of them.
class SnapChangingFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    system::setDevModeForTesting(false);
    dir_ = testing::TempDir("korvel-snap-changing-");
    fs::create_directories(dir_.path() / "data");
    config::setDataDir((dir_.path() / "data").string());
    auto opened = database::DB::New((dir_.path() / "data" / "tervane.db").string());
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = std::move(*opened);
    // A fatal failure inside a helper only leaves the helper; this wrapper makes SetUp stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(testing::addLocalDestination(*db_, "dest-1", (dir_.path() / "repo").string()));
    // The call returns a reference to the shared list, so a copy is needed before the next line
    // replaces it.
    savedDirs_ = snapshot::serverSnapshotDirs();
    snapshot::serverSnapshotDirs() = {walked().string()};
    fs::create_directories(walked());
    snapshot::SnapDest dest;
    auto repo = snapshot::openRepo(*db_, "dest-1", dest);
    ASSERT_TRUE(repo) << repo.error().message();
    repo_ = std::move(*repo);
  }
  void TearDown() override {
    // The hook goes first: it refers to local variables of the test body, which are gone if an
    // assertion returned early.
    snapshot::setSnapshotReadHookForTesting({});
    // SetUp may have stopped before the repository was opened. It is closed while the database
    // still exists.
    if (repo_) snapshot::closeRepo(*repo_);
    repo_.reset();
    snapshot::serverSnapshotDirs() = savedDirs_;
    system::setDevModeForTesting(true);
    db_.reset();
    config::setDataDir("./data");
  }

  fs::path walked() const { return dir_.path() / "etc" / "letsencrypt"; }

  testing::TempDir dir_;
  std::unique_ptr<database::DB> db_;
  std::unique_ptr<snapshot::Repo> repo_;
  std::vector<std::string> savedDirs_;
};

// The temporary stream closes at the end of the statement, so the bytes are in the file when this
// returns.
void snapChangingWrite(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::trunc | std::ios::binary) << content;
}

// Content that does not repeat within a blob, so a wrong length or offset shows.
std::string snapChangingContent(std::size_t size, char salt) {
  std::string out;
  out.reserve(size + 16);
  // Joins counted numbers and the salt: size 5 with salt b builds 0b1b2b and is then cut to 0b1b2.
  // The last piece may overshoot the size, which the 16 spare bytes allow for.
  for (std::size_t i = 0; out.size() < size; ++i) out += std::to_string(i) + salt;
  out.resize(size);
  return out;
}

// Returns a pointer into the manifest, good only as long as m lives and its node list is not
// changed; null when the path is absent.
const snapshot::Node* snapChangingNode(const snapshot::Manifest& m, const std::string& path) {
  const auto it = std::ranges::find(m.Nodes, path, &snapshot::Node::Path);
  return it == m.Nodes.end() ? nullptr : &*it;
}

// The content a restore puts back for the node (read and checked against its id and size).
std::string snapChangingRestored(snapshot::Repo& repo, const snapshot::Node& node) {
  // A blob that cannot be read fails the test here, and the marker returned instead matches no
  // content the callers compare with.
  auto content = snapshot::readSnapshotBlob(repo, node.Blob, node.Size);
  EXPECT_TRUE(content) << content.error().message();
  return content ? *content : "<unreadable>";
}

TEST_F(SnapChangingFilesTest, WhatWasReadIsStoredUnderTheSizeRead) {
  constexpr std::size_t kSmall = 4000;
  // Lies 300000 bytes above the limit for reading into memory, so these files take the route with
  // several passes.
  constexpr std::size_t kLarge = static_cast<std::size_t>(snapshot::kSnapCaptureInMemory) + 300000;
  using Stage = snapshot::SnapshotReadStage;
  using Change = std::function<void(const fs::path&)>;
  const Change append = [](const fs::path& p) {
    std::ofstream(p, std::ios::app | std::ios::binary) << snapChangingContent(70000, 'a');
  };
  // Truncates the same file rather than replacing it, then writes 8 bytes, so a reader that
  // already has it open meets the shorter content.
  const Change cutShort = [](const fs::path& p) {
    fs::resize_file(p, 0);
    std::ofstream(p, std::ios::app | std::ios::binary) << "rotated\n";
  };
  const Change rewrite = [](const fs::path& p) {
    const std::string now = testing::readText(p);
    // Opening for both reading and writing does not truncate: the new bytes go over the old ones
    // from the start and the length stays the same, so the size cannot give the change away.
    std::fstream(p, std::ios::in | std::ios::out | std::ios::binary) << snapChangingContent(now.size(), 'r');
  };
  struct SnapChangingCase {
    std::string name;
    std::size_t size;
    Stage stage;
    Change change;
  };
  // BetweenPasses is paired with the large size only, as small files are read into memory and have
  // no passes.
  const std::vector<SnapChangingCase> cases = {
      {"small-grows", kSmall, Stage::BeforeRead, append},
      {"small-cut-short", kSmall, Stage::BeforeRead, cutShort},
      {"small-rewritten", kSmall, Stage::BeforeRead, rewrite},
      {"large-grows", kLarge, Stage::BeforeRead, append},
      {"large-grows-between-passes", kLarge, Stage::BetweenPasses, append},
      {"large-cut-short", kLarge, Stage::BeforeRead, cutShort},
      {"large-rewritten-between-passes", kLarge, Stage::BetweenPasses, rewrite},
  };
  // Old modification times: a change shows in them whatever the clock's granularity.
  const struct timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
  std::mutex statesMu;                                                // the workers call the hook at once
  std::map<std::string, std::pair<std::string, std::string>> states;  // node path: before, after
  for (const SnapChangingCase& c : cases) {
    const fs::path file = walked() / (c.name + ".log");
    const std::string before = snapChangingContent(c.size, 'b');
    snapChangingWrite(file, before);
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
    states[file.string()] = {before, ""};
  }
  // Changes a file at the moment the capture reports for it and records the resulting content as
  // the state after.
  snapshot::setSnapshotReadHookForTesting([&](std::string_view path, Stage stage) {
    // The capture also reads files outside this table, such as the database copy; those find no
    // case and are left alone.
    const auto c = std::ranges::find_if(
        cases, [&](const SnapChangingCase& one) { return (walked() / (one.name + ".log")).string() == path; });
    if (c == cases.end() || c->stage != stage) return;
    c->change(fs::path(path));
    std::string after = testing::readText(fs::path(path));
    // Only the shared map needs the lock; the change and the reading back concern this worker's
    // own file.
    const std::lock_guard lock(statesMu);
    states[std::string(path)].second = std::move(after);
  });
  auto first = snapshot::createServerSnapshot(*db_, *repo_, "dest-1");
  // Removed before any assertion can return, and so that the second capture reads undisturbed
  // files.
  snapshot::setSnapshotReadHookForTesting({});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Status, "partial");

  for (const SnapChangingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (walked() / (c.name + ".log")).string();
    const auto& [before, after] = states[path];
    // An empty second state means the hook never ran at the wanted stage, and the case would then
    // prove nothing.
    ASSERT_NE(after, "") << "the file was not changed under the capture";
    const snapshot::Node* node = snapChangingNode(*first, path);
    ASSERT_TRUE(node) << "the file is missing from the snapshot";
    const std::string restored = snapChangingRestored(*repo_, *node);
    // The recorded size must match the stored bytes, not the length the file had before or got
    // afterwards.
    EXPECT_EQ(node->Size, static_cast<std::int64_t>(restored.size()));
    // Either state is acceptable, a mixture of both is not. Comparing inside EXPECT_TRUE keeps
    // megabytes of content out of a failure report.
    EXPECT_TRUE(restored == before || restored == after)
        << "restored " << restored.size() << " bytes, neither the " << before.size() << " before nor the "
        << after.size() << " after";
    const auto problem = std::ranges::find_if(first->Problems, [&](const std::string& line) {
      return line.starts_with(path + ": ") && line.find("changed while it was read") != std::string::npos;
    });
    EXPECT_NE(problem, first->Problems.end()) << "no problem line names the change";
  }
  EXPECT_EQ(first->Stats.Files, static_cast<std::int64_t>(first->Nodes.size()) - 1);  // all but the folder

  // Settled now: the next capture reads every one of them again and holds what the file holds.
  auto second = snapshot::createServerSnapshot(*db_, *repo_, "dest-1");
  ASSERT_TRUE(second) << second.error().message();
  // No file changes during this capture, so nothing may be reported any more.
  EXPECT_EQ(second->Status, "complete");
  for (const SnapChangingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (walked() / (c.name + ".log")).string();
    const snapshot::Node* node = snapChangingNode(*second, path);
    ASSERT_TRUE(node);
    // Compared with the changed state alone: content taken over from the first capture would fail
    // wherever that one had stored the old bytes.
    EXPECT_EQ(snapChangingRestored(*repo_, *node), states[path].second);
  }
}

}  // namespace
}  // namespace korvel
