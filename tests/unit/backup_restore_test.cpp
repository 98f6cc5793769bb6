// Restores from backup archives: the selection of entries and databases, extraction into a home
// (confinement, links, modes, the problem list), the account recreation steps on a real panel
// database, and the restore tasks with the remote store stood in for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "backup/account_restore.h"
#include "backup/archive_restore.h"
#include "backup/restore.h"
#include "config/config.h"
#include "config/paths.h"
#include "handlers/backup_restore.h"
#include "support/auth_fixture.h"
#include "support/temp_dir.h"
#include "support/test_zip.h"
#include "support/text_files.h"
#include "system/host_form.h"
#include "system/mariadb.h"
#include "system/safety.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using Entry = testing::TestZipEntry;

// Reads the mode with lstat, so a link reports on itself and not on its target. A failed lstat
// gives 07777 + 1, a value the mask can never produce, so a missing file fails a mode comparison
// instead of matching by chance.
unsigned restoreModeOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 07777 + 1;
  return info.st_mode & 07777;
}

// Success becomes the empty text, so one string comparison covers both outcomes and a HasSubstr
// check can run on the result without first asking whether there is an error.
std::string restoreErrorText(const Result<void>& r) { return r ? std::string() : r.error().message(); }

// --- Pure rules ---

TEST(RestoreRules, ProblemListsAreCappedAtTwenty) {
  struct RestoreProblemCase {
    std::size_t count;
    std::string expected;  // "" for success
  };
  // Builds the expected list with the separator before every item but the first: listOf(3) is "p0;
  // p1; p2".
  auto listOf = [](std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += (i ? "; p" : "p") + std::to_string(i);
    return text;
  };
  // The cases sit on both sides of the cap. Twenty problems are listed without a tail, while 21
  // keep p0 to p19 and count 21 - 20 = 1 more. An empty list has to be a success, not an error
  // with an empty text.
  const RestoreProblemCase cases[] = {
      {0, ""},
      {1, "restore finished with problems: p0"},
      {20, "restore finished with problems: " + listOf(20)},
      {21, "restore finished with problems: " + listOf(20) + "; \u2026 and 1 more"},
      {25, "restore finished with problems: " + listOf(20) + "; \u2026 and 5 more"},
  };
  for (const RestoreProblemCase& c : cases) {
    std::vector<std::string> problems;
    for (std::size_t i = 0; i < c.count; ++i) problems.push_back("p" + std::to_string(i));
    EXPECT_EQ(restoreErrorText(backup::restoreProblemsResult(problems)), c.expected) << c.count;
  }
}

// Covers two rules that work together in a restore: the entry's path gives the database name, and
// the name decides whether the account may have it loaded. An empty name means that the entry is
// no dump.
TEST(RestoreRules, DumpEntriesNameTheirDatabaseAndOwnerIsByPrefix) {
  EXPECT_EQ(backup::backupDumpDatabase("_databases/bob_shop.sql"), "bob_shop");
  // Folders between _databases/ and the file are dropped from the name. The two refusals that
  // follow show that the ending must be .sql and that _databases has to be the first folder of the
  // path.
  EXPECT_EQ(backup::backupDumpDatabase("_databases/x/bob_blog.sql"), "bob_blog");
  EXPECT_EQ(backup::backupDumpDatabase("_databases/bob_shop.txt"), "");
  EXPECT_EQ(backup::backupDumpDatabase("public_html/_databases/a.sql"), "");
  struct RestoreOwnerCase {
    const char* db;
    bool owned;
  };
  // A database belongs to the account if it has exactly its name or begins with the name and an
  // underscore. "bobby" begins with "bob" but has no underscore there, "bo" is too short, and
  // "BOB_shop" shows that case counts.
  for (const RestoreOwnerCase& c : {RestoreOwnerCase{"bob", true},
                                    {"bob_shop", true},
                                    {"bobby", false},
                                    {"other", false},
                                    {"bo", false},
                                    {"BOB_shop", false}}) {
    EXPECT_EQ(backup::accountOwnsDatabase("bob", c.db), c.owned) << c.db;
  }
  // With the panel's accounts: a longer account name claims what begins with it.
  const std::vector<std::string> accounts = {"bob", "bob_x", "alice"};
  // "bob_x_shop" begins with "bob_" too, but the account bob_x has the longer claim and takes it,
  // as it takes "bob_x" itself. "bob_xy_shop" stays with bob, because it neither equals "bob_x"
  // nor begins with "bob_x_".
  for (const RestoreOwnerCase& c : {RestoreOwnerCase{"bob_shop", true},
                                    {"bob_x_shop", false},
                                    {"bob_x", false},
                                    {"bob_xy_shop", true},
                                    {"alice_shop", false}}) {
    EXPECT_EQ(backup::accountOwnsDatabase("bob", c.db, accounts), c.owned) << c.db;
  }
  EXPECT_TRUE(backup::accountOwnsDatabase("bob_x", "bob_x_shop", accounts));
  // carol is not in the list. The list can only take a database away in favour of a longer name,
  // so the account asked about need not be there yet.
  EXPECT_TRUE(backup::accountOwnsDatabase("carol", "carol_shop", accounts)) << "an account being recreated";
}

