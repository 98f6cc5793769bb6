// A panel killed at any moment (kill -9) keeps every transaction it committed and leaves a
// database that opens cleanly.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "database/db.h"
#include "database/uuid.h"
#include "support/temp_dir.h"

namespace korvel::database {
namespace {

namespace fs = std::filesystem;

// Writes rows in a burst until killed, reporting each committed id on `out`, one per line.
[[noreturn]] void writeUntilKilled(const std::string& path, int out) {
  auto report = [out](const std::string& text) {
    std::string line = text + "\n";
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(out, data, left);
      if (n <= 0) ::_exit(3);
      data += n;
      left -= static_cast<std::size_t>(n);
    }
  };
  auto db = DB::New(path);
  if (!db) {
    report("ERR " + db.error().message());
    ::_exit(2);
  }
  const Blob payload{std::vector<std::uint8_t>(8192, 0x5a)};
  for (int batch = 0;; ++batch) {
    std::vector<std::string> ids;
    auto committed = (*db)->transaction([&](SQLite::Database& tx) -> Result<void> {
      for (int i = 0; i < 1 + (batch % 4); ++i) {
        ids.push_back(newUUID());
        TRY(exec(tx, "INSERT INTO burst (id, payload, written_at) VALUES (?, ?, ?)", ids.back(), payload, now()));
      }
      return {};
    });
    if (!committed) {
      report("ERR " + committed.error().message());
      ::_exit(2);
    }
    for (const std::string& id : ids) report(id);
  }
}

TEST(DatabaseCrash, RowsCommittedBeforeSIGKILLSurvive) {
  const testing::TempDir temp("korvel-crash-");
  const fs::path& dir = temp.path();
  const std::string path = (dir / "panel.db").string();
  {
    auto db = DB::New(path);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE((*db)->exec("CREATE TABLE burst (id TEXT PRIMARY KEY, payload BLOB, written_at DATETIME)"));
  }

  std::set<std::string> reported;
  // Several rounds: each one starts from the state the previous kill left behind.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      writeUntilKilled(path, fds[1]);
    }
    ::close(fds[1]);
    FILE* in = ::fdopen(fds[0], "r");
    ASSERT_NE(in, nullptr);

    // Kill it in the middle of its burst, after a different number of commits each round.
    const std::size_t killAfter = 150 + (static_cast<std::size_t>(round) * 97);
    std::size_t seen = 0;
    bool killed = false;
    char* line = nullptr;
    std::size_t capacity = 0;
    ssize_t length = 0;
    while ((length = ::getline(&line, &capacity, in)) > 0) {
      std::string text(line, static_cast<std::size_t>(length));
      if (text.back() == '\n') text.pop_back();
      ASSERT_FALSE(text.starts_with("ERR ")) << text;
      // A line cut short by the kill was not fully reported: its row may or may not exist.
      if (text.size() == 36) reported.insert(text);
      if (++seen == killAfter && !killed) {
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        killed = true;
      }
    }
    std::free(line);
    std::fclose(in);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(killed) << "the writer stopped before it was killed";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }

  auto db = DB::New(path);
  ASSERT_TRUE(db) << db.error().message();
  auto integrity = (*db)->query("PRAGMA integrity_check");
  ASSERT_TRUE(integrity) << integrity.error().message();
  ASSERT_EQ(integrity->size(), 1u);
  EXPECT_EQ(integrity->front().text(0), "ok");

  auto rows = (*db)->query("SELECT id FROM burst");
  ASSERT_TRUE(rows) << rows.error().message();
  std::set<std::string> stored;
  for (const Row& r : *rows) stored.insert(r.text(0));
  std::size_t missing = 0;
  for (const std::string& id : reported) missing += stored.count(id) == 0 ? 1 : 0;
  EXPECT_EQ(missing, 0u) << "of " << reported.size() << " committed rows";
  EXPECT_GE(stored.size(), reported.size());

  // The database takes new writes after the crashes.
  EXPECT_TRUE((*db)->exec("INSERT INTO burst (id) VALUES (?)", newUUID()));
  db->reset();
}

}  // namespace
}  // namespace korvel::database
