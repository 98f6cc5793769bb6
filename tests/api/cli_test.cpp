// The command-line words of the real executable: outputs, exit statuses, audit entries, and
// the settings a command-line run takes over from the service unit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/stream.h"
#include "database/db.h"
#include "snapshot/manifest.h"
#include "snapshot/repo.h"
#include "snapshot/store.h"
#include "support/panel.h"
#include "support/panel_db.h"
#include "support/temp_dir.h"
#include "system/process.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// What one finished run of the executable left behind. korvel() fills it after the process has
// ended, so a test compares exit status and text first and then looks at the files and audit rows
// the run wrote.
struct CliRun {
  // The tests expect 0 for success, 1 for a failed or refused command and 2 for a usage error; -1
  // is none of these, so an unfilled run cannot pass for a result.
  int status = -1;
  std::string out;
  // Taken from the process runner's general output, which no longer holds standard output because
  // korvel() asks for that separately.
  std::string err;
};

// One audit_logs row in the column order auditRows() selects. The user id is optional because the
// column can be NULL, as it is for a command run from the shell.
struct AuditRow {
  std::optional<std::string> userId;
  std::string action;
  std::string targetType;
  std::string targetId;
  std::string details;
};

// Splits at newlines and keeps blank lines in the middle, while a final newline adds no empty
// entry: "a\n\nb\n" gives "a", "" and "b". Empty text gives no lines at all, which the checks for
// an empty log rely on.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Runs the built executable as a child process inside a temporary directory. SetUp() plants a fake
// systemctl there, korvel() starts the binary with a closed set of environment variables, and
// auditRows() and read() then inspect what it left on disk. No database exists after SetUp(); a
// test that needs one calls createDatabase() first, and several tests depend on its absence.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Inside this namespace a plain testing:: means the project's own support helpers; GoogleTest
    // is spelled ::testing:: throughout.
    dir_ = testing::TempDir("korvel-cli-");
    fs::create_directories(dir_.path() / "bin");
    // The same place as data/tervane.db relative to the working directory korvel() sets, so a run
    // that falls back to its default path reaches this database too. The data folder itself is not
    // made here.
    dbPath_ = (dir_.path() / "data" / "tervane.db").string();
    // The service manager as a command-line run meets it: prints the unit's Environment
    // property from unit.env, or fails when systemctl.fail exists.
    const fs::path script = dir_.path() / "bin" / "systemctl";
    // The arguments are logged before the failure check, so a failing call still leaves its line.
    // A missing unit.env prints nothing and still exits 0, like a unit without settings. The
    // temporary stream closes at the end of the statement, so the script is complete before a run
    // executes it.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "echo \"$@\" >> '" << (dir_.path() / "systemctl.args").string() << "'\n"
                          << "[ -f '" << (dir_.path() / "systemctl.fail").string() << "' ] && exit 1\n"
                          << "cat '" << (dir_.path() / "unit.env").string() << "' 2>/dev/null\n"
                          << "exit 0\n";
    // A file made through a stream has no execute bit, and without one the script could not be
    // started from PATH.
    fs::permissions(script, fs::perms::owner_all);
  }

  // Opening a path creates the database, and the handle is gone on return, before the executable
  // opens the same file. A failed ASSERT leaves only this helper; the calling test goes on with
  // its failure recorded.
  static void createDatabase(const std::string& path) {
    auto db = database::DB::New(path);
    ASSERT_TRUE(db.has_value()) << db.error().message();
  }

  // Runs the executable; env entries replace the defaults, and an entry without "=" removes
  // the variable of that name.
  CliRun korvel(std::vector<std::string> args, const std::vector<std::string>& env = {},
                const std::string& input = {}) {
    // The fake systemctl's folder comes first in PATH, ahead of the system directories, so it is
    // found instead of a real one. The free port keeps a run that did start serving from colliding
    // with another process.
    std::vector<std::string> base = {"PATH=" + (dir_.path() / "bin").string() + ":" + std::string(system::kCleanPath),
                                     "TERVANE_DEV_MODE=1", "TERVANE_DB_PATH=" + dbPath_, "TERVANE_HOST=127.0.0.1",
                                     "TERVANE_PORT=" + std::to_string(testing::freePort())};
    for (const std::string& entry : env) {
      // Without "=" find() gives npos and the whole entry becomes the name. So "TERVANE_DB_PATH"
      // only removes the default, "TERVANE_DB_PATH=" replaces it with an empty value, and
      // "TERVANE_DB_PATH=/x" replaces it with a path. Whole names are compared, so a name that
      // merely begins the same is kept.
      const std::string name = entry.substr(0, entry.find('='));
      std::erase_if(base, [&](const std::string& e) { return e.substr(0, e.find('=')) == name; });
      if (entry.find('=') != std::string::npos) base.push_back(entry);
    }
    system::Command command;
    command.program = KORVEL_BINARY;
    command.args = std::move(args);
    // Relative paths used by the executable, such as data/nginx or data/home, therefore land in
    // the temporary directory and not in the folder the tests were started from.
    command.workDir = dir_.string();
    // Keeps variables of the shell or build running the tests out of the command; otherwise a
    // TERVANE_ setting there could change the outcome.
    command.inheritEnvironment = false;
    command.env = base;
    // Usage texts are expected on one stream and results on the other, so the two must not be
    // merged.
    command.separateStdout = true;
    // An empty string stands for a user who gives no answer, which the recovery prompt has to
    // treat as a refusal.
    command.stdinData = input;
    // A word that fell through into serving would never end by itself.
    command.timeout = 60s;
    const system::ProcessResult result = system::runProcess(command);
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. The caller still gets whatever was captured.
    EXPECT_FALSE(result.timedOut) << "the command did not end: " << result.output;
    return {result.exitCode, result.stdoutText, result.output};
  }

  // Reads through a connection of its own once the command has ended. Rows are ordered by creation
  // time, so rows[0] belongs to the earlier run in tests that start several. A failure to open or
  // query also returns an empty list, but the EXPECT has marked the test as failed by then.
  static std::vector<AuditRow> auditRows(const std::string& path) {
    auto db = database::DB::New(path);
    EXPECT_TRUE(db.has_value());
    if (!db) return {};
    auto rows =
        (*db)->query("SELECT user_id, action, target_type, target_id, details FROM audit_logs ORDER BY created_at");
    EXPECT_TRUE(rows.has_value());
    std::vector<AuditRow> out;
    if (!rows) return out;
    for (const database::Row& row : *rows) {
      out.push_back({row.optText(0), row.text(1), row.text(2), row.text(3), row.text(4)});
    }
    return out;
  }

  // Returns the file's bytes unchanged, which lets tests compare whole databases. A file that does
  // not exist reads as an empty string, so a systemctl log that was never written counts as no
  // calls.
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  testing::TempDir dir_;
  std::string dbPath_;
};