class RestoreSelection : public ::testing::Test {
 protected:
  // Development mode has to be on before a test asks system::HomeDir for the home from which it
  // builds its document roots.
  void SetUp() override { system::setDevModeForTesting(true); }
};

TEST_F(RestoreSelection, DomainsChooseTheEntriesBelowTheirDocumentRoot) {
  const std::string home = system::HomeDir("bob");
  // One domain for each outcome: a folder with entries in the archive, the home itself, a folder
  // the archive does not hold, and a path outside the home. The last element is a plain string,
  // which must be passed over without failing the others.
  const nlohmann::json domains = nlohmann::json::array({
      {{"name", "shop.test"}, {"document_root", home + "/shop"}},
      {{"name", "home.test"}, {"document_root", home}},
      {{"name", "absent.test"}, {"document_root", home + "/absent"}},
      {{"name", "away.test"}, {"document_root", "/elsewhere/site"}},
      "not an object",
  });
  // "shopx/b.txt" begins with the letters of "shop" but lies in another folder, so a prefix
  // comparison that ignored the slash would choose it by mistake.
  const std::vector<std::string> entries = {
      "metadata.json", "public_html/", "public_html/index.html", "shop/", "shop/a.txt", "shopx/b.txt", "other/c.txt"};
  const std::map<std::string, std::string> roots = backup::domainRelRoots("bob", domains, entries);
  // A root is relative to the home, and the empty root stands for the whole home. That is the
  // right answer for home.test, and the fallback when no entry lies below the root (absent.test)
  // or the root lies outside the home (away.test).
  EXPECT_EQ(roots.at("shop.test"), "shop");
  EXPECT_EQ(roots.at("home.test"), "");
  EXPECT_EQ(roots.at("absent.test"), "");
  EXPECT_EQ(roots.at("away.test"), "");
  // The key public_html is present although no domain has that name, so the main folder can be
  // selected like a domain.
  EXPECT_EQ(roots.at("public_html"), "public_html");

  struct RestoreSelectionCase {
    std::vector<std::string> selected;
    bool allFiles;
    std::vector<std::string> chosen;
  };
  // Skips the first entry, metadata.json, which belongs to the archive and is not a file of the
  // home.
  const std::vector<std::string> files(entries.begin() + 1, entries.end());
  // A selected name with an empty root chooses every file, so home.test and absent.test both give
  // the full list. A name without a root, unknown.test, chooses nothing. An empty selection also
  // chooses nothing unless the flag for all files is set.
  const RestoreSelectionCase cases[] = {
      {{"shop.test"}, false, {"shop/", "shop/a.txt"}},
      {{"public_html"}, false, {"public_html/", "public_html/index.html"}},
      {{"home.test"}, false, files},
      {{"absent.test"}, false, files},
      {{"unknown.test"}, false, {}},
      {{}, false, {}},
      {{}, true, files},
  };
  for (const RestoreSelectionCase& c : cases) {
    std::vector<std::string> chosen;
    for (const std::string& name : files) {
      if (backup::restoreEntryChosen(name, c.selected, roots, c.allFiles)) chosen.push_back(name);
    }
    // The label must not call front() on an empty selection, which would be undefined behaviour,
    // so "-" stands in for it.
    EXPECT_THAT(chosen, ElementsAreArray(c.chosen)) << (c.selected.empty() ? "-" : c.selected.front());
  }
  // Domains may be a JSON null, as with metadata that lists none. As no entry lies below
  // public_html/ here, its root falls back to the whole home.
  EXPECT_EQ(backup::domainRelRoots("bob", nlohmann::json(), {"a/b.txt"}).at("public_html"), "");
}

