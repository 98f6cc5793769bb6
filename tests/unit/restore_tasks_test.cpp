// The restore tasks and the account recreation steps against a real panel database, in the
// development form (host steps print what they would do), with the remote archive store stood in
// for: what the restoration log says, which rows a recreation writes, what a partial restore keeps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "backup/account_restore.h"
#include "backup/disk_room.h"
#include "backup/restore.h"
#include "config/config.h"
#include "support/auth_fixture.h"
#include "support/small_disk.h"
#include "support/test_zip.h"
#include "support/text_files.h"
#include "system/host_form.h"
#include "system/safety.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// T has to be spelled out when the argument is an error or a bare string, since neither lets the
// compiler deduce it through Result<T>.
template <typename T>
backup::Remote<T> restoreRemoteOf(Result<T> result) {
  backup::Remote<T> out{std::move(result), "", false};
  return out;
}

// Sets just the two fields these tests vary; the rest of the listing entry keeps its defaults.
backup::BackupFileInfo restoreListed(std::string fileName, std::string user) {
  backup::BackupFileInfo file;
  file.FileName = std::move(fileName);
  file.Username = std::move(user);
  return file;
}

// One row of restoration_logs, with its log_output cut into reports by logOf, so that tests can
// count reports and look at a single one.
struct RestoreTaskLog {
  std::string status;
  std::string step;
  std::vector<std::string> lines;
  std::string type;
  std::string target;
};

// The store's callbacks capture this and read the members below at call time. A test may therefore
// change archives, damaged or throwOnDownload after it has built its restorer, and the next
// download sees the change; the restorer must not outlive the fixture.
class RestoreTaskTest : public testing::PanelDbTest {
 protected:
  void SetUp() override {
    PanelDbTest::SetUp();
    // In the development form the homes lie under ./data/home, relative to the working directory.
    // The move into dir_ below is what keeps the restored files inside the test's own directory.
    system::setDevModeForTesting(true);
    previousCwd_ = fs::current_path();
    fs::current_path(dir_.path());
    // The negative price puts this package below any that costs nothing or more. Recreated
    // accounts whose metadata names no existing package are expected to land in it.
    ASSERT_TRUE(db->exec("INSERT INTO packages (id, name, price) VALUES ('cheap', 'cheap', -1)"));
  }
  void TearDown() override {
    // Goes back before the base class cleans up: the next SetUp asks for the current directory,
    // which fails if that directory has been removed.
    fs::current_path(previousCwd_);
    PanelDbTest::TearDown();
  }

  // A remote store whose downloads are zips the test describes; tasks run at once.
  backup::RestoreRemote remote() {
    return {
        .list =
            [this](std::string_view, const backup::SFTPTarget&) {
              return restoreRemoteOf(Result<std::vector<backup::BackupFileInfo>>(listing));
            },
        .download = [this](std::string_view path, const backup::SFTPTarget&) -> backup::Remote<std::string> {
          // Comes before the lookup, so the exception is raised whatever path is asked for.
          if (throwOnDownload) throw std::runtime_error("stand-in crash");
          const auto it = archives.find(std::string(path));
          if (it == archives.end()) return restoreRemoteOf<std::string>(internal("open remote file: no such file"));
          // The counter moves only once an archive has been found, and it gives each copy its own
          // file name. A thrown or unknown download leaves it alone, so downloads is the number of
          // archives really handed over.
          const std::string local = (dir_.path() / fmt::format("dl-{}.zip", downloads++)).string();
          const Result<void> written = testing::writeTestZip(local, it->second);
          if (!written) return restoreRemoteOf<std::string>(std::unexpected(written.error()));
          if (damaged.contains(std::string(path))) {
            std::string bytes = testing::readText(local);
            // XOR with a nonzero value is certain to change the byte, and the file keeps its
            // length, so the damage shows only when the data is read and checked.
            bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
            testing::writeText(local, bytes);
          }
          return restoreRemoteOf<std::string>(local);
        },
        .readMetadata = [](std::string_view,
                           const backup::SFTPTarget&) { return restoreRemoteOf<std::string>(std::string("{}")); },
        .startTask = [](std::function<void()> task) { task(); },
    };
  }

  // Returns the row's fields with the log text split into reports. Each report keeps its closing
  // line feed, and the row must exist before this is called.
  RestoreTaskLog logOf(const std::string& id) {
    const database::Row r =
        rowOf("SELECT status, current_step, log_output, restore_type, target FROM restoration_logs WHERE id = ?", id);
    RestoreTaskLog log{r.text(0), r.text(1), {}, r.text(3), r.text(4)};
    std::string rest = r.text(2);
    // A message may hold line feeds; every report starts with "[YYYY-".
    std::size_t start = 0;
    // A new report begins where a line feed is followed by "[20". Given "[2025-…]
    // two\nlines\n[2025-…] x\n", the line feed before "lines" does not split, so the result is two
    // reports and not three. Starting at 1 keeps rest[i - 1] in range.
    for (std::size_t i = 1; i + 1 < rest.size(); ++i) {
      if (rest[i - 1] == '\n' && rest[i] == '[' && rest.compare(i + 1, 2, "20") == 0) {
        log.lines.push_back(rest.substr(start, i - start));
        start = i;
      }
    }
    // The last report has no header after it to end it, so it is added here; an empty log gives no
    // reports.
    if (start < rest.size()) log.lines.push_back(rest.substr(start));
    return log;
  }