// A malformed command line must end with status 2, print nothing on standard output and leave no
// audit row.
TEST_F(CliTest, UsageErrorsExitTwoWithTheUsageOnStandardError) {
  // The database has to exist here: without it these words stop earlier with status 1 and the
  // missing-database message.
  createDatabase(dbPath_);
  // Pairs a command line with a fragment of the expected message. Flags are typed with two dashes
  // but reported with one, so "--bogus" comes back as "-bogus".
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"backup"}, "  korvel backup run --destination <name|id>"},
      {{"backup", "prune"}, "  korvel backup recovery-key"},
      {{"account"}, "Usage: korvel account create --domain <domain> --email <email> [options]"},
      {{"account", "create", "--domain", "a.example"}, "Usage: korvel account create"},
      {{"account", "create", "--bogus"}, "flag provided but not defined: -bogus"},
      {{"backup", "list", "--destination"}, "flag needs an argument: -destination"},
      {{"issue-ssl"}, "Usage: korvel issue-ssl <domain>"},
      {{"issue-ssl", "a.example", "b.example"}, "Usage: korvel issue-ssl <domain>"},
      {{"restore-cpmove"}, "Usage: korvel restore-cpmove <archive>"},
      {{"restore-cpmove", "a.tar.gz", "b.tar.gz"}, "Usage: korvel restore-cpmove <archive>"},
  };
  for (const auto& [args, usage] : cases) {
    const CliRun run = korvel(args);
    EXPECT_EQ(run.status, 2) << ::testing::PrintToString(args) << run.err;
    EXPECT_THAT(run.err, HasSubstr(usage)) << ::testing::PrintToString(args);
    EXPECT_THAT(run.out, IsEmpty()) << ::testing::PrintToString(args);
    // The same binary is also the server, so a word that is not recognised as a command must not
    // end up starting it.
    EXPECT_THAT(run.err, Not(HasSubstr("listening"))) << ::testing::PrintToString(args);
  }
  EXPECT_THAT(auditRows(dbPath_), IsEmpty());
}

// The development host refuses the restore, but the attempt is still audited, both as a JSON line
// on standard output and as a row in the database.
TEST_F(CliTest, RestoreCpmoveAnswersThatRestoresRunOnlyOnTheServer) {
  createDatabase(dbPath_);
  const CliRun run = korvel({"restore-cpmove", "/srv/incoming/cpmove-alice.tar.gz"});
  EXPECT_EQ(run.status, 1);
  const std::vector<std::string> out = lines(run.out);
  // The three lines are the JSON audit line, a blank line and the error. Command errors of this
  // kind go to standard output, unlike usage errors.
  ASSERT_EQ(out.size(), 3U) << run.out;
  EXPECT_THAT(out[0], StartsWith("{\"audit\":"));
  EXPECT_THAT(out[0], HasSubstr("\"username\":\"root (cli)\""));
  EXPECT_EQ(out[1], "");
  EXPECT_EQ(out[2], "error: restores only run on the server");
  const std::vector<AuditRow> rows = auditRows(dbPath_);
  ASSERT_EQ(rows.size(), 1U);
  // No panel user is behind a shell command, so the id stays NULL and the details name "root
  // (cli)" instead.
  EXPECT_EQ(rows[0].userId, std::nullopt);
  EXPECT_EQ(rows[0].action, "CLI restore-cpmove");
  EXPECT_EQ(rows[0].targetType, "archive");
  // Only the file name is recorded: "/srv/incoming/cpmove-alice.tar.gz" is stored without its
  // folder.
  EXPECT_EQ(rows[0].targetId, "cpmove-alice.tar.gz");
  // Compared in full, so the impersonator field must be present and empty.
  EXPECT_EQ(rows[0].details, "result=error user=root (cli) impersonator=");
}

// The name is repeated exactly as typed, capital included, in the output and the audit row. The
// status after "ssl=" is empty because there is no domain row to take one from.
TEST_F(CliTest, IssueSSLForADomainOutsideThePanelFails) {
  createDatabase(dbPath_);
  const CliRun run = korvel({"issue-ssl", "Nowhere.example"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, HasSubstr("Nowhere.example: ssl=\nerror: domain Nowhere.example is not in the panel\n"));
  const std::vector<AuditRow> rows = auditRows(dbPath_);
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].action, "CLI issue-ssl");
  EXPECT_EQ(rows[0].targetType, "domain");
  EXPECT_EQ(rows[0].targetId, "Nowhere.example");
  EXPECT_THAT(rows[0].details, StartsWith("result=error user=root (cli)"));
}

// The argument "x" would be a usage error for "backup" with a database present; status 1 here
// shows that the database is looked for first.
TEST_F(CliTest, CommandsOtherThanDisasterRecoveryNeedThePanelDatabase) {
  for (const char* word : {"backup", "account", "issue-ssl", "restore-cpmove"}) {
    const CliRun run = korvel({word, "x"});
    EXPECT_EQ(run.status, 1) << word;
    EXPECT_THAT(run.err, HasSubstr("panel database not found at " + dbPath_ + " (run as root on the panel server)"));
  }
  // Opening a database creates it, so the command has to test for the file beforehand. Otherwise a
  // mistyped location would leave a new, empty panel behind.
  EXPECT_FALSE(fs::exists(dir_.path() / "data")) << "the data directory must stay untouched";
}

// Recovery is meant for a server that has lost its panel, so it must get past the database check
// that stops the other words.
TEST_F(CliTest, DisasterRecoveryRunsWithoutAPanelDatabase) {
  CliRun run = korvel({"dr-restore"});
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, HasSubstr("Usage: korvel dr-restore --key <file>"));

  // With --yes there is no question, and on a development host the refusal is the whole output.
  // Neither the key file nor the folder named here is created by the test.
  run = korvel({"dr-restore", "--key", "/root/recovery.key", "--local", "/mnt/disk", "--yes"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "error: disaster recovery only runs on the server\n");
  EXPECT_FALSE(fs::exists(dbPath_)) << "no database is created";
}

