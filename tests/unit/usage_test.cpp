// Account usage: the disk walk over hostile trees, the bytes-sent sum of access logs, and the
// stored figures after a measuring run over a real panel database.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/db.h"
#include "support/temp_dir.h"
#include "support/text_files.h"
#include "system/host_form.h"
#include "system/nginx.h"
#include "system/usage.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;
using korvel::testing::writeText;

// Compares usage figures with numbers worked out by hand: the bytes under a home folder, the bytes
// sent according to access logs, and the two columns a measuring run stores. Cases build real
// files, links, pipes and logs in a temporary folder and measure them. Measurements that need
// another user or a lower descriptor limit run in a forked child, which hands its number back
// through a pipe. The bandwidth cases build on the disk fixture and change process-wide nginx
// settings and dev mode, so their teardown has to put both back.
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr uid_t kNobody = 65534;

// A file of the given apparent size (sparse: the walk reads sizes, not blocks).
void sizedFile(const fs::path& path, std::uint64_t size) {
  // An ofstream does not create folders, so the ones above the file come first.
  fs::create_directories(path.parent_path());
  // Creates the file, or empties one already there, and closes it at the end of the statement; the
  // resize below needs an existing file.
  std::ofstream(path, std::ios::binary).flush();
  fs::resize_file(path, size);
}