  static std::string metadataText(const nlohmann::json& metadata) { return metadata.dump(); }

  std::vector<backup::BackupFileInfo> listing;
  // Maps a remote path to the entries of its zip. The zip is written anew on each download, so a
  // test can replace an archive between two restores of the same path.
  std::map<std::string, std::vector<testing::TestZipEntry>> archives;
  std::set<std::string> damaged;  // archives whose downloaded copy has a byte changed mid-way
  bool throwOnDownload = false;
  int downloads = 0;
  config::Config cfg;
  fs::path previousCwd_;
};

const char* const kRestoreArchive = "2025-03-01/02-00-00/bob_daily_1740794400.zip.enc";

// Mixes usable values with ones a restore must replace or drop, so that one archive exercises many
// rules. The email is no address and the package does not exist; of the three logins, the first
// has a password that is not a bcrypt hash. Of the sites, d1 and d2 are usable, while d3 collides
// only in a test that gives taken.test to another account.
nlohmann::json restoreMetadataFor(const std::string& user) {
  // Document roots are built from the user's own home because a root elsewhere is dropped, as with
  // /srv/away. The root of d6 does begin in the home but carries a line break and a second
  // directive, which must not reach the web server's configuration.
  const std::string home = system::HomeDir(user);
  return {
      {"format", 2},
      {"account", {{"username", user}, {"email", "not an address"}, {"package_id", "gone"}, {"domain", "bob.test"}}},
      {"users",
       {{{"username", "x"}, {"password_hash", "plain"}},
        {{"username", "y"}, {"password_hash", "$2b$12$first"}},
        {{"username", "z"}, {"password_hash", "$2b$12$second"}}}},
      {"domains",
       {{{"id", "d1"},
         {"name", "bob.test"},
         {"type", "primary"},
         {"document_root", home + "/public_html"},
         {"php_version", "5.6"},
         {"docroot_subdir", "../x"}},
        {{"id", "d2"},
         {"name", "shop.bob.test"},
         {"type", "subdomain"},
         {"document_root", home + "/shop"},
         {"php_version", ""},
         {"docroot_subdir", "a/b/c/d/e"}},
        {{"id", "d3"}, {"name", "taken.test"}, {"type", "addon"}, {"document_root", home + "/t"}},
        {{"id", "d4"}, {"name", "away.test"}, {"type", "addon"}, {"document_root", "/srv/away"}},
        {{"id", "d5"}, {"name", "odd.test"}, {"type", "weird"}, {"document_root", home + "/o"}},
        {{"id", "d6"}, {"name", "semi.test"}, {"type", "addon"}, {"document_root", home + "/x;\n  root /"}}}},
      {"dnsRecords",
       {{{"domain_id", "d1"}, {"type", "A"}, {"name", "@"}, {"content", "192.0.2.1"}, {"ttl", 300.9}},
        {{"domain_id", "d1"}, {"type", "MX"}, {"name", "@"}, {"content", "mx.bob.test"}, {"priority", 10}},
        {{"domain_id", "d1"}, {"type", "PTR"}, {"name", "@"}, {"content", "x"}},
        {{"domain_id", "d1"}, {"type", "TXT"}, {"name", "@"}, {"content", "two\nlines"}},
        {{"domain_id", "d1"}, {"type", "TXT"}, {"name", std::string(254, 'n')}, {"content", "long name"}},
        {{"domain_id", "d3"}, {"type", "A"}, {"name", "@"}, {"content", "192.0.2.9"}}}},
      {"dbUsers", {{{"username", "other_app"}}}},
      {"cronJobs", "* * * * * true\n"},
  };
}

// Bytes that deflate does not shrink.
std::string restoreNoise(std::size_t size) {
  std::string out(size, '\0');
  // The start value must not be zero: shifts and XORs of zero give zero, and the output would then
  // be one repeated byte that deflate packs to almost nothing. Being fixed, it yields the same
  // bytes on each run.
  std::uint32_t state = 2463534242U;
  for (char& c : out) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // Keeps the low eight bits of the 32-bit state, one output byte a round.
    c = static_cast<char>(state);
  }
  return out;
}

// The small page is the witness for the file step: tests look for index.html in the home to tell
// whether any files were unpacked.
std::vector<testing::TestZipEntry> restoreArchiveOf(const nlohmann::json& metadata) {
  return {{"metadata.json", metadata.dump()}, {"public_html/index.html", "hello"}};
}