// What dr-restore asks and which service-manager calls it makes around the recovery (which a
// development host refuses, so every run here ends in that refusal once it gets that far).
TEST_F(CliTest, DisasterRecoveryAsksThenStopsAndStartsTheService) {
  // The full question, repeated word for word because the output is compared exactly. No newline
  // follows it, so the answer's outcome continues on the same line.
  const std::string prompt =
      "This replaces this server's panel database, certificates and the listed accounts' files and databases "
      "with the backup. Type RESTORE to continue: ";
  const std::string refused = "error: disaster recovery only runs on the server\n";
  // One way of starting dr-restore with what it should print and do. startFails defaults to false,
  // so only the case about a failing start has to name it.
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::string input;
    int status;
    std::string out;
    bool serviceCycled;
    bool startFails = false;
  };
  // Only the exact word RESTORE continues: "restore" is cancelled, while "  RESTORE " passes
  // because surrounding blanks are dropped. --list neither asks nor touches the service, as it
  // changes nothing. With --account-only the question leaves out the panel database and
  // certificates.
  const Case cases[] = {
      {"yes", {"--yes"}, "", 1, refused, true},
      {"lower case answer", {}, "restore\n", 1, prompt + "Cancelled.\n", false},
      {"no answer", {}, "", 1, prompt + "Cancelled.\n", false},
      {"answer with blanks", {}, "  RESTORE \n", 1, prompt + refused, true},
      {"account only",
       {"--account-only"},
       "no\n",
       1,
       "This replaces the listed accounts' files and databases with the backup. Type RESTORE to continue: "
       "Cancelled.\n",
       false},
      {"list", {"--list"}, "", 1, refused, false},
      {"list at a date", {"--list", "--at", "2026-12-12"}, "", 1, refused, false},
      {"start fails", {"--yes"}, "", 1, refused + "! starting korvel failed: unit korvel failed\n", true, true},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    // Starts every case with an empty log, so calls of the previous case are not counted again.
    fs::remove(dir_.path() / "systemctl.args", ec);
    // Only its existence matters: the script below fails a start while this file is there.
    if (c.startFails) std::ofstream(dir_.path() / "start.fail") << "";
    const fs::path script = dir_.path() / "bin" / "systemctl";
    // Replaces the script from SetUp() with one that can fail "start" alone. Writing into the
    // existing file keeps its execute permission. The blanks around the failure text are
    // deliberate: the expected message holds "unit korvel failed" without them.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "echo \"$@\" >> '" << (dir_.path() / "systemctl.args").string() << "'\n"
                          << "if [ \"$1\" = start ] && [ -f '" << (dir_.path() / "start.fail").string()
                          << "' ]; then echo ' unit korvel failed '; exit 1; fi\n"
                          << "exit 0\n";
    // recovery.key is not written in this test; the development refusal is expected instead of any
    // complaint about the key.
    std::vector<std::string> args = {"dr-restore", "--key", (dir_.path() / "recovery.key").string(), "--local",
                                     dir_.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const CliRun run = korvel(args, {}, c.input);
    EXPECT_EQ(run.status, c.status) << c.name;
    EXPECT_EQ(run.out, c.out) << c.name;
    std::vector<std::string> calls = lines(read(dir_.path() / "systemctl.args"));
    // Each run first asks the service manager for the unit's settings; that query is no part of
    // stopping and starting, so it is left out of the comparison.
    std::erase_if(calls, [](const std::string& call) { return call.starts_with("show "); });
    if (c.serviceCycled) {
      // The start must follow the stop even though the recovery in between was refused; otherwise
      // a failed recovery would leave the panel down.
      EXPECT_THAT(calls, ElementsAre("stop korvel", "start korvel")) << c.name;
    } else {
      EXPECT_THAT(calls, IsEmpty()) << c.name;
    }
    // Removes the marker so that a case added after this one gets a working start again.
    fs::remove(dir_.path() / "start.fail", ec);
  }
}

// Covers a word, month 13, 30 February, a month without its leading zero, and a time without an
// offset. The last is refused because the moment would be ambiguous without a zone.
TEST_F(CliTest, DisasterRecoveryRefusesATimeItCannotRead) {
  for (const char* at : {"yesterday", "2026-13-01", "2026-02-30", "2026-1-01", "2026-12-12T15:04:05"}) {
    const CliRun run = korvel({"dr-restore", "--key", "k", "--local", "/mnt", "--yes", "--at", at});
    EXPECT_EQ(run.status, 2) << at;
    EXPECT_THAT(run.err, HasSubstr("--at: use 2026-12-12 or 2026-12-12T15:04:05+05:30\n")) << at;
    EXPECT_EQ(run.out, "") << at;
    // The log may exist, since the settings query writes to it; what must not appear in it is a
    // stop.
    EXPECT_FALSE(fs::exists(dir_.path() / "systemctl.args") &&
                 read(dir_.path() / "systemctl.args").find("stop") != std::string::npos)
        << "the service is never stopped for a bad value";
  }
}

// Each flag excludes what the other one restores. --yes is given so that no question could end the
// run first: the contradiction itself has to be caught, before the service is stopped.
TEST_F(CliTest, DisasterRecoveryRefusesPanelOnlyWithAccountOnly) {
  const CliRun run = korvel({"dr-restore", "--key", "k", "--local", "/mnt", "--yes", "--panel-only", "--account-only"});
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, HasSubstr("--panel-only and --account-only cannot be used together\n"));
  EXPECT_THAT(run.err, HasSubstr("Usage: korvel dr-restore"));
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(fs::exists(dir_.path() / "systemctl.args") &&
               read(dir_.path() / "systemctl.args").find("stop") != std::string::npos);
}

// Settings of the service unit are taken over only where the run has none of its own. Two
// databases make this visible: whichever one receives the audit row is the one the run used.
TEST_F(CliTest, ServiceSettingsFillOnlyWhatTheRunLacks) {
  // The unit's database sits in a folder with a blank, which systemctl prints in quotes.
  const std::string unitDb = (dir_.path() / "unit data" / "tervane.db").string();
  createDatabase(unitDb);
  createDatabase(dbPath_);
  // The quotes enclose the whole assignment, name included, so splitting at blanks alone would cut
  // the path after "unit". The setting in front of it checks that reading goes on past the first
  // entry.
  std::ofstream(dir_.path() / "unit.env") << "TERVANE_MAX_UPLOAD_MB=64 \"TERVANE_DB_PATH=" << unitDb << "\"\n";

  // The three runs cover the variable missing, set but empty, and set to a path. Empty counts as
  // missing. Each run names a different archive, so the audit target tells which run wrote the
  // row.
  CliRun run = korvel({"restore-cpmove", "unset.tar.gz"}, {"TERVANE_DB_PATH"});
  EXPECT_EQ(run.status, 1) << run.err;
  run = korvel({"restore-cpmove", "empty.tar.gz"}, {"TERVANE_DB_PATH="});
  EXPECT_EQ(run.status, 1) << run.err;
  run = korvel({"restore-cpmove", "own.tar.gz"});
  EXPECT_EQ(run.status, 1) << run.err;

  std::vector<std::string> unitTargets;
  for (const AuditRow& row : auditRows(unitDb)) unitTargets.push_back(row.targetId);
  // Both runs without a usable path of their own must have written to the unit's database, in the
  // order they were started.
  EXPECT_THAT(unitTargets, ElementsAre("unset.tar.gz", "empty.tar.gz"));
  std::vector<std::string> ownTargets;
  for (const AuditRow& row : auditRows(dbPath_)) ownTargets.push_back(row.targetId);
  EXPECT_THAT(ownTargets, ElementsAre("own.tar.gz"));

  // One query per run, including the last, which already had its own database path.
  EXPECT_EQ(read(dir_.path() / "systemctl.args"),
            "show -p Environment --value korvel\n"
            "show -p Environment --value korvel\n"
            "show -p Environment --value korvel\n");
}