// Runs the measurement in a child process (so a lowered limit or another identity stays there)
// and gives its result; nothing when the child failed.
std::optional<std::uint64_t> measuredInChild(const std::function<bool()>& prepare,
                                             const std::function<std::uint64_t()>& measure) {
  // The result is eight bytes, far below a pipe's capacity, so the child can write it and exit
  // before the parent reads.
  int ends[2];
  if (::pipe(ends) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  // The child leaves through _exit on each path, so it does not run the rest of the tests, flush
  // inherited output a second time or remove the parent's temporary folder.
  if (pid == 0) {
    ::close(ends[0]);
    // Exit code 2 stands for a failed preparation and 3 for a failed write; the parent turns both
    // into an empty result.
    if (!prepare()) ::_exit(2);
    const std::uint64_t value = measure();
    const bool written = ::write(ends[1], &value, sizeof value) == static_cast<ssize_t>(sizeof value);
    ::_exit(written ? 0 : 3);
  }
  ::close(ends[1]);
  std::uint64_t value = 0;
  // The parent has closed its own write end by now. Otherwise a child that died without writing
  // would leave this read waiting instead of giving end of file.
  const bool read = pid > 0 && ::read(ends[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value);
  ::close(ends[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  // A complete number is not enough: the child must also have ended by itself with code 0.
  if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return value;
}

// The order matters: once the user id is given up, the process may no longer change its groups.
// Real, effective and saved ids all change, so there is no way back, which is why this runs in a
// child.
bool becomeNobody() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
         ::setresuid(kNobody, kNobody, kNobody) == 0;
}

class UsageTest : public ::testing::Test {
 protected:
  // Runs before dir_ is destroyed, so the folders are open again by the time the temporary tree
  // goes. Error codes instead of exceptions keep a half-built tree from breaking the teardown.
  void TearDown() override {
    std::error_code ec;
    // Folders a case made unreadable must be opened again for the removal.
    for (auto it = fs::recursive_directory_iterator(dir_.path(), fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // The iterator enters a folder only on the next increment, so opening it here comes in time.
      // Links are left out because is_directory and permissions follow them and would change a
      // folder elsewhere.
      if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, ec);
    }
  }

  testing::TempDir dir_{"korvel-usage-tree-"};
};

// One home to build and the whole MiB expected from it, with any fraction dropped: 1048575 bytes
// give 0.
struct DiskCase {
  const char* name;
  // Receives a path that does not exist yet, though its parent does; a case may make it a folder,
  // a file or nothing.
  std::function<void(const fs::path& home)> build;
  std::int64_t wantMB;
  // Measured as an unprivileged user: root reads every folder, so an unreadable one needs another.
  bool asNobody = false;
};

TEST_F(UsageTest, DiskUsageOfHomes) {
  const std::vector<DiskCase> cases = {
      {"missing home", [](const fs::path&) {}, 0},
      {"home is a file", [](const fs::path& home) { sizedFile(home, 5 * kMiB); }, 0},
      {"one byte short of a MiB", [](const fs::path& home) { sizedFile(home / "a", kMiB - 1); }, 0},
      {"three MiB and a byte, spread over folders",
       [](const fs::path& home) {
         // Together 3145729 bytes, which must come out as 3.
         sizedFile(home / "a", kMiB);
         sizedFile(home / "x/b", kMiB);
         sizedFile(home / "x/y/z/c", kMiB + 1);
       },
       3},
      {"a link to a big file counts its own size",
       [](const fs::path& home) {
         // The target lies beside the home, not in it. Following the link would give 51; its own
         // size is only the length of the path it holds, so the sum stays at 1.
         sizedFile(home.parent_path() / "outside-big", 50 * kMiB);
         sizedFile(home / "small", kMiB);
         fs::create_symlink(home.parent_path() / "outside-big", home / "link");
       },
       1},
      {"a link to a folder is not walked",
       [](const fs::path& home) {
         sizedFile(home.parent_path() / "outside/big", 50 * kMiB);
         fs::create_directories(home);
         fs::create_directory_symlink(home.parent_path() / "outside", home / "linkdir");
       },
       0},
      {"hard links count once",
       [](const fs::path& home) {
         // Three names for one 2 MiB file. Counting each name would give 6.
         sizedFile(home / "a", 2 * kMiB);
         fs::create_directories(home / "sub");
         fs::create_hard_link(home / "a", home / "b");
         fs::create_hard_link(home / "a", home / "sub/c");
       },
       2},
      {"folders add nothing of their own",
       [](const fs::path& home) {
         // Makes 600 folders. At 4 KiB apiece, as on ext4, their own sizes would add about 2.3 MiB
         // and show up as 2.
         for (int i = 0; i < 300; ++i) fs::create_directories(home / std::to_string(i) / "inner");
       },
       0},
      {"an unreadable folder is skipped and the walk goes on",
       [](const fs::path& home) {
         sizedFile(home / "a/readable", 2 * kMiB);
         // The locked folder has a readable neighbour on either side, so a walk that gave up there
         // could miss one: 2 + 1 gives 3, while 43 would mean the hidden file was counted.
         sizedFile(home / "b/locked/hidden", 40 * kMiB);
         sizedFile(home / "c/readable", kMiB);
         // The other user must be able to pass through the case folder and the temporary folder
         // above it to reach the home; search permission is enough for that.
         for (const fs::path& above : {home.parent_path(), home.parent_path().parent_path()}) {
           fs::permissions(above, fs::perms::others_exec, fs::perm_options::add);
         }
         for (const char* open : {"", "a", "b", "c"}) {
           fs::permissions(home / open, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
         }
         // Comes last, since the hidden file had to be created inside first.
         fs::permissions(home / "b/locked", fs::perms::none);
       },
       3, true},
  };
  for (const DiskCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses the same path, so the previous tree is wiped before the next is built and
    // cannot add to its figure.
    const fs::path home = dir_.path() / "case" / "home";
    std::error_code ec;
    fs::remove_all(dir_.path() / "case", ec);
    fs::create_directories(dir_.path() / "case");
    c.build(home);
    if (!c.asNobody) {
      EXPECT_EQ(GetAccountDiskUsageMB("someone", home.string()), c.wantMB);
      continue;
    }
    // Started as root, the child drops to the other user. Started as anyone else it stays as it
    // is, because a folder without permission bits already shuts out its owner.
    const std::optional<std::uint64_t> got = measuredInChild(
        [] { return ::geteuid() != 0 || becomeNobody(); },
        [&home] { return static_cast<std::uint64_t>(GetAccountDiskUsageMB("someone", home.string())); });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, static_cast<std::uint64_t>(c.wantMB));
    fs::permissions(home / "b/locked", fs::perms::owner_all);
  }
}

TEST_F(UsageTest, HomeFromTheUserNameOnlyForNamesAnAccountCanHave) {
  // "/home/" + "" or "/home/" + ".." would measure far more than one account.
  for (const char* name : {"", "..", "../etc", "a/b"}) EXPECT_EQ(GetAccountDiskUsageMB(name, ""), 0) << name;
}

// A chain of folders far deeper than the walk keeps open, with a file and a side folder at every
// level so that the walk must climb back to folders it closed. Measured under a descriptor limit
// that a walk holding one descriptor per level would hit.
TEST_F(UsageTest, DeepTreesAreWalkedWithFewDescriptors) {
  constexpr int kDepth = 600;
  // Ends at 184500: the chain files hold 1 to 600 bytes, together 180300, and the 600 side files 7
  // bytes each. A level skipped or counted twice changes the sum.
  std::uint64_t want = 0;
  // Each level is made relative to the descriptor of the folder above it, and only the current
  // folder is carried on to the next round.
  int fd = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < kDepth; ++level) {
    const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::ftruncate(file, level + 1), 0);
    ::close(file);
    want += static_cast<std::uint64_t>(level) + 1;
    // Names differ by level, so listing order (a hash in most file systems) puts the chain's next
    // folder before its side folder at some levels and after it at others.
    const std::string sideName = "s" + std::to_string(level);
    const std::string chainName = "d" + std::to_string(level);
    ASSERT_EQ(::mkdirat(fd, sideName.c_str(), 0755), 0);
    const int side = ::openat(fd, sideName.c_str(), O_RDONLY | O_DIRECTORY);
    const int sideFile = ::openat(side, "g", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(::ftruncate(sideFile, 7), 0);
    ::close(sideFile);
    ::close(side);
    want += 7;
    ASSERT_EQ(::mkdirat(fd, chainName.c_str(), 0755), 0);
    const int next = ::openat(fd, chainName.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
    ASSERT_GE(fd, 0);
  }
  ::close(fd);

  // Compared in bytes, as the whole tree is smaller than one MiB and would round down to 0.
  EXPECT_EQ(DiskUsageBytes(dir_.string()), want);
  const std::optional<std::uint64_t> limited = measuredInChild(
      [] {
        // The chain is 600 deep, over nine times this limit. The hard limit drops too, so an
        // unprivileged walk could not raise its own again.
        const rlimit few{.rlim_cur = 64, .rlim_max = 64};
        return ::setrlimit(RLIMIT_NOFILE, &few) == 0;
      },
      [this] { return DiskUsageBytes(dir_.string()); });
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ(*limited, want);
}

struct LogCase {
  const char* name;
  std::string text;
  std::uint64_t want;
};

// The request goes between the quotes unchanged, so callers pass it already escaped. Status and
// bytes are texts to allow a dash or garbage. The blank in the referrer and those in the browser
// field would mislead a reader that counts fields from the end of the line.
std::string logLine(const std::string& request, const std::string& status, const std::string& bytes) {
  return "203.0.113.7 - - [10/Oct/2024:13:55:36 +0000] \"" + request + "\" " + status + " " + bytes +
         " \"https://ref.example/a b\" \"Mozilla/5.0 (X11; Linux x86_64)\"\n";
}

TEST_F(UsageTest, AccessLogBytesSent) {
  const std::string plain = logLine("GET /index.html HTTP/1.1", "200", "2326");
  std::string manyLines;
  std::uint64_t manySum = 0;
  for (int i = 0; i < 20000; ++i) {  // several read blocks, each edge inside some line
    manyLines +=
        logLine("GET /p/" + std::string(static_cast<std::size_t>(i % 97), 'x') + " HTTP/1.1", "200", std::to_string(i));
    // Reaches 199990000, the sum of 0 to 19999.
    manySum += static_cast<std::uint64_t>(i);
  }
  // The ceiling for both overflow cases: adding 5 to it must stay here, where plain unsigned
  // arithmetic would wrap round to 4.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // A quote after a backslash belongs to the request, so 999 in the third case is not taken as a
  // count; after a doubled backslash the quote does close it, giving 100 + 5. Of the truncated
  // lines only the one whose byte count is complete adds its 77, and a cut line takes nothing from
  // the next. With the closing quote escaped, the request runs on to the referrer's opening quote
  // and no number follows, yet the next line still counts.
  const std::vector<LogCase> cases = {
      {"empty file", "", 0},
      {"one line", plain, 2326},
      {"request with blanks and escaped quotes",
       logLine(R"(GET /a b \"c 999 d\" HTTP/1.1)", "200", "100") + logLine(R"(GET /x\\)", "404", "5"), 105},
      {"nginx's hex escapes", logLine(R"(GET /\x22 1 2 3\x22 HTTP/1.1)", "200", "40"), 40},
      {"dash and garbage count nothing",
       logLine("GET / HTTP/1.1", "304", "-") + logLine("GET / HTTP/1.1", "200", "12abc") + "hello world\n\n" + plain,
       2326},
      {"truncated lines",
       "203.0.113.7 - - [10/Oct/2024:13:55:36 +0000] \"GET /cut\n" +
           std::string("203.0.113.7 - - [10/Oct/2024:13:55:36 +0000] \"GET / HTTP/1.1\" 200\n") +
           "203.0.113.7 - - [10/Oct/2024:13:55:36 +0000] \"GET / HTTP/1.1\" 200 77\n" + plain,
       77 + 2326},
      {"no final line feed", plain + plain.substr(0, plain.find(" \"https")), 2 * 2326},
      {"a line of a megabyte", logLine("GET /" + std::string(1 << 20, 'a') + " HTTP/1.1", "414", "4096") + plain,
       4096 + 2326},
      {"an escaped closing quote leaves its line without a count",
       logLine("GET /" + std::string(300000, 'b') + "\\", "200", "1") + plain, 2326},
      {"many lines across block edges", manyLines, manySum},
      {"sums saturate", logLine("GET /", "200", "18446744073709551615") + logLine("GET /", "200", "5"), max},
      {"a field longer than 64 bits saturates", logLine("GET /", "200", std::string(40, '9')), max},
  };
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path log = dir_.path() / "site_access.log";
    writeText(log, c.text);
    EXPECT_EQ(AccessLogBytes(log.string()), c.want);
  }
}

TEST_F(UsageTest, AccessLogsAreOpenedOnlyAsRegularFilesWithoutLinks) {
  const fs::path real = dir_.path() / "real.log";
  writeText(real, logLine("GET /", "200", "10"));
  fs::create_symlink(real, dir_.path() / "link_access.log");
  // Opening a pipe for reading normally waits for a writer, and none comes here, so a plain open
  // would hang the test.
  ASSERT_EQ(::mkfifo((dir_.path() / "fifo_access.log").c_str(), 0600), 0);
  // Shows that the log itself is worth 10, so the 0 for the link to it comes from the link.
  EXPECT_EQ(AccessLogBytes(real.string()), 10U);
  EXPECT_EQ(AccessLogBytes((dir_.path() / "link_access.log").string()), 0U);
  EXPECT_EQ(AccessLogBytes((dir_.path() / "fifo_access.log").string()), 0U) << "and returns rather than waiting";
  EXPECT_EQ(AccessLogBytes((dir_.path() / "missing_access.log").string()), 0U);
}

// The Linux form against site logs kept in a temporary base folder.
class BandwidthTest : public UsageTest {
 protected:
  void SetUp() override {
    UsageTest::SetUp();
    // The settings are shared by the whole process, so a full copy is kept and only the log folder
    // is changed for the case.
    saved_ = nginxSettings();
    NginxSettings s = saved_;
    s.siteLogBase = (dir_.path() / "logs").string();
    setNginxSettings(s);
    wasDev_ = devMode();
    // Dev mode makes the bandwidth figure 0, as the end of the first case below shows, so it must
    // be off while measuring.
    setDevModeForTesting(false);
  }
  void TearDown() override {
    setNginxSettings(saved_);
    setDevModeForTesting(wasDev_);
    UsageTest::TearDown();
  }

  // A log whose lines send `bytes` in total.
  void siteLog(const std::string& username, const std::string& file, std::uint64_t bytes) {
    // The second line takes what the halving leaves, so odd totals stay exact: 1048581 becomes
    // 524290 and 524291.
    writeText(dir_.path() / "logs" / username / file,
              logLine("GET / HTTP/1.1", "200", std::to_string(bytes / 2)) +
                  logLine("GET /b HTTP/1.1", "200", std::to_string(bytes - bytes / 2)));
  }

 private:
  NginxSettings saved_;
  bool wasDev_ = false;
};

TEST_F(BandwidthTest, CountsEveryRegularAccessLogOfTheAccount) {
  // The two logs that count add up to 3 MiB and 5 bytes. Those that must not count hold 90 MiB
  // each, so a single wrong one is plain in the result.
  siteLog("shop", "shop.example_access.log", 2 * kMiB);
  siteLog("shop", "blog.example_access.log", kMiB + 5);
  siteLog("shop", "shop.example_error.log", 90 * kMiB);
  siteLog("shop", "elsewhere.log", 90 * kMiB);
  fs::create_directories(dir_.path() / "logs/shop/folder_access.log");
  siteLog("other", "other.example_access.log", 90 * kMiB);
  // Following this link would charge the account for another account's traffic.
  fs::create_symlink(dir_.path() / "logs/other/other.example_access.log", dir_.path() / "logs/shop/linked_access.log");

  // The blog's log counts although only the shop's domain is passed in.
  EXPECT_EQ(GetAccountBandwidthUsageMB("shop", "", {"shop.example"}), 3);
  EXPECT_EQ(GetAccountBandwidthUsageMB("nobody-here", "", {}), 0) << "no log folder";
  EXPECT_EQ(GetAccountBandwidthUsageMB("../other", "", {}), 0) << "a name no account can have";
  fs::create_directories(dir_.path() / "logs/quiet");
  EXPECT_EQ(GetAccountBandwidthUsageMB("quiet", "", {}), 0) << "no access log";

  // The same logs that gave 3 above now give 0.
  setDevModeForTesting(true);
  EXPECT_EQ(GetAccountBandwidthUsageMB("shop", "", {"shop.example"}), 0);
}

TEST_F(BandwidthTest, MeasuringRunStoresEveryAccountButTerminatedOnes) {
  auto opened = database::DB::New((dir_.path() / "panel.db").string());
  ASSERT_TRUE(opened) << opened.error().message();
  std::unique_ptr<database::DB> db = std::move(*opened);
  ASSERT_TRUE(db->exec("INSERT INTO packages (id, name) VALUES ('p1', 'Basic')"));
  struct Account {
    const char* id;
    const char* username;
    const char* status;
    std::uint64_t diskBytes;
  };
  // The odd 3 bytes must vanish in rounding down. The terminated account has a home and a log like
  // the others, so only its status can keep it from being measured.
  const std::vector<Account> accounts = {
      {"a1", "shop", "active", 5 * kMiB + 3},
      {"a2", "paused", "suspended", 2 * kMiB},
      {"a3", "gone", "terminated", 9 * kMiB},
  };
  for (const Account& a : accounts) {
    const fs::path home = dir_.path() / "homes" / a.username;
    sizedFile(home / "public_html/index.html", a.diskBytes);
    siteLog(a.username, std::string(a.username) + ".example_access.log", 4 * kMiB);
    // Both figures start at 77, which no measurement here yields, so a row left alone can be told
    // from one written.
    ASSERT_TRUE(
        db->exec("INSERT INTO accounts (id, username, email, domain, package_id, status, home_path, disk_used_mb, "
                 "bandwidth_used_mb) VALUES (?, ?, 'x@example.test', ?, 'p1', ?, ?, 77, 77)",
                 a.id, a.username, std::string(a.username) + ".example", a.status, home.string()));
  }

  ASSERT_TRUE(SyncAllAccountsUsage(*db));

  auto rows = db->query("SELECT id, disk_used_mb, bandwidth_used_mb FROM accounts ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<std::string> got;
  for (const database::Row& r : *rows) {
    got.push_back(r.text("id") + " " + std::to_string(r.int64("disk_used_mb")) + " " +
                  std::to_string(r.int64("bandwidth_used_mb")));
  }
  // Disk use differs by account and bandwidth is 4 for both measured ones; the terminated row
  // keeps its 77s despite a 9 MiB home.
  EXPECT_EQ(got, (std::vector<std::string>{"a1 5 4", "a2 2 4", "a3 77 77"}));

  // Without the accounts table the listing itself fails, which must not pass for a run that had no
  // accounts to measure.
  ASSERT_TRUE(db->exec("DROP TABLE domains"));
  ASSERT_TRUE(db->exec("DROP TABLE accounts"));
  EXPECT_FALSE(SyncAllAccountsUsage(*db)) << "accounts that cannot be listed are a failure";
}

}  // namespace
}  // namespace korvel::system