TEST_F(RestoreTaskTest, ProgressReportsCreateTheRowOnceAndAppendLines) {
  backup::logRestorationProgress(*db, "r1", "granular", "bob", "running", "Downloading", "first");
  // The second report passes another type and target on purpose. Only status, step and log text
  // may change once the row exists, so granular and bob must survive.
  backup::logRestorationProgress(*db, "r1", "snapshot", "other", "success", "Complete", "two\nlines");
  const RestoreTaskLog log = logOf("r1");
  EXPECT_EQ(log.type, "granular");
  EXPECT_EQ(log.target, "bob");
  EXPECT_EQ(log.status, "success");
  EXPECT_EQ(log.step, "Complete");
  ASSERT_EQ(log.lines.size(), 2U);
  // The raw string runs on to the next line because MatchesRegex has to match the whole text,
  // including the single line feed that ends a report.
  EXPECT_THAT(log.lines[0], MatchesRegex(R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\] first
)"));
  // The line feed inside the message is stored as it came, and one more is added at the end.
  EXPECT_THAT(log.lines[1], ::testing::EndsWith("] two\nlines\n"));
  EXPECT_THAT(rowOf("SELECT timestamp FROM restoration_logs WHERE id = 'r1'").text(0),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
}

TEST_F(RestoreTaskTest, FailuresBeforeTheRestoreEndTheLog) {
  struct RestoreFailCase {
    std::string file;
    bool crash;
    nlohmann::json metadata;
    std::string step;
    std::string message;
    std::size_t lines;
  };
  // The cases stop at successive points: the store does not know the file, the download throws,
  // and the archive's metadata names a different account than the request. Each leaves two
  // reports, one from the start of the work and one for the failure. The exception must be caught
  // inside the task, or it would escape through startRestore.
  const RestoreFailCase cases[] = {
      {"2025-03-01/02-00-00/bob_daily_1.zip.enc", false, nullptr, "Download Failed", "no such file", 2},
      {kRestoreArchive, true, nullptr, "Crashed", "stand-in crash", 2},
      {kRestoreArchive, false, restoreMetadataFor("bob_x"), "Metadata Failed", "names the account \"bob_x\"", 2},
  };
  int n = 0;
  for (const RestoreFailCase& c : cases) {
    // The first two cases have null metadata, which is never read because their downloads do not
    // succeed.
    archives[kRestoreArchive] = restoreArchiveOf(c.metadata);
    throwOnDownload = c.crash;
    backup::BackupRestorer handler(*db, cfg, remote());
    const std::string id = "fail-" + std::to_string(n++);
    handler.startRestore(id, {}, {.Username = "bob", .FileName = c.file});
    const RestoreTaskLog log = logOf(id);
    EXPECT_EQ(log.status, "failed") << c.step;
    EXPECT_EQ(log.step, c.step);
    EXPECT_EQ(log.lines.size(), c.lines) << c.step;
    EXPECT_THAT(log.lines.back(), HasSubstr(c.message));
  }
}

TEST_F(RestoreTaskTest, AFullRestoreRecreatesTheAccountFromItsMetadata) {
  // This account holds taken.test, so the archive's d3 must be left out along with its A record.
  addAccount("other", "active");
  ASSERT_TRUE(
      db->exec("INSERT INTO domains (id, account_id, name, type, document_root) VALUES "
               "('t1', 'other', 'taken.test', 'addon', '/x')"));
  archives[kRestoreArchive] = restoreArchiveOf(restoreMetadataFor("bob"));
  backup::BackupRestorer handler(*db, cfg, remote());
  // FullRestore is not set: bob has no account yet, and that alone leads to the full recreation.
  handler.startRestore("full", {}, {.Username = "bob", .FileName = kRestoreArchive});
  const RestoreTaskLog log = logOf("full");
  EXPECT_EQ(log.status, "success") << log.lines.back();
  EXPECT_EQ(log.step, "Complete");

  const database::Row account =
      rowOf("SELECT id, email, package_id, domain, status FROM accounts WHERE username = 'bob'");
  const std::string id = account.text(0);
  // The metadata's "not an address" is replaced by the user name at localhost, and the unknown
  // package "gone" by the cheap one.
  EXPECT_EQ(account.text(1), "bob@localhost");
  EXPECT_EQ(account.text(2), "cheap");
  EXPECT_EQ(account.text(3), "bob.test");
  EXPECT_EQ(account.text(4), "active");
  const auto logins = db->query("SELECT username, email, password_hash, role FROM users WHERE account_id = ?", id);
  ASSERT_TRUE(logins);
  // Three logins are listed but one is made, under the account's name and not x, y or z. It takes
  // the first bcrypt hash: "plain" is passed over, "$2b$12$first" is used, and the third is
  // ignored.
  ASSERT_EQ(logins->size(), 1U);
  EXPECT_EQ((*logins)[0].text(0), "bob");
  EXPECT_EQ((*logins)[0].text(2), "$2b$12$first");
  EXPECT_EQ((*logins)[0].text(3), "client");

  const auto domains =
      db->query("SELECT name, php_version, docroot_subdir, id FROM domains WHERE account_id = ? ORDER BY name", id);
  ASSERT_TRUE(domains);
  // Six sites go in and two come out. d3 is held by another account, d4 lies outside the home, d5
  // has an unknown type, and d6 has a root with a line break in it.
  ASSERT_EQ(domains->size(), 2U);
  EXPECT_EQ((*domains)[0].text(0), "bob.test");
  // PHP 5.6 turns into "default", while the subdomain's empty version stays empty. A bad
  // subdirectory costs only itself: both "../x" and the five-level "a/b/c/d/e" become empty and
  // their sites are kept.
  EXPECT_EQ((*domains)[0].text(1), "default");
  EXPECT_EQ((*domains)[0].text(2), "");
  EXPECT_EQ((*domains)[1].text(0), "shop.bob.test");
  EXPECT_EQ((*domains)[1].text(1), "");
  EXPECT_EQ((*domains)[1].text(2), "");
  const std::string newD1 = (*domains)[0].text(3);
  // Sites get fresh ids, so the records, which name d1 in the metadata, have to be moved to the
  // new id; the check on domain_id further down depends on this.
  EXPECT_NE(newD1, "d1");

  // The join covers the sites of all accounts, so a record wrongly attached to the other account's
  // taken.test would be counted too.
  const auto records = db->query(
      "SELECT r.type, r.ttl, r.priority, r.domain_id FROM dns_records r JOIN domains d ON d.id = r.domain_id "
      "ORDER BY r.type");
  ASSERT_TRUE(records);
  // PTR, a two-line TXT and a 254-byte name dropped; the record of the domain another account holds too
  ASSERT_EQ(records->size(), 2U);
  EXPECT_EQ((*records)[0].text(0), "A");
  // The metadata says 300.9 and the fraction is cut off. The MX record states no lifetime and gets
  // 3600, and a record without a priority stores NULL rather than 0.
  EXPECT_EQ((*records)[0].int64(1), 300);
  EXPECT_TRUE((*records)[0].isNull(2));
  EXPECT_EQ((*records)[0].text(3), newD1);
  EXPECT_EQ((*records)[1].text(0), "MX");
  EXPECT_EQ((*records)[1].int64(1), 3600);
  EXPECT_EQ((*records)[1].int64(2), 10);
  EXPECT_TRUE(fs::exists(fs::path(system::HomeDir("bob")) / "public_html" / "index.html"));
}

TEST_F(RestoreTaskTest, AClashingUsernameOrAnUnreadableArchiveLeavesTheAccountAlone) {
  // Names belonging to bob start with "bob_", and so does the account name bob_x. Recreating bob
  // beside it would blur who owns what, so the restore is refused and the log names the other
  // account.
  addAccount("bob_x", "active");
  archives[kRestoreArchive] = restoreArchiveOf(restoreMetadataFor("bob"));
  backup::BackupRestorer handler(*db, cfg, remote());
  handler.startRestore("clash", {}, {.Username = "bob", .FileName = kRestoreArchive});
  RestoreTaskLog log = logOf("clash");
  EXPECT_EQ(log.step, "Full Restore Failed");
  EXPECT_THAT(log.lines.back(), HasSubstr("bob_x"));

  addAccount("amy", "active");
  const std::string amyArchive = "2025-03-01/02-00-00/amy_daily_1.zip.enc";
  archives[amyArchive] = restoreArchiveOf(restoreMetadataFor("amy"));
  // Bytes that do not compress, so that the middle of the archive is the dump's deflated data.
  archives[amyArchive].push_back({"_databases/amy_shop.sql", restoreNoise(200000)});
  // The changed byte falls in the dump, leaving metadata.json at the front and the zip's directory
  // at the end readable. Only a read of every entry can find it.
  damaged.insert(amyArchive);
  handler.startRestore("unreadable", {}, {.Username = "amy", .FileName = amyArchive, .FullRestore = true});
  log = logOf("unreadable");
  EXPECT_EQ(log.step, "Full Restore Failed");
  EXPECT_THAT(log.lines.back(), HasSubstr("the backup cannot be read whole"));
  // The old email shows that the archive was read to its end before the live account was touched.
  EXPECT_EQ(rowOf("SELECT email FROM accounts WHERE id = 'amy'").text(0), "amy@example.test");
}

// A database the backup could not dump (a name the dump command refuses) is listed in the
// metadata without a dump: the account still comes back, and the log names what did not.
TEST_F(RestoreTaskTest, AListedDatabaseWithoutADumpIsReportedAndTheRestGoesOn) {
  nlohmann::json metadata = restoreMetadataFor("bob");
  // Two databases are listed but only bob_shop gets a dump below, so bob_my-db is the one that
  // must be reported.
  metadata["databases"] = {{{"name", "bob_shop"}}, {{"name", "bob_my-db"}}};
  archives[kRestoreArchive] = restoreArchiveOf(metadata);
  archives[kRestoreArchive].push_back({"_databases/bob_shop.sql", "CREATE TABLE t (a INT);\n"});
  backup::BackupRestorer handler(*db, cfg, remote());
  handler.startRestore("one", {}, {.Username = "bob", .FileName = kRestoreArchive, .FullRestore = true});
  const RestoreTaskLog log = logOf("one");
  EXPECT_EQ(log.status, "success") << log.lines.back();
  // Warnings change the step, not the status: a restore that left something out still counts as a
  // success.
  EXPECT_EQ(log.step, "Complete with warnings");
  EXPECT_THAT(log.lines.back(), ::testing::EndsWith("] database bob_my-db is not in the backup, so it was not "
                                                    "restored\n"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE username = 'bob'"), 1);

  // The account now exists from the first run, so this pass replaces it. In a run over many
  // archives the warning gets a report of its own, prefixed with the user, and the final step
  // stays plain "Complete".
  handler.startRestoreAll("all", {restoreListed(kRestoreArchive, "bob")}, {});
  const RestoreTaskLog all = logOf("all");
  EXPECT_EQ(all.step, "Complete");
  // The four reports are the count of archives, the line for bob, his warning and the closing
  // line.
  ASSERT_EQ(all.lines.size(), 4U);
  EXPECT_THAT(all.lines[2], ::testing::EndsWith("] bob: database bob_my-db is not in the backup, so it was not "
                                                "restored\n"));
}

// A failed read of the panel database is an error that ends the restore with the account as it
// was: never an account that is not there (which would replace it whole), never a missing row
// that lets the teardown go on.
TEST_F(RestoreTaskTest, AFailedReadOfThePanelDatabaseEndsTheRestoreBeforeAnyChange) {
  struct FailedReadCase {
    std::string table;
    bool full;
    std::string step;
    std::string message;
  };
  // The first case asks for a partial restore, because the account is read before the kind of
  // restore is settled. The other two need a full one to reach the reads of packages and sites.
  const std::vector<FailedReadCase> cases = {
      {"accounts", false, "Account Failed", "read the account: no such table: accounts"},
      {"packages", true, "Full Restore Failed", "read the packages: no such table: packages"},
      {"domains", true, "Full Restore Failed", "read the account's sites: no such table: domains"},
  };
  addAccount("bob", "active");
  archives[kRestoreArchive] = restoreArchiveOf(restoreMetadataFor("bob"));
  backup::BackupRestorer handler(*db, cfg, remote());
  for (const FailedReadCase& c : cases) {
    // With the table renamed, SQLite answers the read with "no such table", a true error as
    // opposed to an empty result. The name is formatted into the text since SQL parameters cannot
    // stand for identifiers.
    ASSERT_TRUE(db->exec(fmt::format("ALTER TABLE {0} RENAME TO {0}_away", c.table)));
    handler.startRestore(c.table, {},
                         {.Username = "bob",
                          .FileName = kRestoreArchive,
                          .FullRestore = c.full,
                          .SelectedDomains = {"public_html"},
                          .RestoreDNS = true});
    // Has to come before the checks below, which read the accounts table themselves, and before
    // the next case renames another one.
    ASSERT_TRUE(db->exec(fmt::format("ALTER TABLE {0}_away RENAME TO {0}", c.table)));
    const RestoreTaskLog log = logOf(c.table);
    EXPECT_EQ(log.status, "failed") << c.table;
    EXPECT_EQ(log.step, c.step) << c.table;
    EXPECT_THAT(log.lines.back(), HasSubstr(c.message)) << c.table;
    EXPECT_EQ(rowOf("SELECT email FROM accounts WHERE id = 'bob'").text(0), "bob@example.test") << c.table;
    EXPECT_FALSE(fs::exists(fs::path(system::HomeDir("bob")) / "public_html" / "index.html")) << c.table;
  }
}

TEST_F(RestoreTaskTest, APartialRestoreReportsEachWarningAndKeepsLiveDatabasesWithoutADump) {
  addAccount("bob", "active");
  nlohmann::json metadata = restoreMetadataFor("bob");
  metadata["databases"] = {{{"name", "bob_trig"}}};
  archives[kRestoreArchive] = restoreArchiveOf(metadata);
  archives[kRestoreArchive].push_back(
      {"_databases/bob_trig.sql", "CREATE TABLE t (a INT);\n/*!50017 DEFINER=`root`@`localhost`*/ TRIGGER x;\n"});
  backup::BackupRestorer handler(*db, cfg, remote());
  // The account exists and nothing is selected, so this is a partial restore with no work in it:
  // it completes without warnings.
  handler.startRestore("none", {}, {.Username = "bob", .FileName = kRestoreArchive});
  EXPECT_EQ(logOf("none").step, "Complete");

  ::testing::internal::CaptureStdout();
  // The selection covers each outcome: a database with a dump, one without, two users that are not
  // bob's, and the user bob. That last one is allowed because it equals the account name, but the
  // metadata has no hash for it.
  handler.startRestore("parts", {},
                       {.Username = "bob",
                        .FileName = kRestoreArchive,
                        .SelectedDatabases = {"bob_trig", "bob_gone"},
                        .SelectedDBUsers = {"other_a", "other_b", "bob"},
                        .RestoreDNS = true});
  const std::string printed = ::testing::internal::GetCapturedStdout();
  const RestoreTaskLog log = logOf("parts");
  EXPECT_EQ(log.status, "success");
  EXPECT_EQ(log.step, "Complete with warnings");
  // All warnings of one restore share a single report, joined by line feeds, with databases before
  // users. logOf keeps them together since no line after the first begins with a date.
  EXPECT_THAT(log.lines.back(),
              ::testing::EndsWith("database bob_gone is not in the backup; the live database was kept\n"
                                  "skipped database user other_a (not owned by account)\n"
                                  "skipped database user other_b (not owned by account)\n"
                                  "database user bob had no stored hash; set a new password for it in Databases\n"));
  // A dump whose objects name definers replaces its live database like any other dump.
  EXPECT_THAT(log.lines.back(), ::testing::Not(HasSubstr("bob_trig")));
  EXPECT_THAT(printed, HasSubstr("DROP DATABASE IF EXISTS `bob_trig`;"));
  EXPECT_THAT(printed, HasSubstr("Restoring database bob_trig\n"));
  // The user is recorded even without a stored hash, which is why the warning asks for a new
  // password.
  EXPECT_EQ(rowOf("SELECT COUNT(*) FROM database_users WHERE account_id = 'bob' AND username = 'bob'").int64(0), 1);
}

// bob's archive may hold bob_x_shop from before the account bob_x was made: it is bob_x's now,
// so bob's restore neither drops nor loads it.
TEST_F(RestoreTaskTest, APartialRestoreLeavesADatabaseOfALongerAccountAlone) {
  addAccount("bob", "active");
  // The name bob_x_shop starts with both "bob_" and "bob_x_"; the account with the longer matching
  // name owns it.
  addAccount("bob_x", "active");
  archives[kRestoreArchive] = restoreArchiveOf(restoreMetadataFor("bob"));
  archives[kRestoreArchive].push_back({"_databases/bob_x_shop.sql", "CREATE TABLE t (a INT);\n"});
  backup::BackupRestorer handler(*db, cfg, remote());
  ::testing::internal::CaptureStdout();
  handler.startRestore("parts", {},
                       {.Username = "bob", .FileName = kRestoreArchive, .SelectedDatabases = {"bob_x_shop"}});
  const std::string printed = ::testing::internal::GetCapturedStdout();
  const RestoreTaskLog log = logOf("parts");
  EXPECT_EQ(log.step, "Complete with warnings");
  EXPECT_THAT(log.lines.back(), HasSubstr("database bob_x_shop is not this account's; it was left as it was"));
  // The backquote and semicolon are the end of a DROP statement as the development form prints it,
  // so this looks for the drop itself and not for a mere mention of the name.
  EXPECT_THAT(printed, ::testing::Not(HasSubstr("bob_x_shop`;")));
  EXPECT_THAT(printed, ::testing::Not(HasSubstr("Restoring database bob_x_shop")));
}

TEST_F(RestoreTaskTest, RestoringAllWalksEveryArchiveAndEndsInSuccess) {
  // No entry is added to archives, so each of the three downloads fails. The run has to go on to
  // the next archive each time and still end in success.
  for (const char* user : {"amy", "bob", "cal"}) {
    listing.push_back(restoreListed(fmt::format("2025-03-01/02-00-00/{}_daily_1.zip.enc", user), user));
  }
  backup::BackupRestorer handler(*db, cfg, remote());
  handler.startRestoreAll("all", listing, {});
  const RestoreTaskLog log = logOf("all");
  EXPECT_EQ(log.type, "disaster_recovery");
  EXPECT_EQ(log.target, "all");
  EXPECT_EQ(log.status, "success");
  EXPECT_EQ(log.step, "Complete");
  // One report for the count, two for each of the three archives, a header and an error, and one
  // at the end: 1 + 3 × 2 + 1 = 8. The third header is therefore at index 1 + 2 × 2 = 5.
  ASSERT_EQ(log.lines.size(), 8U);
  EXPECT_THAT(log.lines[0], ::testing::EndsWith("] Found 3 archives.\n"));
  EXPECT_THAT(log.lines[1], ::testing::EndsWith("] [1/3] amy\n"));
  EXPECT_THAT(log.lines[2], ::testing::EndsWith("] amy: open remote file: no such file\n"));
  EXPECT_THAT(log.lines[5], ::testing::EndsWith("] [3/3] cal\n"));
  EXPECT_THAT(log.lines[7], ::testing::EndsWith("] Disaster recovery finished.\n"));
}

// The panel never writes a plain .zip: one on the destination proves nothing about who made it,
// so it neither creates an account nor replaces one, alone or in a restore of a whole run.
TEST_F(RestoreTaskTest, APlainZipIsNeverRestored) {
  addAccount("eve", "active");
  const std::string plainNew = "2025-03-01/02-00-00/mal_nightly_1.zip";
  const std::string plainExisting = "2025-03-01/02-00-00/eve_nightly_1.zip";
  // Both plain zips are present in the store and would download without trouble, so only a refusal
  // can keep them out.
  archives[plainNew] = restoreArchiveOf(restoreMetadataFor("mal"));
  archives[plainExisting] = restoreArchiveOf(restoreMetadataFor("eve"));
  archives[kRestoreArchive] = restoreArchiveOf(restoreMetadataFor("bob"));
  backup::BackupRestorer handler(*db, cfg, remote());

  handler.startRestore("one", {}, {.Username = "mal", .FileName = plainNew});
  const RestoreTaskLog one = logOf("one");
  EXPECT_EQ(one.status, "failed");
  EXPECT_EQ(one.step, "Archive Refused");
  // The other early failures leave two reports; this one leaves a single report because the name
  // is refused before any work starts.
  ASSERT_EQ(one.lines.size(), 1U);
  EXPECT_THAT(one.lines[0], HasSubstr("not sealed with this panel's backup key"));

  handler.startRestoreAll(
      "all",
      {restoreListed(plainNew, "mal"), restoreListed(plainExisting, "eve"), restoreListed(kRestoreArchive, "bob")}, {});
  const RestoreTaskLog all = logOf("all");
  EXPECT_EQ(all.step, "Complete");
  // A skipped archive gets one report that holds both its position and the reason: the count, two
  // skips, bob's line and the closing line make five.
  ASSERT_EQ(all.lines.size(), 5U);
  EXPECT_THAT(all.lines[1], HasSubstr("] [1/3] mal: skipped: the archive is a plain .zip, not sealed"));
  EXPECT_THAT(all.lines[2], HasSubstr("] [2/3] eve: skipped: "));
  EXPECT_THAT(all.lines[3], ::testing::EndsWith("] [3/3] bob\n"));
  // Counted over both runs, so neither plain zip was fetched even once; the one download is bob's
  // archive.
  EXPECT_EQ(downloads, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE username = 'mal'"), 0);
  EXPECT_EQ(rowOf("SELECT email FROM accounts WHERE username = 'eve'").text(0), "eve@example.test");
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE username = 'bob'"), 1);
}

// A small archive can state a large file (deflate packs zeros a thousand to one): what the
// entries state must fit the package's quota and the disk before anything is changed.
TEST_F(RestoreTaskTest, AFullRestoreThatDoesNotFitTheQuotaOrTheDiskChangesNothing) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct RestoreRoomCase {
    std::string name;
    std::int64_t quotaMB;
    bool smallDisk;
    bool existing;
    std::string refusal;
  };
  // The archive states 2 MiB of zeros plus a few small entries, which prints as 2.0 MiB. A quota
  // of 1 MiB leaves 1.0 MiB at most. In the last case the quota is 0, which sets no limit, so the
  // disk decides.
  const std::vector<RestoreRoomCase> cases = {
      {"new account past its package's quota", 1, false, false,
       "the restore needs 2.0 MiB, but only 1.0 MiB are available (what the account's 1 MiB disk quota leaves"},
      {"existing account past its package's quota", 1, false, true,
       "the restore needs 2.0 MiB, but only 1.0 MiB are available (what the account's 1 MiB disk quota leaves"},
      {"past the free disk space less the reserve", 0, true, false,
       "the restore needs 2.0 MiB, but only 1.0 MiB are available (the free disk space less the 1.0 GiB"},
  };
  for (const RestoreRoomCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<testing::SmallDisk> disk;
    if (c.smallDisk) {
      if (::geteuid() != 0) continue;  // mounting a small file system needs root
      // The file system is made one MiB larger than the reserve, so that at most 1 MiB is left for
      // a restore.
      auto mounted = testing::SmallDisk::Mount(backup::kDiskReserveBytes + kMiB);
      ASSERT_TRUE(mounted) << mounted.error().message();
      disk = std::move(*mounted);
      // The development form keeps homes under ./data/home.
      fs::current_path(disk->path());
    }
    // Changes every package, since a new account falls back to cheap while an existing one has the
    // package addAccount gave it.
    ASSERT_TRUE(db->exec("UPDATE packages SET disk_quota_mb = ?", c.quotaMB));
    // Clears what the previous case left, so that bob exists only where the case asks for him.
    ASSERT_TRUE(db->exec("DELETE FROM accounts"));
    if (c.existing) addAccount("bob", "active");
    archives[kRestoreArchive] = restoreArchiveOf(restoreMetadataFor("bob"));
    archives[kRestoreArchive].push_back({"public_html/zeros.bin", std::string(2 * kMiB, '\0')});
    backup::BackupRestorer handler(*db, cfg, remote());
    // An existing account would otherwise get a partial restore, so the full one must be
    // requested; for a missing account it follows by itself.
    handler.startRestore(c.name, {}, {.Username = "bob", .FileName = kRestoreArchive, .FullRestore = c.existing});
    // Made absolute while the working directory is still the one the restore ran in, because
    // HomeDir is relative here. The move back in the next line also has to come before disk is
    // destroyed, as a file system in use as working directory cannot be unmounted normally.
    const fs::path home = fs::absolute(system::HomeDir("bob"));
    fs::current_path(dir_.path());
    const RestoreTaskLog log = logOf(c.name);
    EXPECT_EQ(log.status, "failed");
    EXPECT_EQ(log.step, "Full Restore Failed");
    EXPECT_THAT(log.lines.back(), HasSubstr(c.refusal));
    EXPECT_EQ(rowOf("SELECT COUNT(*) FROM accounts WHERE username = 'bob'").int64(0), c.existing ? 1 : 0);
    if (c.existing) {
      EXPECT_EQ(rowOf("SELECT email FROM accounts WHERE id = 'bob'").text(0), "bob@example.test");
    }
    EXPECT_FALSE(fs::exists(home / "public_html" / "zeros.bin"));
    // Even the five-byte page, which would have fitted, must not be there: the sum is checked
    // before the first file is written.
    EXPECT_FALSE(fs::exists(home / "public_html" / "index.html"));
  }
}

TEST_F(RestoreTaskTest, APartialRestoreCountsTheRestOfTheHomeAndWhatItOverwrites) {
  constexpr std::size_t kKiB = 1024;
  addAccount("bob", "active");
  ASSERT_TRUE(db->exec("UPDATE packages SET disk_quota_mb = 1 WHERE id = 'p1'"));
  const fs::path home = system::HomeDir("bob");
  // Starts from an empty home, so that the 800 KiB file written next is all the quota has to
  // count.
  fs::remove_all(home);
  testing::writeText(home / "public_html" / "site.bin", std::string(800 * kKiB, 'o'));
  const nlohmann::json metadata = restoreMetadataFor("bob");

  // 900 KiB over the 800 KiB it replaces: the home ends at 900 KiB of its 1 MiB.
  archives[kRestoreArchive] = {{"metadata.json", metadata.dump()},
                               {"public_html/site.bin", std::string(900 * kKiB, 'n')}};
  backup::BackupRestorer handler(*db, cfg, remote());
  // Adding the new file to the old one would give 1700 KiB and be refused. The old file is
  // overwritten, so its size has to be taken off first, and 900 KiB fits within 1024 KiB.
  handler.startRestore("over", {}, {.Username = "bob", .FileName = kRestoreArchive, .SelectedDomains = {"bob.test"}});
  EXPECT_EQ(logOf("over").step, "Complete") << logOf("over").lines.back();
  EXPECT_EQ(fs::file_size(home / "public_html" / "site.bin"), 900 * kKiB);

  // 900 KiB beside the 900 KiB that stay would end at 1.8 MiB.
  archives[kRestoreArchive] = {{"metadata.json", metadata.dump()},
                               {"public_html/more.bin", std::string(900 * kKiB, 'm')},
                               {"_databases/bob_shop.sql", "CREATE TABLE t (a INT);"}};
  ::testing::internal::CaptureStdout();
  handler.startRestore("beside", {},
                       {.Username = "bob",
                        .FileName = kRestoreArchive,
                        .SelectedDomains = {"bob.test"},
                        .SelectedDatabases = {"bob_shop"}});
  const std::string printed = ::testing::internal::GetCapturedStdout();
  const RestoreTaskLog log = logOf("beside");
  EXPECT_EQ(log.status, "failed");
  EXPECT_EQ(log.step, "Restoring Files");
  // The quota is 1048576 bytes and the home already holds 921600, which leaves 126976. The need is
  // exactly the 900 KiB of more.bin: the database dump is not counted, as it does not land in the
  // home.
  EXPECT_THAT(log.lines.back(), HasSubstr("the restore needs 921600 bytes, but only 126976 bytes are available"));
  EXPECT_FALSE(fs::exists(home / "public_html" / "more.bin"));
  // The refusal in the file step has to end the whole task before the database step, or bob_shop
  // would be replaced although the restore is reported as failed.
  EXPECT_THAT(printed, ::testing::Not(HasSubstr("bob_shop"))) << "no database is dropped or loaded either";
}

TEST_F(RestoreTaskTest, ADataStepFailureStillLeavesACompleteAccount) {
  // Empty metadata means that each field of the account must come from a fallback.
  nlohmann::json metadata = nlohmann::json::object();
  backup::AccountRestorer restorer(*db, cfg);
  // The last argument is the step that puts the data back. It runs after the account has been
  // recreated, so its error is reported with a prefix saying so, and the rows written before it
  // stay.
  const Result<void> done = restorer.performFullRestoreFrom(
      "dana", metadata, [](const std::string&) -> Result<void> { return internal("disk full"); });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "account recreated, but some data was not restored: disk full");
  const database::Row account = rowOf("SELECT email, package_id, domain FROM accounts WHERE username = 'dana'");
  EXPECT_EQ(account.text(0), "dana@localhost");
  EXPECT_EQ(account.text(1), "cheap");
  EXPECT_EQ(account.text(2), "");
  // The answer is the warning text itself, the same line that a partial restore puts in its log.
  EXPECT_THAT(restorer.restoreDBUser(metadata, "x", "dana", "other_app"),
              ::testing::Eq("skipped database user other_app (not owned by account)"));
  // The data step given here succeeds, so the failure can only come from the user name.
  EXPECT_FALSE(
      restorer.performFullRestoreFrom("Dana!", metadata, [](const std::string&) -> Result<void> { return {}; }));
  // A domain that is not valid is stored as empty without failing the restore, and the valid email
  // beside it is kept.
  nlohmann::json odd = {{"account", {{"domain", "not a <domain>"}, {"email", "erin@example.test"}}}};
  ASSERT_TRUE(restorer.performFullRestoreFrom("erin", odd, [](const std::string&) -> Result<void> { return {}; }));
  EXPECT_EQ(rowOf("SELECT domain FROM accounts WHERE username = 'erin'").text(0), "");
  EXPECT_EQ(rowOf("SELECT email FROM accounts WHERE username = 'erin'").text(0), "erin@example.test");
}

}  // namespace
}  // namespace korvel