// A service manager that fails must not stop the command; the run carries on as if the unit had no
// settings.
TEST_F(CliTest, AFailingServiceManagerLeavesTheRunToItsOwnSettings) {
  createDatabase(dbPath_);
  // A path that could not work, so the run would fail differently if this setting were used in
  // spite of the failing exit status.
  std::ofstream(dir_.path() / "unit.env") << "TERVANE_DB_PATH=/nonexistent/tervane.db\n";
  std::ofstream(dir_.path() / "systemctl.fail") << "";
  const CliRun run = korvel({"restore-cpmove", "a.tar.gz"}, {"TERVANE_DB_PATH="});
  // Without a database path of its own the run takes the default ./data/tervane.db of its
  // working directory, which is this test's database.
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.out, HasSubstr("error: restores only run on the server"));
  ASSERT_EQ(auditRows(dbPath_).size(), 1U);
  // The query was made once and not repeated after it failed.
  EXPECT_EQ(read(dir_.path() / "systemctl.args"), "show -p Environment --value korvel\n");
}

// The settings query belongs to command-line runs. The server process gets its settings from its
// own environment and must start without calling systemctl.
TEST_F(CliTest, TheServiceItselfDoesNotAskTheServiceManager) {
  std::ofstream(dir_.path() / "unit.env") << "TERVANE_HOST=0.0.0.0\n";
  testing::PanelProcess::Options options;
  // Puts the fake systemctl within reach, so that a missing log means it was not called, and not
  // merely that it was not found.
  options.env.emplace_back("PATH", (dir_.path() / "bin").string() + ":" + std::string(system::kCleanPath));
  testing::PanelProcess panel(options);
  // Waiting for an answered request means startup is over before the log is looked for.
  EXPECT_EQ(testing::httpGet(panel.port(), "/api/health").status, 200);
  EXPECT_FALSE(fs::exists(dir_.path() / "systemctl.args"));
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

// Adds a ready panel database with two packages to the plain fixture.
class CliAccountTest : public CliTest {
 protected:
  // The base SetUp() has to come first: it sets dbPath_, which the rest of this method opens.
  void SetUp() override {
    CliTest::SetUp();
    createDatabase(dbPath_);
    auto db = database::DB::New(dbPath_);
    ASSERT_TRUE(db);
    // Different prices let a test tell a package chosen by name ("Dear", 9) from the one taken by
    // default ("Cheap", 1).
    ASSERT_TRUE(
        (*db)->exec("INSERT INTO packages (id, name, price) VALUES ('p-cheap', 'Cheap', 1), "
                    "('p-dear', 'Dear', 9)"));
  }
  // Gives the first column of the first row as text, so counts are compared as strings such as
  // "3". Each call opens a new connection and sees what the last command stored.
  std::string column(const std::string& sql) {
    auto db = database::DB::New(dbPath_);
    EXPECT_TRUE(db);
    auto row = (*db)->queryRow(sql);
    return row && *row ? (*row)->text(0) : std::string("<none>");
  }
};

// Checks a whole account creation: how the options are normalised, what is stored, and that the
// password reaches the file and nothing else.
TEST_F(CliAccountTest, CreatesWithAGeneratedPasswordInARootOnlyFile) {
  const fs::path file = dir_.path() / "secret.pw";
  // An older, world-readable file is already there, so the command has to replace its content and
  // also tighten its permissions.
  std::ofstream(file) << "old";
  fs::permissions(file,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // The input is untidy on purpose. " Shop.Example " is stored as shop.example and "/public/" as
  // public, while the message and the audit row keep the domain as typed. The user name is the
  // domain without its dot cut to ten characters: "shopexample" becomes "shopexampl".
  const CliRun run = korvel({"account", "create", "--domain", " Shop.Example ", "--email", "o@shop.example",
                             "--package", "Dear", "--docroot", "/public/", "--password-file", file.string()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("Account shopexampl created for  Shop.Example . Client password saved to " +
                                 file.string() + " (root only).\n"));
  const std::string password = read(file);
  // 24 characters of password and a final newline.
  ASSERT_EQ(password.size(), 25U);
  EXPECT_EQ(password.back(), '\n');
  // Searches without the newline; with it, a password printed in the middle of a line would be
  // missed.
  EXPECT_EQ(run.out.find(password.substr(0, 24)), std::string::npos) << "the password is never printed";
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file-type bits that st_mode also carries, leaving the permissions to
  // compare with 0600.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  EXPECT_EQ(column("SELECT package_id FROM accounts"), "p-dear");
  EXPECT_EQ(column("SELECT docroot_subdir FROM domains WHERE name = 'shop.example'"), "public");
  EXPECT_TRUE(fs::is_directory(dir_.path() / "data" / "home" / "shopexampl" / "public_html" / "public"));
  const std::vector<AuditRow> rows = auditRows(dbPath_);
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].action, "CLI account create");
  EXPECT_EQ(rows[0].targetId, " Shop.Example ");
  EXPECT_THAT(rows[0].details, StartsWith("result=ok user=root (cli)"));

  // Without a package option the cheapest one is taken.
  EXPECT_EQ(korvel({"account", "create", "--domain", "two.example", "--email", "t@two.example", "--password-file",
                    (dir_.path() / "two.pw").string()})
                .status,
            0);
  EXPECT_EQ(column("SELECT package_id FROM accounts WHERE domain = 'two.example'"), "p-cheap");
}

// Writing through a link would overwrite some other file, and opening a named pipe for writing can
// block until someone reads it. The command must refuse both, and a folder as well, without
// changing what is there.
TEST_F(CliAccountTest, APasswordFileThatIsNotAPlainFileIsRefusedAndLeftAlone) {
  const fs::path target = dir_.path() / "elsewhere";
  std::ofstream(target) << "keep";
  // Mode 0604 is neither a usual default nor the 0600 of a password file, so a permission change
  // made through the link would show.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  fs::create_symlink(target, dir_.path() / "link.pw");
  ASSERT_EQ(::mkfifo((dir_.path() / "fifo.pw").c_str(), 0600), 0);
  fs::create_directory(dir_.path() / "dir.pw");
  struct Case {
    std::string file;
    std::string domain;
  };
  // Every case needs its own domain, because the account of the previous case stays in the panel.
  const Case cases[] = {
      {"link.pw", "one.example"},
      {"fifo.pw", "two.example"},
      {"dir.pw", "three.example"},
  };
  for (const Case& c : cases) {
    const std::string path = (dir_.path() / c.file).string();
    const CliRun run =
        korvel({"account", "create", "--domain", c.domain, "--email", "o@" + c.domain, "--password-file", path});
    EXPECT_EQ(run.status, 1) << c.file;
    EXPECT_THAT(run.out, HasSubstr("error: could not save the password: ")) << c.file;
    // The usual success message would be misleading here: the account was made, but nobody can
    // read its password.
    EXPECT_THAT(run.out, Not(HasSubstr("created for"))) << c.file;
  }
  EXPECT_EQ(read(target), "keep") << "the link's target is never written";
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0604U);
  // The link itself must survive; replacing it with a regular file would also count as touching
  // it.
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "link.pw"));
  // The accounts exist; only their passwords could not be kept.
  EXPECT_EQ(column("SELECT COUNT(*) FROM accounts"), "3");
}