// Ownership of databases goes by prefix, so with both bob and bob_x on one panel a name such as
// bob_x_shop would fit either account. The check must therefore catch the pair in both directions,
// whichever of the two exists already.
TEST(RestoreRules, UsernamesThatAreAnotherAccountsNamePlusUnderscoreClash) {
  struct RestoreClashCase {
    const char* user;
    std::vector<std::string> others;
    bool clash;
  };
  // The account's own name in the list is no clash, nor are two names that merely share a
  // beginning: "bobby" lacks the underscore after "bob", and bob_x and bob_y do not extend each
  // other.
  const RestoreClashCase cases[] = {
      {"bob", {"bob_x"}, true}, {"bob_x", {"bob"}, true},    {"bob", {"bobby", "alice"}, false},
      {"bob", {"bob"}, false},  {"bob_x", {"bob_y"}, false}, {"bob", {}, false},
  };
  for (const RestoreClashCase& c : cases) {
    // The function answers with a text that is empty when there is no clash, hence the negated
    // empty().
    EXPECT_EQ(!backup::restoreNameClash(c.user, c.others).empty(), c.clash) << c.user;
  }
}

TEST(RestoreRules, RunDatesAreRealCalendarDays) {
  struct RestoreDateCase {
    const char* date;
    bool valid;
  };
  // The form and the calendar are both checked. February 29 exists in 2024 but not in 2025,
  // "2025-3-1" lacks the leading zeros, and "2025-03-01x" shows that nothing may follow the day.
  for (const RestoreDateCase& c : {RestoreDateCase{"2025-03-01", true},
                                   {"2024-02-29", true},
                                   {"2025-02-29", false},
                                   {"2025-02-30", false},
                                   {"2025-3-1", false},
                                   {"2025-13-01", false},
                                   {"2025-03-01x", false},
                                   {"", false},
                                   {"2025/03/01", false}}) {
    EXPECT_EQ(backup::validRunDate(c.date), c.valid) << c.date;
  }
}

TEST(RestoreRules, RunArchivesAreFilteredAndTheNewestComesLast) {
  auto listed = [](std::string name, std::string user, std::int64_t at) {
    backup::BackupFileInfo file;
    file.FileName = std::move(name);
    file.Username = std::move(user);
    file.Timestamp = at;
    return file;
  };
  // The listing is deliberately out of order, with time 300 before 200 and 100, so the expected
  // order can only come from sorting. The entry of user "Bad" fits the day and has a usable time,
  // so its name alone can be the ground for dropping it.
  const std::vector<backup::BackupFileInfo> listing = {
      listed("2025-03-01/05-00-00/bob_b_300.zip.enc", "bob", 300),
      listed("2025-03-01/02-00-00/bob_a_200.zip.enc", "bob", 200),
      listed("2025-03-01/02-00-00/amy_a_100.zip.enc", "amy", 100),
      listed("2025-03-01/02-00-00/Bad_a_100.zip.enc", "Bad", 100),
      listed("2025-03-02/02-00-00/bob_a_900.zip.enc", "bob", 900),
  };
  auto names = [](const std::vector<backup::BackupFileInfo>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.FileName);
    return out;
  };
  // The prefix of a day takes in all runs of that day, ordered by timestamp: 100, 200, 300.
  // Restoring in this order lets bob's newer archive come after his older one.
  EXPECT_THAT(names(backup::runArchives(listing, "2025-03-01/")),
              ElementsAre("2025-03-01/02-00-00/amy_a_100.zip.enc", "2025-03-01/02-00-00/bob_a_200.zip.enc",
                          "2025-03-01/05-00-00/bob_b_300.zip.enc"));
  // A prefix that includes the time narrows the result to that single run.
  EXPECT_THAT(names(backup::runArchives(listing, "2025-03-01/05-00-00/")),
              ElementsAre("2025-03-01/05-00-00/bob_b_300.zip.enc"));
  // A day without archives gives an empty list.
  EXPECT_THAT(names(backup::runArchives(listing, "2025-03-03/")), ElementsAre());
}

