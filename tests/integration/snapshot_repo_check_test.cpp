// A snapshot repository as an outsider reads it (an independent Python reader), and as a process
// killed with SIGKILL in the middle of writing snapshots or collecting garbage leaves it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "snapshot/repo.h"
#include "support/snapshot_check.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kCheckServer = "web1-c0ffee";

std::array<unsigned char, 32> checkTestKey() {
  std::array<unsigned char, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(0xa5 ^ (i * 29));
  return key;
}

// Deterministic content: compressible text with a noisy part, of the given size.
std::string checkContent(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string text;
  text.reserve(size);
  while (text.size() < size) {
    if (random() % 3 == 0) {
      text += fmt::format("INSERT INTO wp_posts VALUES ({}, 'post {}');\n", random() % 100000, seed);
    } else {
      text.push_back(static_cast<char>(random()));
    }
  }
  text.resize(size);
  return text;
}

Result<std::unique_ptr<snapshot::Repo>> checkOpen(const fs::path& dir, bool create) {
  std::shared_ptr<snapshot::Store> store = TRY(snapshot::NewLocalStore(dir.string()));
  return snapshot::OpenRepo(store, checkTestKey(), kCheckServer, "web1.example.com", create);
}

// Stores content as a blob and returns its node.
Result<snapshot::Node> checkStoreFile(snapshot::Repo& repo, std::string path, const std::string& content) {
  StringReader forId(content);
  const auto [id, size] = TRY(repo.BlobID(forId));
  StringReader body(content);
  TRY(repo.PutBlobKnownID(id, body));
  return snapshot::Node{std::move(path), "f", 0644, size, 1700000000, id, ""};
}

Result<void> checkReadAll(snapshot::Repo& repo, const snapshot::Manifest& m) {
  for (const snapshot::Node& node : m.Nodes) {
    if (node.Blob.empty()) continue;
    auto reader = TRY(repo.OpenBlob(node.Blob, node.Size));
    StringWriter sink;
    TRY(copyStream(sink, *reader));
  }
  return {};
}

TEST(SnapshotIndependentReader, ReadsEveryBlobAndManifestThePanelWrote) {
  const testing::TempDir dir("korvel-repocheck-");
  auto repo = checkOpen(dir.path(), true);
  ASSERT_TRUE(repo) << repo.error().message();
  snapshot::Manifest m;
  m.Kind = "account";
  m.Username = "alice";
  m.Server = std::string(kCheckServer);
  m.ID = "20261201T030000Z";
  m.Status = "complete";
  const std::vector<std::size_t> sizes = {0, 1, 4096, (std::size_t{1} << 20) - 7, std::size_t{5} << 20};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    auto node = checkStoreFile(**repo, fmt::format("public_html/f{}", i), checkContent(sizes[i], i));
    ASSERT_TRUE(node) << node.error().message();
    m.Nodes.push_back(*node);
  }
  auto dump = checkStoreFile(**repo, "dump", checkContent(300000, 99));
  ASSERT_TRUE(dump);
  m.Databases.push_back({"alice_wp", dump->Blob, dump->Size});
  ASSERT_TRUE((*repo)->SaveManifest(m));

  const fs::path root = dir.path() / "korvel-snapshots" / kCheckServer;
  const auto checked = testing::checkSnapshotRepository(root, checkTestKey());
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(*checked, "ok 6 blobs 1 manifests");

  // The reader is not a rubber stamp: one sealed file under another blob's name is caught.
  const std::string a = m.Nodes[1].Blob;
  const std::string b = m.Nodes[2].Blob;
  fs::copy_file(root / "blobs" / a.substr(0, 2) / a, root / "blobs" / b.substr(0, 2) / b,
                fs::copy_options::overwrite_existing);
  const auto caught = testing::checkSnapshotRepository(root, checkTestKey());
  ASSERT_FALSE(caught);
  EXPECT_NE(caught.error().message().find("fault: blob " + b.substr(0, 2) + "/" + b), std::string::npos)
      << caught.error().message();
}

// Child side: reports a line on fd for each step that returned, until killed.
void checkReport(int fd, const std::string& text) {
  const std::string line = text + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
}