// Each refusal has to come before anything is stored, which the count at the end confirms for all
// cases together.
TEST_F(CliAccountTest, RefusalsExitOneAndCreateNothing) {
  struct Case {
    std::vector<std::string> extra;
    std::string error;
  };
  // "../www" would leave the account's folder, and "a/b/c/d/e" is refused for its five levels
  // although every part is plain. The addresses and domains around the tested option are valid, so
  // the expected error can only come from that option.
  const Case cases[] = {
      {{"--domain", "bad domain", "--email", "a@b.example"}, "error: invalid domain name \"bad domain\"\n"},
      {{"--domain", "ok.example", "--email", "nope"}, "error: invalid e-mail address \"nope\"\n"},
      {{"--domain", "ok.example", "--email", "a@b.example", "--docroot", "../www"},
       "error: --docroot must be a relative folder like public or app/public\n"},
      {{"--domain", "ok.example", "--email", "a@b.example", "--docroot", "a/b/c/d/e"},
       "error: --docroot must be a relative folder like public or app/public\n"},
      {{"--domain", "ok.example", "--email", "a@b.example", "--package", "Gold"},
       "error: package \"Gold\" not found\n"},
      // Debian's public suffix list, which the build's dependencies install.
      {{"--domain", "co.uk", "--email", "a@b.example"},
       "error: co.uk is a public suffix and cannot be added as a domain\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"account", "create"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const CliRun run = korvel(args);
    EXPECT_EQ(run.status, 1) << c.error;
    EXPECT_THAT(run.out, HasSubstr(c.error));
    EXPECT_THAT(run.out, Not(HasSubstr("created for")));
  }
  EXPECT_EQ(column("SELECT COUNT(*) FROM accounts"), "0");
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

// Adds a backup destination in a local folder, so snapshots can be made and read without a
// network. The folder is not created here.
class CliBackupTest : public CliAccountTest {
 protected:
  void SetUp() override {
    CliAccountTest::SetUp();
    auto db = database::DB::New(dbPath_);
    ASSERT_TRUE(db);
    // The id "d-1" and the name "Disk" differ, so tests can select the destination by either. The
    // connection columns are blank because a local destination is described by its path alone.
    ASSERT_TRUE(
        (*db)->exec("INSERT INTO backup_destinations (id, name, host, port, username, password, remote_path, kind) "
                    "VALUES ('d-1', 'Disk', '', 0, '', '', ?, 'local')",
                    (dir_.path() / "repo").string()));
  }
  // A destination "Broken" (id d-bad) whose folder cannot be made.
  void addBrokenDestination() {
    auto db = database::DB::New(dbPath_);
    ASSERT_TRUE(db);
    // Directories cannot be made under /proc, not even by root. A folder closed off by permissions
    // would not do, as root ignores those.
    ASSERT_TRUE(
        (*db)->exec("INSERT INTO backup_destinations (id, name, host, port, username, password, remote_path, kind) "
                    "VALUES ('d-bad', 'Broken', '', 0, '', '', '/proc/korvel-none', 'local')"));
  }
};

// Checks the order of the checks: destination first, then account or snapshot, and none of these
// early failures is audited.
TEST_F(CliBackupTest, TheDestinationIsFoundBeforeAnythingElse) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // " ghost ," is one account: blanks are trimmed and the empty part after the comma is dropped. A
  // restore without --snapshot and one with --snapshot=latest give the same answer, and both look
  // in the stored index, which is empty here.
  const Case cases[] = {
      {{"backup", "run"}, "error: destination not found: \n"},
      {{"backup", "list", "--destination", "Nope"}, "error: destination not found: Nope\n"},
      {{"backup", "restore", "--destination", "d-2", "--account", "bob"}, "error: destination not found: d-2\n"},
      {{"backup", "run", "--destination", "Disk", "--accounts", " ghost ,"}, "error: account not found: ghost\n"},
      {{"backup", "restore", "--destination", "Disk", "--account", "bob"},
       "error: no snapshot of bob (run korvel backup list first to refresh)\n"},
      {{"backup", "restore", "--destination", "d-1", "--account", "bob", "--snapshot=latest"},
       "error: no snapshot of bob (run korvel backup list first to refresh)\n"},
  };
  for (const Case& c : cases) {
    const CliRun run = korvel(c.args);
    EXPECT_EQ(run.status, 1) << c.out;
    // An exact match also proves that no JSON audit line was printed before the error.
    EXPECT_EQ(run.out, c.out);
  }
  // Without a destination nothing else is looked at; with one, run needs something to snapshot.
  const CliRun run = korvel({"backup", "run", "--destination", "Disk"});
  // The destination exists now, so the missing choice of accounts or server becomes the complaint,
  // and that is a usage error.
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, HasSubstr("  korvel backup recovery-key\n"));
  EXPECT_THAT(auditRows(dbPath_), IsEmpty());
}

// Naming a snapshot id gets past the "no snapshot" answer of the index, so the restore begins and
// fails in one of its steps.
TEST_F(CliBackupTest, ARestoreReportsEachStepAndTheLastFailureDecides) {
  const CliRun run =
      korvel({"backup", "restore", "--destination", "Disk", "--account", "bob", "--snapshot", "20261201T000000Z"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  std::vector<std::string> steps;
  // Step lines begin with a state in brackets. Picking them out skips the JSON audit line, which
  // begins with a brace.
  for (const std::string& line : lines(run.out)) {
    if (line.starts_with("[")) steps.push_back(line);
  }
  ASSERT_THAT(steps, Not(IsEmpty())) << run.out;
  EXPECT_THAT(steps.back(), StartsWith("[failed] "));
  EXPECT_THAT(run.out, Not(HasSubstr("error: "))) << "the failing step is the report";
  const std::vector<AuditRow> rows = auditRows(dbPath_);
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].action, "CLI backup restore");
  // The audited target is the account being restored, not the destination it comes from.
  EXPECT_EQ(rows[0].targetId, "bob");
  EXPECT_THAT(rows[0].details, StartsWith("result=error user=root (cli)"));
}