TEST(RestoreRules, LogTimesAndMetadataOwners) {
  // The stored time is taken as UTC already: the space becomes T and a Z is added, with no shift
  // of the hour.
  EXPECT_EQ(handlers::restorationLogTime("2025-03-01 14:05:09"), "2025-03-01T14:05:09Z");
  struct RestoreOwnerMetaCase {
    nlohmann::json metadata;
    bool accepted;
  };
  // Besides another account's name, a username that is a number and metadata with no account at
  // all must be refused as ordinary errors, without an exception from the JSON library.
  const RestoreOwnerMetaCase cases[] = {
      {{{"account", {{"username", "bob"}}}}, true},
      {{{"account", {{"username", "bob_x"}}}}, false},
      {{{"account", {{"username", 7}}}}, false},
      {{{"users", nullptr}}, false},
  };
  for (const RestoreOwnerMetaCase& c : cases) {
    EXPECT_EQ(backup::checkMetadataUser(c.metadata, "bob").has_value(), c.accepted) << c.metadata.dump();
  }
}

// --- Extraction into a home (development form: no identity switch, no SQL) ---

class RestoreExtractTest : public ::testing::Test {
 protected:
  // The home lies two levels below the temporary folder. An entry "../../escaped.txt" would thus
  // land inside that folder, where a test can look for it without touching the rest of the system.
  void SetUp() override {
    dir_ = testing::TempDir("korvel-restore-");
    system::setDevModeForTesting(true);
    target_ = dir_.path() / "home" / "bob";
    fs::create_directories(target_);
  }

  // Writes an archive with the entries in the given order, duplicates included. A test that needs
  // two archives at once must pass a second name, or the later one replaces b.zip. The check
  // inside is EXPECT because the fatal ASSERT macros work only in functions that return void.
  std::string zipOf(const std::vector<Entry>& entries, const std::string& name = "b.zip") {
    const std::string path = (dir_.path() / name).string();
    const Result<void> written = testing::writeTestZip(path, entries);
    EXPECT_TRUE(written) << restoreErrorText(written);
    return path;
  }

  testing::TempDir dir_;
  fs::path target_;
};

TEST_F(RestoreExtractTest, EntriesStayInsideTheHomeWithTheirModesAndLinksComeBackAsLinks) {
  testing::writeText(dir_.path() / "outside.txt", "outside");
  fs::create_directories(target_ / "public_html");
  // The home already holds a link to a file outside it, under the name of an archive entry.
  // Opening that name in the ordinary way would write to outside.txt.
  fs::create_symlink(dir_.path() / "outside.txt", target_ / "public_html" / "planted.txt");
  testing::writeText(target_ / "public_html" / "keep.txt", "old");
  ::chmod((target_ / "public_html" / "keep.txt").c_str(), 0600);
  const std::string zip = zipOf({
      {"metadata.json", R"({"databases":[{"name":"bob_shop"},{"name":"other"}]})"},
      {"public_html/", "", 0755, Entry::Kind::Folder},
      {"public_html/index.html", "<h1>hi</h1>", 0777},
      {"public_html/zero.txt", "z", 0000},
      {"public_html/keep.txt", "new", 0644},
      {"public_html/planted.txt", "through the link", 0644},
      {"public_html/link", "/etc/passwd", 0777, Entry::Kind::Symlink},
      {"../../escaped.txt", "x"},
      {"/abs.txt", "y"},
      {"_databases/bob_shop.sql", "CREATE TABLE t (a INT);"},
      {"_databases/other.sql", "DROP DATABASE mysql;"},
  });
  // One run mixes good and refused entries, so the checks after it also show that a refused entry
  // does not stop those that follow.
  const Result<void> restored = backup::ExtractAndRestoreBackupZip(zip, target_.string(), "bob", true, true);
  const std::string text = restoreErrorText(restored);
  // The dump of "other" is listed in the metadata and still skipped, as ownership is judged by the
  // account's prefix and not by what the archive claims.
  EXPECT_THAT(text, HasSubstr("skipped database not owned by account: other"));
  EXPECT_THAT(text, HasSubstr("public_html/planted.txt: "));
  // Entries whose names lead out of the home are left out without a problem line, unlike the
  // planted link, which is reported.
  EXPECT_THAT(text, Not(HasSubstr("escaped")));

  EXPECT_EQ(testing::readText(target_ / "public_html" / "index.html"), "<h1>hi</h1>");
  // The stated modes are limited: 0777 loses the write bits of group and others and becomes 0755,
  // and 0000, which would leave a file its owner cannot read, becomes 0644.
  EXPECT_EQ(restoreModeOf(target_ / "public_html" / "index.html"), 0755U);
  EXPECT_EQ(restoreModeOf(target_ / "public_html" / "zero.txt"), 0644U);
  EXPECT_EQ(testing::readText(target_ / "public_html" / "keep.txt"), "new");
  // A file that was there before keeps its own mode: the content is new, but 0600 is not widened
  // to the archive's 0644.
  EXPECT_EQ(restoreModeOf(target_ / "public_html" / "keep.txt"), 0600U);
  EXPECT_EQ(testing::readText(dir_.path() / "outside.txt"), "outside");
  // A link may point anywhere, as the account can make it itself; it is made, never followed.
  EXPECT_EQ(fs::read_symlink(target_ / "public_html" / "link"), "/etc/passwd");
  // Seen from the home, "../../" is the temporary folder. The next check covers a landing place
  // one level lower, directly beside the account's home.
  EXPECT_FALSE(fs::exists(dir_.path() / "escaped.txt"));
  EXPECT_FALSE(fs::exists(dir_.path() / "home" / "escaped.txt"));
  // An absolute name is neither reinterpreted as a path below the home nor written at the root of
  // the file system.
  EXPECT_FALSE(fs::exists(target_ / "abs.txt"));
  EXPECT_FALSE(fs::exists("/abs.txt"));
  // The panel's own entries steer the restore and must not turn up among the account's files.
  EXPECT_FALSE(fs::exists(target_ / "metadata.json"));
  EXPECT_FALSE(fs::exists(target_ / "_databases"));
}