// Writes snapshots one after the other; each reported id has returned from SaveManifest.
[[noreturn]] void checkWriteUntilKilled(const fs::path& dir, int round, int fd) {
  auto repo = checkOpen(dir, false);
  if (!repo) ::_exit(2);
  const std::string shared = checkContent(200000, 7);  // in every snapshot: stored once
  for (int i = 0;; ++i) {
    snapshot::Manifest m;
    m.Kind = "account";
    m.Username = "alice";
    m.Server = std::string(kCheckServer);
    m.ID = snapshot::NewSnapshotID(
        snapshot::SnapshotClock::time_point(std::chrono::seconds(1800000000 + round * 100000 + i)));
    m.Status = "complete";
    for (int j = 0; j < 6; ++j) {
      const std::size_t size = j == 5 && i % 3 == 0 ? std::size_t{3} << 20 : (i * 7919U + j * 104729U) % 200000U;
      const std::string content = j == 0 ? shared : checkContent(size, (round * 1000ULL + i) * 10 + j);
      auto node = checkStoreFile(**repo, fmt::format("f{}", j), content);
      if (!node) {
        checkReport(fd, "ERR " + node.error().message());
        ::_exit(2);
      }
      m.Nodes.push_back(*node);
    }
    if (auto saved = (*repo)->SaveManifest(m); !saved) {
      checkReport(fd, "ERR " + saved.error().message());
      ::_exit(2);
    }
    checkReport(fd, m.ID);
  }
}

// Makes unreferenced blobs and collects them, over and over.
[[noreturn]] void checkCollectUntilKilled(const fs::path& dir, int round, int fd) {
  auto repo = checkOpen(dir, false);
  if (!repo) ::_exit(2);
  for (int i = 0;; ++i) {
    for (int j = 0; j < 40; ++j) {
      if (!checkStoreFile(**repo, "garbage",
                          checkContent(2000 + j * 500, 5000000ULL + round * 10000ULL + i * 100 + j))) {
        ::_exit(2);
      }
    }
    snapshot::GCResult result;
    if (auto collected = (*repo)->GC(0s, result); !collected) {
      checkReport(fd, "ERR " + collected.error().message());
      ::_exit(2);
    }
    checkReport(fd, fmt::format("gc {}", result.BlobsRemoved));
  }
}

// Runs the child until it has reported `after` lines, kills it, and returns what it reported.
std::vector<std::string> checkRunAndKill(const std::function<void(int)>& child, std::size_t after) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    child(fds[1]);
  }
  ::close(fds[1]);
  FILE* in = ::fdopen(fds[0], "r");
  std::vector<std::string> lines;
  char* line = nullptr;
  std::size_t capacity = 0;
  ssize_t length = 0;
  bool killed = false;
  while ((length = ::getline(&line, &capacity, in)) > 0) {
    std::string text(line, static_cast<std::size_t>(length));
    if (text.back() != '\n') continue;  // cut short by the kill: not fully reported
    text.pop_back();
    lines.push_back(text);
    if (lines.size() == after && !killed) {
      // Not at once: let the next step get under way, so the kill lands inside it.
      std::this_thread::sleep_for(std::chrono::milliseconds(3 * (after % 7)));
      ::kill(pid, SIGKILL);
      killed = true;
    }
  }
  std::free(line);
  std::fclose(in);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(killed) << "the child stopped before it was killed";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  return lines;
}

TEST(SnapshotCrash, KilledWritesAndCollectionsLoseNothingReferenced) {
  const testing::TempDir dir("korvel-repocheck-");
  ASSERT_TRUE(checkOpen(dir.path(), true));
  std::vector<std::string> saved;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool collecting = round % 2 == 1;
    const std::vector<std::string> lines = checkRunAndKill(
        [&](int fd) {
          if (collecting) checkCollectUntilKilled(dir.path(), round, fd);
          checkWriteUntilKilled(dir.path(), round, fd);
        },
        collecting ? 2 + round : 3 + round);
    for (const std::string& line : lines) {
      ASSERT_FALSE(line.starts_with("ERR ")) << line;
      if (!collecting) saved.push_back(line);
    }
  }

  auto repo = checkOpen(dir.path(), false);
  ASSERT_TRUE(repo) << repo.error().message();
  const auto listed = (*repo)->ListSnapshots("account", "alice");
  ASSERT_TRUE(listed);
  // Every reported snapshot is there; one whose save the kill interrupted may be there too.
  EXPECT_GE(listed->size(), saved.size());
  for (const std::string& id : saved) {
    EXPECT_TRUE(std::binary_search(listed->begin(), listed->end(), id)) << id;
  }
  for (const std::string& id : *listed) {
    const auto m = (*repo)->LoadManifest("account", "alice", id);
    ASSERT_TRUE(m) << m.error().message();
    const auto read = checkReadAll(**repo, *m);
    EXPECT_TRUE(read) << id << ": " << read.error().message();
  }
  snapshot::GCResult result;
  ASSERT_TRUE((*repo)->GC(24h, result));
  EXPECT_EQ(result.Missing, 0);
  const auto checked = testing::checkSnapshotRepository(dir.path() / "korvel-snapshots" / kCheckServer, checkTestKey());
  EXPECT_TRUE(checked) << checked.error().message();
}

}  // namespace
}  // namespace korvel::system
