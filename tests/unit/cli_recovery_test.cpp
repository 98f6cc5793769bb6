// The parts of disaster recovery that need no repository: the --at time, the key file and the
// way recovered files take the place of the old ones.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_backup.h"
#include "cli/cli_dr.h"
#include "common/stream.h"
#include "snapshot/disaster_recovery.h"
#include "snapshot/manifest.h"
#include "snapshot/repo.h"
#include "support/panel.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened gives an empty string, so a missing file shows up as a mismatch with
// the expected text.
std::string recoveryText(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Changes the zone of the whole process while the object lives, so the local-day results don't
// depend on the machine. Both ends call tzset after touching TZ, because the local time functions
// work from the state it sets up.
class RecoveryTimeZone {
 public:
  explicit RecoveryTimeZone(const char* zone) {
    // The old value is copied into a string first: the pointer from getenv can stop being valid
    // once setenv changes the variable.
    if (const char* old = std::getenv("TZ"); old != nullptr) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  RecoveryTimeZone(const RecoveryTimeZone&) = delete;
  RecoveryTimeZone& operator=(const RecoveryTimeZone&) = delete;
  ~RecoveryTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty means TZ was not set at all, so the destructor removes it; a TZ that existed but was
  // empty is put back as empty.
  std::optional<std::string> old_;
};

TEST(CliRecoveryTest, AtIsTheLastSecondOfALocalDayOrAnRfc3339Instant) {
  const RecoveryTimeZone zone("America/New_York");
  struct Case {
    std::string text;
    std::optional<std::string> utc;
  };
  // In December New York is five hours behind UTC, so 23:59:59 on the 12th is 04:59:59Z on the
  // 13th. An instant with its own offset ignores the local zone: 15:04:05 at +05:30 is 09:34:05Z.
  // Without an offset a time of day is refused.
  const Case cases[] = {
      {"2026-12-12", "2026-12-13T04:59:59Z"},
      // The day the clocks go forward has 23 hours: midnight plus 86,399 seconds is 00:59:59 of the next day.
      {"2026-03-08", "2026-03-09T04:59:59Z"},
      {"2026-12-12T15:04:05+05:30", "2026-12-12T09:34:05Z"},
      {"2026-12-12T15:04:05Z", "2026-12-12T15:04:05Z"},
      {"2026-02-30", std::nullopt},
      {"2026-12-1", std::nullopt},
      {"2026-12-12T15:04:05", std::nullopt},
      {"", std::nullopt},
      {"12/12/2026", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto time = cli::parseRecoveryTime(c.text);
    ASSERT_EQ(time.has_value(), c.utc.has_value()) << c.text;
    if (time) {
      EXPECT_EQ(snapshot::snapshotRfc3339(*time), *c.utc) << c.text;
    }
  }
}

TEST(CliRecoveryTest, TheKeyFileHoldsTheRecoveryTextOrTheRawKey) {
  std::array<unsigned char, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 37 + 250);
  const std::string text = snapshot::FormatRecoveryKey(key);
  // The length is passed because the key contains a zero byte: index 14 gives 14 * 37 + 250 = 768,
  // which is 0 in a byte. A plain C string would end there.
  const std::string raw(reinterpret_cast<const char*>(key.data()), key.size());
  struct Case {
    std::string content;
    bool ok;
  };
  std::string flipped = text;
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  // The text form may carry one line ending, LF or CRLF. The raw form may not: with a newline it
  // has 33 bytes instead of 32.
  const Case cases[] = {
      {text, true},
      {text + "\n", true},
      {text + "\r\n", true},
      {raw, true},
      {text + "\n\n", false},
      {text.substr(0, text.size() - 1), false},
      {"korvel-key-v2:" + text.substr(14), false},
      {text.substr(0, 20) + "+" + text.substr(21), false},
      {raw + "\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto parsed = snapshot::ParseRecoveryKey(c.content);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.content;
    if (parsed) {
      EXPECT_EQ(*parsed, key);
    }
  }
  // A last character whose unused bits are set is another spelling; only the one the panel prints is taken.
  if (flipped != text) {
    // A refusal and a different key are both fine; what must not happen is that the changed text
    // yields the same key.
    auto parsed = snapshot::ParseRecoveryKey(flipped);
    EXPECT_TRUE(!parsed || *parsed != key);
  }

  const testing::TempDir temp("korvel-drkey-");
  const fs::path& dir = temp.path();
  std::ofstream(dir / "recovery.key") << text << "\n";
  // The link leads to a good key file, so the refusal below is for the link itself and not for the
  // content.
  fs::create_symlink(dir / "recovery.key", dir / "link.key");
  auto read = snapshot::ReadRecoveryKeyFile((dir / "recovery.key").string());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, key);
  EXPECT_FALSE(snapshot::ReadRecoveryKeyFile((dir / "link.key").string()));
  EXPECT_FALSE(snapshot::ReadRecoveryKeyFile(dir.string()));
}

// SQLite would take a -wal or -shm file beside the new database as belonging to it, so both must
// lose their old names. They get the same suffix as the old database, which keeps the three
// together.
TEST(CliRecoveryTest, TheDatabaseTakesItsPlaceWithItsLogsMovedAside) {
  const testing::TempDir temp("korvel-drplace-");
  const fs::path& dir = temp.path();
  const std::string db = (dir / "tervane.db").string();
  std::ofstream(db) << "old database";
  std::ofstream(db + "-wal") << "stale log";
  std::ofstream(db + "-shm") << "stale index";
  const std::string suffix = snapshot::preDRSuffix(std::chrono::system_clock::from_time_t(1'797'000'000));
  EXPECT_EQ(suffix, ".pre-dr-20261211T144000Z");

  StringReader content("restored database");
  auto placed = snapshot::placeRecoveredDatabase(db, content, suffix);
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_EQ(recoveryText(db), "restored database");
  EXPECT_EQ(recoveryText(db + suffix), "old database");
  EXPECT_EQ(recoveryText(db + "-wal" + suffix), "stale log");
  EXPECT_EQ(recoveryText(db + "-shm" + suffix), "stale index");
  EXPECT_FALSE(fs::exists(db + "-wal"));
  EXPECT_FALSE(fs::exists(db + "-shm"));
  struct stat info {};
  ASSERT_EQ(::stat(db.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);

  // A link where a file belongs is refused and nothing behind it is touched.
  std::ofstream(dir / "target") << "keep";
  fs::create_symlink(dir / "target", dir / "secret.key");
  StringReader other("new");
  EXPECT_FALSE(snapshot::placeRecoveredFile((dir / "secret.key").string(), other, 0600, suffix));
  EXPECT_EQ(recoveryText(dir / "target"), "keep");
  EXPECT_TRUE(fs::is_symlink(dir / "secret.key"));

  // A new file where none was keeps no copy; nothing temporary is left behind.
  StringReader fresh("fresh");
  ASSERT_TRUE(snapshot::placeRecoveredFile((dir / "new.cnf").string(), fresh, 0644, suffix));
  EXPECT_EQ(recoveryText(dir / "new.cnf"), "fresh");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  for (const std::string& name : names) EXPECT_FALSE(name.starts_with(".korvel-dr-")) << name;
  // Seven entries: the new database, the old one and its two logs under the suffix, target,
  // secret.key and new.cnf. A saved copy of new.cnf would make it eight.
  EXPECT_EQ(names.size(), 7U);
}

TEST(CliRecoveryTest, BackupListsAreTrimmedAndEmptyItemsDropped) {
  struct Case {
    std::string text;
    std::vector<std::string> items;
  };
  // Trimming works on the ends of an item, tabs included, so the blank inside "a b" survives.
  const Case cases[] = {
      {" public_html/a ,, public_html/b\t", {"public_html/a", "public_html/b"}},
      {"", {}},
      {" , ,", {}},
      {"shop_db", {"shop_db"}},
      {"a b,c", {"a b", "c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(cli::splitBackupList(c.text), c.items) << c.text;
}

}  // namespace
}  // namespace korvel