// A link entry replaces a file or a link of its name without following it, never a folder, and
// is refused with a problem line when its target could not be a link's, or its folder is reached
// through a link.
TEST_F(RestoreExtractTest, LinksReplaceFilesAndLinksButNeverFoldersOrHostileTargets) {
  testing::writeText(dir_.path() / "outside" / "secret.txt", "outside");
  testing::writeText(target_ / "public_html" / "wp-config.php", "old copy");
  fs::create_symlink(dir_.path() / "outside" / "secret.txt", target_ / "public_html" / "planted");
  testing::writeText(target_ / "public_html" / "uploads" / "photo.jpg", "jpeg");
  // A link to a folder outside, so that the entry "through/made" would leave the home by way of
  // its parent folder although its name looks harmless.
  fs::create_directory_symlink(dir_.path() / "outside", target_ / "through");
  // The first two links replace a file and a link, and the last needs its folders created first.
  // PATH_MAX counts the terminating zero, so a target of PATH_MAX letters is one longer than a
  // path may be.
  const std::string zip = zipOf({
      {"metadata.json", "{}"},
      {"public_html/wp-config.php", "../shared/wp-config.php", 0777, Entry::Kind::Symlink},
      {"public_html/planted", "index.php", 0777, Entry::Kind::Symlink},
      {"public_html/uploads", "/tmp", 0777, Entry::Kind::Symlink},
      {"through/made", "x", 0777, Entry::Kind::Symlink},
      {"empty-target", "", 0777, Entry::Kind::Symlink},
      {"long-target", std::string(PATH_MAX, 'a'), 0777, Entry::Kind::Symlink},
      {"new/folder/link", "../../public_html", 0777, Entry::Kind::Symlink},
  });
  // The size listing is for data to be written, and links have none, so an archive of nothing but
  // links and metadata gives an empty list. The message below may call front() because it is
  // evaluated only if the list was not empty.
  const auto stated = backup::RestoreFileSizes(zip, "bob", {}, nlohmann::json(), true);
  ASSERT_TRUE(stated) << stated.error().message();
  EXPECT_TRUE(stated->empty()) << "a link entry counted as a file: " << stated->front().path;

  const std::string text =
      restoreErrorText(backup::ExtractAndRestoreBackupZip(zip, target_.string(), "bob", true, false));
  EXPECT_THAT(text, HasSubstr("public_html/uploads: public_html/uploads is a folder"));
  EXPECT_THAT(text, HasSubstr("through/made: "));
  EXPECT_THAT(text, HasSubstr("empty-target: "));
  EXPECT_THAT(text, HasSubstr("long-target: link target is too long"));
  // Links that were made leave no problem line. This includes "planted", where the old link was
  // replaced and its target left alone.
  EXPECT_THAT(text, Not(HasSubstr("wp-config")));
  EXPECT_THAT(text, Not(HasSubstr("planted")));
  EXPECT_THAT(text, Not(HasSubstr("new/folder")));

  EXPECT_EQ(fs::read_symlink(target_ / "public_html" / "wp-config.php"), "../shared/wp-config.php");
  EXPECT_EQ(fs::read_symlink(target_ / "public_html" / "planted"), "index.php");
  EXPECT_EQ(fs::read_symlink(target_ / "new" / "folder" / "link"), "../../public_html");
  EXPECT_EQ(testing::readText(dir_.path() / "outside" / "secret.txt"), "outside");
  // symlink_status looks at the name itself. Following it would report a dangling link as absent,
  // and "made" pointing to "x" would be just such a link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.path() / "outside" / "made")));
  EXPECT_EQ(testing::readText(target_ / "public_html" / "uploads" / "photo.jpg"), "jpeg");
  EXPECT_FALSE(fs::exists(fs::symlink_status(target_ / "empty-target")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target_ / "long-target")));
  // Links are first made under a temporary name, and none of these may remain after successes or
  // failures. The iterator does not enter linked folders by default, so it stays within the home.
  for (const auto& entry : fs::recursive_directory_iterator(target_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".korvel-link-")) << entry.path();
  }
}