// A path the snapshot does not hold is a failed restore, not a success that restored nothing.
TEST_F(CliBackupTest, ARestoreOfAPathTheSnapshotLacksFails) {
  {
    // The block closes this connection before the executable opens the database.
    auto db = database::DB::New(dbPath_);
    ASSERT_TRUE(db);
    testing::addAccount(**db, "bob", "active");
  }
  // Makes a real snapshot of bob first, so that the restore below can fail only because of the
  // path and not for want of a snapshot.
  CliRun run = korvel({"backup", "run", "--destination", "Disk", "--accounts", "bob"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  run = korvel({"backup", "restore", "--destination", "Disk", "--account", "bob", "--paths", "public_html/gone.php"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("[failed] Restoring files: snapshot "));
  EXPECT_THAT(run.out, HasSubstr("holds nothing at \"public_html/gone.php\"; nothing was restored"));
  // A step reported as successful would suggest that something had been put back.
  EXPECT_THAT(run.out, Not(HasSubstr("[success]")));
}

// --server gives the run something to save without any account. The two destinations show both
// outcomes, and both must be recorded.
TEST_F(CliBackupTest, ARunPrintsItsOutcomeAndIsAudited) {
  addBrokenDestination();
  struct Case {
    std::string destination;
    int status;
    std::string prefix;
  };
  const Case cases[] = {
      {"Disk", 0, "success: "},
      {"Broken", 1, "failed: "},
  };
  for (const Case& c : cases) {
    const CliRun run = korvel({"backup", "run", "--destination", c.destination, "--server"});
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    std::vector<std::string> out = lines(run.out);
    // JSON log lines begin with "{" and are dropped; exactly one line, the outcome, has to remain.
    std::erase_if(out, [](const std::string& line) { return line.starts_with("{"); });
    ASSERT_EQ(out.size(), 1U) << run.out;
    EXPECT_THAT(out[0], StartsWith(c.prefix)) << run.out;
  }
  const std::vector<AuditRow> rows = auditRows(dbPath_);
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[0].action, "CLI backup run");
  // The command named the destination "Disk", but the audit row holds its id, which stays the same
  // when the name is changed.
  EXPECT_EQ(rows[0].targetId, "d-1");
  EXPECT_THAT(rows[0].details, StartsWith("result=ok user=root (cli)"));
  EXPECT_EQ(rows[1].targetId, "d-bad");
  EXPECT_THAT(rows[1].details, StartsWith("result=error user=root (cli)"));
  // "trigger" is a word of the SQL language, hence the quotes. The failed run counts too, so the
  // total is 2.
  EXPECT_EQ(column("SELECT COUNT(*) FROM snapshot_runs WHERE \"trigger\" = 'cli'"), "2");
}

// The listing rebuilds the index from the repository first: snapshots never indexed appear, and
// rows whose manifest is gone are dropped. Columns: user (or "[server]"), id, status, files, MB,
// new MB; newest first.
TEST_F(CliBackupTest, AListRefreshesTheIndexAndPrintsOneLinePerSnapshot) {
  // The test writes the repository itself, so the executable must use the same key. The bytes 0x40
  // to 0x5F go both into backup.key and to OpenRepo() below.
  std::array<unsigned char, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(0x40 + i);
  fs::create_directories(dir_.path() / "data");
  std::ofstream(dir_.path() / "data" / "backup.key")
      << std::string(reinterpret_cast<const char*>(key.data()), key.size());
  fs::permissions(dir_.path() / "data" / "backup.key", fs::perms::owner_read | fs::perms::owner_write);
  {
    auto db = database::DB::New(dbPath_);
    ASSERT_TRUE(db);
    // The same server id is given to OpenRepo() and written into the manifests, so the panel sees
    // the snapshots as its own.
    ASSERT_TRUE((*db)->SetSetting("snapshot_server_id", "list-server"));
    // An index row with no manifest behind it, which the refresh must remove.
    ASSERT_TRUE(
        (*db)->exec("INSERT INTO snapshot_index (destination_id, kind, username, snap_id, created_at, status, files, "
                    "bytes, new_bytes, databases, problems) VALUES ('d-1', 'account', 'ghost', "
                    "'20200101T000000Z', '2020-01-01 00:00:00', 'complete', 1, 1, 1, 0, '')"));
  }
  struct SnapshotCase {
    std::string kind, username, id, status;
    std::int64_t files, bytes, newBytes;
  };
  // Saved out of time order to show that the listing sorts. Sizes are divided by 1048576: 3 *
  // 1048576 + 104858 gives 3.1 MB, 123456789 gives 117.7 MB and 52428800 gives 50.0 MB.
  const SnapshotCase snapshots[] = {
      {"account", "bob", "20261201T010000Z", "complete", 1234, 3 * 1048576 + 104858, 0},
      {"server", "", "20261203T010000Z", "complete", 12, 1048576, 0},
      {"account", "bob", "20261202T010000Z", "partial", 7, 123456789, 52428800},
  };
  {
    // The same folder as the path of destination "Disk", so the executable will open what is
    // stored here.
    auto store = snapshot::NewLocalStore((dir_.path() / "repo").string());
    ASSERT_TRUE(store);
    std::shared_ptr<snapshot::Store> shared(std::move(*store));
    auto repo = snapshot::OpenRepo(shared, key, "list-server", "list.example", true);
    ASSERT_TRUE(repo) << repo.error().message();
    for (const SnapshotCase& c : snapshots) {
      snapshot::Manifest manifest;
      manifest.Kind = c.kind;
      manifest.ID = c.id;
      manifest.Username = c.username;
      manifest.Server = "list-server";
      // Taken from the id, so the two times in the manifest cannot disagree. The result is used
      // unchecked, which requires ids in the form 20261201T010000Z.
      manifest.CreatedAt = *snapshot::SnapshotTime(c.id);
      manifest.Status = c.status;
      manifest.Stats.Files = c.files;
      manifest.Stats.Bytes = c.bytes;
      manifest.Stats.NewBytes = c.newBytes;
      ASSERT_TRUE((*repo)->SaveManifest(manifest));
    }
    (void)shared->Close();
  }

  const CliRun run = korvel({"backup", "list", "--destination", "Disk"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // Compared as a whole, so column widths and order count as well. The server snapshot has no user
  // name and is shown as "[server]".
  EXPECT_EQ(run.out,
            "[server]             20261203T010000Z     complete      12 files       1.0 MB  +0.0 MB\n"
            "bob                  20261202T010000Z     partial        7 files     117.7 MB  +50.0 MB\n"
            "bob                  20261201T010000Z     complete    1234 files       3.1 MB  +0.0 MB\n");
  EXPECT_EQ(column("SELECT COUNT(*) FROM snapshot_index WHERE username = 'ghost'"), "0");
  EXPECT_THAT(auditRows(dbPath_), IsEmpty());
  // What a restore's "latest" reads from.
  EXPECT_EQ(column("SELECT COUNT(*) FROM snapshot_index WHERE destination_id = 'd-1'"), "3");
}

// A destination nothing was ever written to is an empty listing with status 0, not an error. One
// that cannot be opened must fail.
TEST_F(CliBackupTest, AListOfAnEmptyOrUnusableDestination) {
  addBrokenDestination();
  struct Case {
    std::string destination;
    int status;
    std::string out;  // the whole output, or its start for an error
  };
  const Case cases[] = {
      {"Disk", 0, ""},
      {"d-bad", 1, "error: "},
  };
  for (const Case& c : cases) {
    const CliRun run = korvel({"backup", "list", "--destination", c.destination});
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    // The error's wording after "error: " is left open, so only its start and the single line are
    // checked.
    if (c.status == 0) {
      EXPECT_EQ(run.out, c.out);
    } else {
      EXPECT_THAT(run.out, StartsWith(c.out));
      EXPECT_EQ(lines(run.out).size(), 1U) << run.out;
    }
  }
}

TEST_F(CliBackupTest, TheRecoveryKeyIsTheBackupKeyAsText) {
  const CliRun first = korvel({"backup", "recovery-key"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const std::vector<std::string> out = lines(first.out);
  // The JSON audit line, the key and the advice on keeping it.
  ASSERT_EQ(out.size(), 3U) << first.out;
  EXPECT_THAT(out[0], HasSubstr("\"action\":\"CLI backup recovery-key\""));
  // This command acts on no particular object, so the target is left out of the JSON line; the
  // database row below holds an empty type.
  EXPECT_THAT(out[0], Not(HasSubstr("targetType")));
  // 14 characters of prefix and 43 of key: 32 bytes are 256 bits, and at 6 bits per character that
  // takes 43 characters without padding.
  ASSERT_EQ(out[1].size(), 57U);
  EXPECT_THAT(out[1], StartsWith("korvel-key-v1:"));
  // The search starts at 14, behind the prefix, whose colon is not in the URL-safe Base64
  // alphabet.
  EXPECT_EQ(out[1].find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 14),
            std::string::npos);
  EXPECT_EQ(out[2], "Store this somewhere safe and separate from the server and its backups.");
  // The key is the one the panel seals with: kept once, shown the same each time.
  EXPECT_EQ(fs::file_size(dir_.path() / "data" / "backup.key"), 32U);
  const CliRun second = korvel({"backup", "recovery-key"});
  // at() throws when the second run printed too little, where [] would read past the end.
  EXPECT_EQ(lines(second.out).at(1), out[1]);
  const std::vector<AuditRow> rows = auditRows(dbPath_);
  // Showing the key is recorded on each occasion, including a repeated one.
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[0].targetType, "");
  EXPECT_THAT(rows[0].details, StartsWith("result=ok user=root (cli)"));
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

using CliIssueSSLTest = CliAccountTest;

// The development form writes the site file and obtains no certificate: the status is computed
// and stored all the same, and the command fails because HTTPS is not on.
TEST_F(CliIssueSSLTest, AMixedCaseNameIssuesForTheStoredDomainAndStoresItsStatus) {
  CliRun run = korvel({"account", "create", "--domain", "shop.example", "--email", "o@shop.example"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  auto db = database::DB::New(dbPath_);
  ASSERT_TRUE(db);
  // Sets a status the command would not arrive at here, so finding "none" afterwards proves that
  // the row was written.
  ASSERT_TRUE((*db)->exec("UPDATE domains SET ssl_status = 'expired' WHERE name = 'shop.example'"));
  (*db).reset();

  run = korvel({"issue-ssl", "Shop.EXAMPLE"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  // The work is done for the stored lower-case name, while the result line and the audit row
  // repeat "Shop.EXAMPLE" as typed.
  EXPECT_THAT(run.out, HasSubstr("[MOCK] Issuing Certbot SSL for: shop.example\n"));
  EXPECT_THAT(run.out, HasSubstr("[MOCK] Writing Nginx config to: data/nginx/shop.example.conf\n"));
  EXPECT_THAT(run.out, HasSubstr("\nShop.EXAMPLE: ssl=none\n"));
  // There is no error text to print; the exit status alone says that HTTPS is not on.
  EXPECT_THAT(run.out, Not(HasSubstr("error:")));
  EXPECT_EQ(column("SELECT ssl_status FROM domains WHERE name = 'shop.example'"), "none");
  const std::vector<AuditRow> rows = auditRows(dbPath_);
  // Fatal, because back() on an empty list is undefined. The last row is used since creating the
  // account was audited before it.
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().action, "CLI issue-ssl");
  EXPECT_EQ(rows.back().targetId, "Shop.EXAMPLE");
  EXPECT_THAT(rows.back().details, StartsWith("result=error "));
}

// The refusal comes from the site's folder, but the status must still be computed and stored, or
// the panel would go on showing "expired".
TEST_F(CliIssueSSLTest, AFailedIssueStillStoresTheComputedStatus) {
  CliRun run = korvel({"account", "create", "--domain", "shop.example", "--email", "o@shop.example"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  auto db = database::DB::New(dbPath_);
  ASSERT_TRUE(db);
  // Appending "/a b" puts a blank into the document root, which is the character the command
  // refuses.
  ASSERT_TRUE(
      (*db)->exec("UPDATE domains SET ssl_status = 'expired', document_root = document_root || '/a b' WHERE name = "
                  "'shop.example'"));
  (*db).reset();

  run = korvel({"issue-ssl", "shop.example"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, HasSubstr("shop.example: ssl=none\nerror: document root contains unsupported characters\n"));
  EXPECT_EQ(column("SELECT ssl_status FROM domains WHERE name = 'shop.example'"), "none");
}

TEST_F(CliIssueSSLTest, ANameOutsideThePanelTouchesNoRow) {
  CliRun run = korvel({"account", "create", "--domain", "shop.example", "--email", "o@shop.example"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // Joins the status with the time of the last change, so a write that stored the same status
  // again would still be noticed.
  const std::string before = column("SELECT ssl_status || updated_at FROM domains WHERE name = 'shop.example'");
  run = korvel({"issue-ssl", "other.example"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, HasSubstr("other.example: ssl=\nerror: domain other.example is not in the panel\n"));
  // No mock line means that neither a certificate request nor a site file was attempted for the
  // unknown name.
  EXPECT_THAT(run.out, Not(HasSubstr("[MOCK]")));
  EXPECT_EQ(column("SELECT ssl_status || updated_at FROM domains WHERE name = 'shop.example'"), before);
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

// A panel-only recovery on this host: a server snapshot written into a local-folder repository
// brings back the panel database and the key files into a data directory that already holds a
// fresh panel, keeping what it replaces.
class CliRecoveryRunTest : public CliTest {
 protected:
  // Stores the content as a blob and gives its node.
  static snapshot::Node recoveryNode(snapshot::Repo& repo, const std::string& path, const std::string& content) {
    // Working out the id reads the stream to its end, so storing the blob needs a second reader
    // that starts again at the beginning.
    StringReader forId(content);
    auto id = repo.BlobID(forId);
    EXPECT_TRUE(id) << id.error().message();
    StringReader forPut(content);
    EXPECT_TRUE(repo.PutBlobKnownID(id->first, forPut));
    // BlobID() gives the id and the size together; taking both from there keeps the node in step
    // with the stored blob.
    return {.Path = path, .Type = "f", .Mode = 0600, .Size = id->second, .MTime = 0, .Blob = id->first, .Link = {}};
  }
};

TEST_F(CliRecoveryRunTest, APanelOnlyRecoveryBringsBackThePanelDatabaseAndKeys) {
  // The old server's panel: one account.
  const fs::path old = dir_.path() / "old.db";
  {
    // The connection has to close before read(old) copies the file: SQLite moves a write-ahead log
    // into the main file when the last connection closes, and only the main file is read.
    auto db = database::DB::New(old.string());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->exec("INSERT INTO packages (id, name, price) VALUES ('p-1', 'Basic', 1)"));
  }
  // Bytes 1 to 32. The same key seals the repository, is written out as the recovery key, and must
  // turn up as backup.key at the end.
  std::array<unsigned char, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i + 1);
  {
    auto store = snapshot::NewLocalStore((dir_.path() / "disk").string());
    ASSERT_TRUE(store);
    std::shared_ptr<snapshot::Store> shared(std::move(*store));
    auto repo = snapshot::OpenRepo(shared, key, "old-server", "old.example", true);
    ASSERT_TRUE(repo) << repo.error().message();
    snapshot::Manifest manifest;
    manifest.Kind = "server";
    manifest.ID = "20261201T030000Z";
    manifest.Server = "old-server";
    manifest.CreatedAt = *snapshot::SnapshotTime(manifest.ID);
    manifest.Status = "complete";
    // Two entries that belong to the panel and two that must not be written: one climbs out
    // through "..", the other is an absolute path.
    manifest.Nodes = {recoveryNode(**repo, "korvel/tervane.db", read(old)),
                      recoveryNode(**repo, "korvel/secret.key", std::string(32, 's')),
                      // Nothing outside the allowed places is ever written.
                      recoveryNode(**repo, "korvel/../../escape", "x"),
                      recoveryNode(**repo, "/etc/passwd-korvel-test", "x")};
    ASSERT_TRUE((*repo)->SaveManifest(manifest));
    // An account made after that server snapshot.
    snapshot::Manifest newer;
    newer.Kind = "account";
    newer.ID = "20261205T030000Z";
    newer.Username = "newbie";
    newer.Server = "old-server";
    newer.CreatedAt = *snapshot::SnapshotTime(newer.ID);
    newer.Status = "complete";
    ASSERT_TRUE((*repo)->SaveManifest(newer));
    (void)shared->Close();
  }
  // The fresh panel on this server.
  createDatabase(dbPath_);
  std::ofstream(dir_.path() / "data" / "secret.key") << "fresh";
  // The text form with a newline after it, as an editor or a redirected command would leave it;
  // the command has to accept that.
  std::ofstream(dir_.path() / "recovery.key") << snapshot::FormatRecoveryKey(key) << "\n";

  // Removes the development setting, so the recovery really runs here. The fake systemctl answers
  // its stop and start calls with success.
  const std::vector<std::string> onServer = {"TERVANE_DEV_MODE"};
  const std::vector<std::string> base = {"dr-restore", "--key", (dir_.path() / "recovery.key").string(), "--local",
                                         (dir_.path() / "disk").string()};
  std::vector<std::string> args = base;
  // Listing comes first and without --yes: it must neither ask nor change anything.
  args.emplace_back("--list");
  CliRun run = korvel(args, onServer);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("[server] 20261201T030000Z"));
  EXPECT_THAT(run.out, Not(HasSubstr("Done.")));

  // Keeping this panel: it lists no account, so nothing changes; an account it does not hold is
  // named as such and fails the run.
  const std::string fresh = read(dbPath_);
  struct RecoveryKeepCase {
    std::vector<std::string> extra;
    int status;
    std::string out;
  };
  // Without --accounts the panel's own list is used, and an empty list is a success. " ghost ," is
  // read as the one name ghost, and an account asked for by name but not held must fail the run.
  const RecoveryKeepCase keepCases[] = {
      {{"--account-only"}, 0, "Done. Point your domains' DNS"},
      {{"--account-only", "--accounts", " ghost ,"}, 1, "  ! ghost: the panel holds no such account\n"},
  };
  for (const RecoveryKeepCase& c : keepCases) {
    args = base;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.emplace_back("--yes");
    run = korvel(args, onServer);
    EXPECT_EQ(run.status, c.status) << run.out;
    EXPECT_THAT(run.out, HasSubstr(c.out));
    EXPECT_EQ(read(dbPath_), fresh);
  }

  // The fresh panel's write-ahead log, which must not replay onto the restored file.
  std::ofstream(dbPath_ + "-wal") << "stale";
  args = base;
  args.insert(args.end(), {"--panel-only", "--yes"});
  run = korvel(args, onServer);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out,
              HasSubstr("Done. Point your domains' DNS at this server, then log in with the old panel credentials.\n"));
  EXPECT_THAT(run.out, HasSubstr("restore them from the snapshot screens):\n  newbie\n"));
  // The climbing path is the one entry in this count; the absolute one is checked by looking for
  // its file further down.
  EXPECT_THAT(run.out, HasSubstr("  skipped 1 entries whose paths are not plain: \"korvel/../../escape\"\n"));
  EXPECT_EQ(read(dbPath_), read(old));
  EXPECT_FALSE(fs::exists(dbPath_ + "-wal")) << "a stale log must not replay onto the restored file";
  EXPECT_EQ(read(dir_.path() / "data" / "secret.key"), std::string(32, 's'));
  // The snapshot has no backup.key entry, so this file can only come from the key passed with
  // --key, turned back from text into its 32 raw bytes.
  const std::string backupKey = read(dir_.path() / "data" / "backup.key");
  EXPECT_EQ(backupKey, std::string(reinterpret_cast<const char*>(key.data()), key.size()));
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(dir_.path() / "data")) {
    const std::string name = entry.path().filename().string();
    // Files set aside carry ".pre-dr-" and a suffix after their old name. Only the part before it
    // is kept, so "secret.key.pre-dr-..." counts as "secret.key".
    if (name.find(".pre-dr-") != std::string::npos) kept.push_back(name.substr(0, name.find(".pre-dr-")));
  }
  std::sort(kept.begin(), kept.end());
  // At least these three, the stale log included; other files may have been set aside as well.
  EXPECT_THAT(kept, ::testing::IsSupersetOf({"secret.key", "tervane.db", "tervane.db-wal"}));
  EXPECT_FALSE(fs::exists("/etc/passwd-korvel-test"));
  // Two places to look, depending on how "korvel/../../escape" would be resolved. Below the data
  // folder it ends in the temporary directory; with "korvel" replaced by the data folder it ends
  // one level higher.
  EXPECT_FALSE(fs::exists(dir_.path() / "escape"));
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "escape"));
  // Equal bytes are not the whole point: the restored file must also open as a database and give
  // the old server's package.
  auto restored = database::DB::New(dbPath_);
  ASSERT_TRUE(restored);
  auto row = (*restored)->queryRow("SELECT name FROM packages WHERE id = 'p-1'");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->text(0), "Basic");
}

}  // namespace
}  // namespace korvel