// The restore's room is checked for what the entries state, so an entry whose data inflates
// past its stated size is refused there and never written beyond it.
TEST_F(RestoreExtractTest, AnEntryIsNeverWrittenPastTheSizeItStates) {
  std::string data(600000, 'z');
  // The last field makes the entry state 1000 bytes while its data inflates to 600000.
  const std::string zip = zipOf({{"metadata.json", "{}"},
                                 {"public_html/small.txt", "fine"},
                                 {"public_html/liar.bin", data, 0644, Entry::Kind::File, 1000}});
  const auto stated = backup::RestoreFileSizes(zip, "bob", {}, nlohmann::json(), true);
  ASSERT_TRUE(stated) << stated.error().message();
  // metadata.json is not counted. The assertion must stop the test here on any other size, because
  // the next lines index the second element.
  ASSERT_EQ(stated->size(), 2U);
  EXPECT_EQ((*stated)[1].path, "public_html/liar.bin");
  EXPECT_EQ((*stated)[1].bytes, 1000U);
  const std::string text =
      restoreErrorText(backup::ExtractAndRestoreBackupZip(zip, target_.string(), "bob", true, false));
  EXPECT_THAT(text, HasSubstr("public_html/liar.bin: "));
  EXPECT_EQ(testing::readText(target_ / "public_html" / "small.txt"), "fine");
  // Up to 1000 bytes may already be on disk when the excess is noticed. file_size throws for a
  // missing file, so the check also expects that the partial file is there.
  EXPECT_LE(fs::file_size(target_ / "public_html" / "liar.bin"), 1000U);
}

TEST_F(RestoreExtractTest, TwentyFiveFailedEntriesListTwentyAndCountTheRest) {
  std::vector<Entry> entries{{"metadata.json", "{}"}};
  for (int i = 0; i < 25; ++i) {
    // Two digits give all names the same width, so the failures can be told apart by text and f00
    // to f24 appear in archive order.
    const std::string name = fmt::format("f{:02}", i);
    fs::create_directories(target_ / name);  // a folder where the archive has a file
    entries.push_back({name, "data"});
  }
  const std::string text =
      restoreErrorText(backup::ExtractAndRestoreBackupZip(zipOf(entries), target_.string(), "bob", true, false));
  EXPECT_THAT(text, ::testing::StartsWith("restore finished with problems: f00: "));
  // Of the 25 failures f00 to f19 are spelled out, and 25 - 20 = 5 are counted.
  EXPECT_THAT(text, ::testing::EndsWith("; \u2026 and 5 more"));
  EXPECT_THAT(text, HasSubstr("f19: "));
  EXPECT_THAT(text, Not(HasSubstr("f20: ")));
}

TEST_F(RestoreExtractTest, GranularRestoresTakeOnlyWhatWasChosen) {
  const std::string home = system::HomeDir("bob");
  const nlohmann::json domains = nlohmann::json::array({{{"name", "shop.test"}, {"document_root", home + "/shop"}}});
  // The metadata lists both databases and both have dump entries, so only the hyphen in
  // "bob_bad-name" can make the difference later on.
  const std::string zip = zipOf({
      {"metadata.json", R"({"databases":[{"name":"bob_bad-name"},{"name":"bob_shop"}]})"},
      {"public_html/index.html", "main"},
      {"shop/index.html", "shop"},
      {"_databases/bob_bad-name.sql", "SELECT 1;"},
      {"_databases/bob_shop.sql", "SELECT 1;"},
  });
  // shop.test leads to the folder shop through its document root, so the entry under public_html
  // must stay out even though it is a file of the same home.
  const Result<void> restored = backup::ExtractAndRestoreGranularBackupZip(zip, target_.string(), "bob", {"shop.test"},
                                                                           {"bob_shop"}, domains, false, false);
  EXPECT_TRUE(restored) << restoreErrorText(restored);
  EXPECT_EQ(testing::readText(target_ / "shop" / "index.html"), "shop");
  EXPECT_FALSE(fs::exists(target_ / "public_html" / "index.html"));

  // The panel dumps no database of a name the dump command refuses, so an entry of that name is
  // never taken for a dump.
  ::testing::internal::CaptureStdout();
  // Nothing is named this time, and the last flag asks for all databases. The development form
  // prints a line for each database instead of running SQL, which is why the output is captured.
  const std::string all = restoreErrorText(
      backup::ExtractAndRestoreGranularBackupZip(zip, target_.string(), "bob", {}, {}, domains, false, true));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(all, "");
  EXPECT_THAT(printed, HasSubstr("Restoring database bob_shop\n"));
  EXPECT_THAT(printed, Not(HasSubstr("bob_bad-name")));
  // rfind with position 0 can match only at the very start, so the comparison with 0 demands that
  // the message begins with this text.
  EXPECT_EQ(restoreErrorText(backup::ExtractAndRestoreBackupZip((dir_.path() / "none.zip").string(), target_.string(),
                                                                "bob", true, true))
                .rfind("failed to open backup: ", 0),
            0U);
  // The username is checked even though the archive itself is good.
  EXPECT_THAT(restoreErrorText(backup::ExtractAndRestoreBackupZip(zip, target_.string(), "Bob!", true, true)),
              HasSubstr("invalid account username"));
}

TEST_F(RestoreExtractTest, ArchivesAreCheckedWholeBeforeAFullRestore) {
  // Bytes that do not compress, so that the middle of the archive is the dump's deflated data.
  std::string dump(200000, '\0');
  // A small xorshift generator with a fixed start gives the same bytes on each run. The start must
  // not be zero, because shifts and XORs would then give zero for ever and the dump would compress
  // to almost nothing.
  std::uint32_t state = 2463534242U;
  for (char& c : dump) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = static_cast<char>(state);
  }
  const std::string good =
      zipOf({{"metadata.json", R"({"databases":[{"name":"bob_shop"}]})"}, {"_databases/bob_shop.sql", dump}});
  // Checking the archive also yields the set of databases whose dumps it holds, so a caller learns
  // what a full restore would load before anything is changed.
  const auto verified = backup::VerifyBackupZip(good);
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(*verified, std::set<std::string>{"bob_shop"});
  // The separate file name matters: the good archive is read again further down and must not be
  // overwritten.
  const auto noMetadata = backup::VerifyBackupZip(zipOf({{"a.txt", "a"}}, "nometa.zip"));
  ASSERT_FALSE(noMetadata);
  EXPECT_THAT(noMetadata.error().message(), HasSubstr("no metadata.json"));
  std::string bytes = testing::readText(good);
  // The dump makes up nearly the whole file, so the middle byte is part of its data. The headers
  // stay intact, and the damage shows only when the data is read and checked.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
  testing::writeText(dir_.path() / "bad.zip", bytes);
  EXPECT_FALSE(backup::VerifyBackupZip((dir_.path() / "bad.zip").string()));
  const auto dumps = backup::BackupDumps(good);
  ASSERT_TRUE(dumps);
  EXPECT_EQ(dumps->size(), 1U);
  EXPECT_TRUE(dumps->contains("bob_shop"));
}

// The home is stored under its own names beside the panel's entries: a home holding its own
// metadata.json and a folder _databases of .sql files gets them back as files, and only the dumps
// the panel added after the home (those its metadata lists) are loaded.
TEST_F(RestoreExtractTest, AHomesOwnMetadataAndDumpNamedFilesComeBackAsFiles) {
  // Duplicate names are told apart by position: the first metadata.json is the panel's and the
  // second the home's, while for bob_shop.sql the home's copy comes first and the panel's dump
  // last. Reordering these entries changes what the test means.
  const std::string zip = zipOf({
      {"metadata.json", R"({"databases":[{"name":"bob_shop"}]})"},
      {"_databases/", "", 0755, Entry::Kind::Folder},
      {"_databases/bob_blog.sql", "the home's notes"},
      {"_databases/bob_shop.sql", "the home's copy"},
      {"metadata.json", "the home's metadata"},
      {"public_html/index.html", "main"},
      {"_databases/bob_shop.sql", "CREATE TABLE t (a INT);"},
  });
  ::testing::internal::CaptureStdout();
  const Result<void> restored = backup::ExtractAndRestoreBackupZip(zip, target_.string(), "bob", true, true);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(restored) << restoreErrorText(restored);
  EXPECT_THAT(printed, HasSubstr("Restoring database bob_shop\n"));
  // bob_blog has the form of a dump of this account, but the metadata does not list it, so it is
  // only a file.
  EXPECT_THAT(printed, Not(HasSubstr("bob_blog")));
  EXPECT_EQ(testing::readText(target_ / "_databases" / "bob_blog.sql"), "the home's notes");
  // The copy in the home has to come from the earlier entry; the text of the later one is the dump
  // and must not overwrite it.
  EXPECT_EQ(testing::readText(target_ / "_databases" / "bob_shop.sql"), "the home's copy");
  EXPECT_EQ(testing::readText(target_ / "metadata.json"), "the home's metadata");
  EXPECT_EQ(testing::readText(target_ / "public_html" / "index.html"), "main");

  const auto verified = backup::VerifyBackupZip(zip);
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(*verified, std::set<std::string>{"bob_shop"});
  const auto dumps = backup::BackupDumps(zip);
  ASSERT_TRUE(dumps) << dumps.error().message();
  EXPECT_EQ(*dumps, std::set<std::string>{"bob_shop"});

  // Without databases in the backup, nothing of the home is loaded.
  const std::string noDumps =
      zipOf({{"metadata.json", R"({"databases":null})"}, {"_databases/bob_shop.sql", "x"}}, "nodumps.zip");
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(backup::ExtractAndRestoreBackupZip(noDumps, target_.string(), "bob", true, true));
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), Not(HasSubstr("Restoring database")));
  // The same path held "the home's copy" after the first restore, so "x" shows that this entry was
  // really extracted as a file.
  EXPECT_EQ(testing::readText(target_ / "_databases" / "bob_shop.sql"), "x");
}

TEST_F(RestoreExtractTest, StartUpRemovesOnlyTheDecryptedCopiesAKilledRestoreLeft) {
  // The data directory is a process-wide setting. It is kept here and put back before the checks,
  // so that later tests do not work in this temporary folder.
  const std::string previous = config::dataDir();
  config::setDataDir((dir_.path() / "data").string());
  const fs::path tmp = config::PrivateTmpDir();
  testing::writeText(tmp / "restore-a1b2c3.zip", "plain archive");
  testing::writeText(tmp / "build-x.zip", "not a restore's");
  // A folder whose name fits the pattern of a decrypted copy: the clean-up may remove plain files
  // only.
  fs::create_directories(tmp / "restore-folder.zip");
  backup::RemoveStaleRestoreCopies();
  config::setDataDir(previous);
  EXPECT_FALSE(fs::exists(tmp / "restore-a1b2c3.zip"));
  EXPECT_TRUE(fs::exists(tmp / "build-x.zip"));
  EXPECT_TRUE(fs::is_directory(tmp / "restore-folder.zip"));
}

}  // namespace
}  // namespace korvel
