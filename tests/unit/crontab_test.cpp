/*
 * Checks the crontab operations by pointing them at a shell script that plays the crontab program,
 * then comparing three places: the live text in the script's store, the text kept aside under the
 * data directory, and the log of argument vectors. The program path, the data directory and the
 * development-mode switch are process-wide settings, so the fixture sets them before a test and
 * puts them back afterwards. Some tests swap in a script that fails in a chosen way, to show that
 * a failure never costs the user a crontab. The last test stands apart from the fixture and covers
 * the per-user locks.
 */
#include "system/crontab.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/paths.h"
#include "support/temp_dir.h"
#include "support/text_files.h"
#include "system/host_form.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::readText;
using testing::writeText;

// A crontab stand-in that keeps each user's text in the store folder as "tab-<user>", answers
// "no crontab for <user>" the way Debian's does, and records every argument vector in "calls".
std::string crontabStandInScript(const fs::path& store) {
  // The user's position depends on the call: "-l -u alice" and "-r -u alice" have it in $3, while
  // "-u alice -" has it in $2 and sends the text on standard input. Each exec replaces the shell,
  // so exit 2 is reached just for an unexpected first argument.
  return "#!/bin/sh\n"
         "store='" +
         store.string() +
         "'\n"
         "printf '%s\\n' \"$*\" >> \"$store/calls\"\n"
         "case \"$1\" in\n"
         "  -l) [ -f \"$store/tab-$3\" ] && exec cat \"$store/tab-$3\"; echo \"no crontab for $3\" >&2; exit 1 ;;\n"
         "  -r) [ -f \"$store/tab-$3\" ] && exec rm \"$store/tab-$3\"; echo \"no crontab for $3\" >&2; exit 1 ;;\n"
         "  -u) exec cat > \"$store/tab-$2\" ;;\n"
         "esac\n"
         "exit 2\n";
}

// The Linux form of the crontab operations against the stand-in, with the panel's data directory
// in a temporary folder.
class CrontabHostForm : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir("korvel-crontab-");
    store_ = dir_.path() / "spool";
    fs::create_directories(store_);
    fs::create_directories(dir_.path() / "data");
    config::setDataDir((dir_.path() / "data").string());
    // Development mode has to be off here, or the operations would use files under the data
    // directory and never start the script.
    setDevModeForTesting(false);
    useScript(crontabStandInScript(store_));
  }
  void TearDown() override {
    setCrontabSettings(CrontabSettings{});
    setDevModeForTesting(true);
    config::setDataDir("./data");
  }

  // Replaces the program at the same path, so a test can save with the normal script and then
  // continue with a failing one. The store folder is untouched, which leaves earlier live texts
  // and the call log in place. The execute bits are needed because the file is started as a
  // program.
  void useScript(const std::string& text) {
    const fs::path program = dir_.path() / "crontab";
    writeText(program, text);
    fs::permissions(program, fs::perms(0755));
    CrontabSettings s;
    s.program = program.string();
    setCrontabSettings(s);
  }
  std::string liveText(const std::string& user) const { return readText(store_ / ("tab-" + user)); }
  bool hasLive(const std::string& user) const { return fs::exists(store_ / ("tab-" + user)); }
  // The log appears with the script's first call, so a missing file is reported as an empty
  // string, meaning nothing was run.
  std::string calls() const { return fs::exists(store_ / "calls") ? readText(store_ / "calls") : std::string(); }
  fs::path keptPath(const std::string& user) const { return dir_.path() / "data" / "crontabs-suspended" / user; }

  testing::TempDir dir_;
  fs::path store_;
};

TEST_F(CrontabHostForm, TextIsSavedWithAFinalLineFeedAndReadBackAsIs) {
  struct Case {
    std::string text;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"* * * * * true", "* * * * * true\n"},
      {"* * * * * true\n", "* * * * * true\n"},
      {"# kept\n\n0 1 * * * a\n5 * * * * b", "# kept\n\n0 1 * * * a\n5 * * * * b\n"},
      {"\n", "\n"},
  };
  for (const Case& c : cases) {
    auto saved = saveCrontab("alice", c.text);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(liveText("alice"), c.stored) << c.text;
    // The "?" fallback matches no expected text, so a failed read cannot pass for a crontab, not
    // even for an empty one.
    EXPECT_EQ(readCrontab("alice").value_or("?"), c.stored) << c.text;
  }
  EXPECT_THAT(calls(), HasSubstr("-u alice -\n"));
  EXPECT_THAT(calls(), HasSubstr("-l -u alice\n"));
}

TEST_F(CrontabHostForm, EmptyTextRemovesTheCrontabAndNoneReadsEmpty) {
  // The store has no tab-alice yet, so the script exits with 1 and its "no crontab for alice"
  // line. The read must turn that failure into an empty text.
  EXPECT_EQ(readCrontab("alice").value_or("?"), "");
  ASSERT_TRUE(saveCrontab("alice", "* * * * * true"));
  ASSERT_TRUE(saveCrontab("alice", ""));
  EXPECT_FALSE(hasLive("alice"));
  EXPECT_THAT(calls(), HasSubstr("-r -u alice\n"));
  // Removing a crontab that is not there is what the caller wanted.
  EXPECT_TRUE(saveCrontab("alice", ""));
  EXPECT_EQ(readCrontab("alice").value_or("?"), "");
}

// Only crontab's own "no crontab for <user>" line means an empty crontab: taking any other
// failure for one would let the next save wipe the user's jobs.
TEST_F(CrontabHostForm, FailuresOtherThanNoCrontabAreErrors) {
  struct Case {
    std::string script;
    std::string expected;  // "" for the empty crontab, else a part of the error
  };
  // The message must match as a whole line: "alicex" and "alice today" both contain "no crontab
  // for alice" and still count as errors. A further line after the matching one does no harm. With
  // nothing on stderr, or a process killed by a signal, the error still names the operation and
  // the user.
  const std::vector<Case> cases = {
      {"echo 'no crontab for alice' >&2; exit 1", ""},
      {"echo 'no crontab for alice' >&2; echo 'more' >&2; exit 1", ""},
      {"echo \"crontab:  user \\`alice' unknown\" >&2; exit 1", "user `alice' unknown"},
      {"echo 'no crontab for alicex' >&2; exit 1", "no crontab for alicex"},
      {"echo 'crontab: no crontab for alice today' >&2; exit 1", "no crontab for alice today"},
      {"exit 1", "read crontab of alice"},
      {"kill -9 $$", "read crontab of alice"},
  };
  for (const Case& c : cases) {
    useScript("#!/bin/sh\n" + c.script + "\n");
    auto text = readCrontab("alice");
    if (c.expected.empty()) {
      ASSERT_TRUE(text) << c.script << ": " << text.error().message();
      EXPECT_EQ(*text, "") << c.script;
    } else {
      ASSERT_FALSE(text) << c.script;
      EXPECT_THAT(text.error().message(), HasSubstr(c.expected)) << c.script;
    }
  }
  // A program that cannot be started is an error for reads and saves, and also for the removal
  // that an empty text asks for. It must not be mistaken for a crontab that is already gone.
  CrontabSettings missing;
  missing.program = (dir_.path() / "no-such-crontab").string();
  setCrontabSettings(missing);
  EXPECT_FALSE(readCrontab("alice"));
  EXPECT_FALSE(saveCrontab("alice", "* * * * * true"));
  EXPECT_FALSE(saveCrontab("alice", ""));
}

TEST_F(CrontabHostForm, ARefusedWriteIsAnError) {
  // The script drains its input before it fails, so the writer gets to hand over the whole text
  // and the reported error is the script's own message.
  useScript("#!/bin/sh\ncat >/dev/null; echo 'errors in crontab file, can not install.' >&2; exit 1\n");
  auto saved = saveCrontab("alice", "bad line");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "write crontab of alice: errors in crontab file, can not install.");
}

TEST_F(CrontabHostForm, BadNamesAndTextRunNothing) {
  // The name ends up both as a program argument and as a file name, so a path, a leading dash, a
  // space or a trailing line feed has to be refused before either use.
  for (std::string_view bad : {"", "../x", "Alice", "-r", "a b", "alice\n"}) {
    EXPECT_FALSE(readCrontab(bad)) << bad;
    EXPECT_FALSE(saveCrontab(bad, "* * * * * true")) << bad;
    EXPECT_FALSE(readCrontabLocked(bad)) << bad;
    EXPECT_FALSE(saveCrontabLocked(bad, "")) << bad;
    setCrontabSuspended(bad, true);
    setCrontabSuspended(bad, false);
  }
  // The length is passed because construction from a plain literal would stop at the NUL: ten
  // characters of schedule and spaces, then "a", the NUL and "b" make 13.
  auto nul = saveCrontab("alice", std::string("* * * * * a\0b", 13));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "crontab text contains a NUL byte");
  EXPECT_EQ(calls(), "");
}

TEST_F(CrontabHostForm, SuspensionKeepsTheTextAsideAndResumePutsItBack) {
  ASSERT_TRUE(saveCrontab("alice", "0 * * * * job"));
  ASSERT_TRUE(saveCrontab("bob", "1 * * * * other"));
  setCrontabSuspended("alice", true);
  EXPECT_FALSE(hasLive("alice"));
  EXPECT_TRUE(hasLive("bob"));
  EXPECT_EQ(readText(keptPath("alice")), "0 * * * * job\n");
  // The kept copy is private to its owner, 0600 for the file and 0700 for its folder, since it
  // holds a user's job lines outside the spool.
  EXPECT_EQ(fs::status(keptPath("alice")).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(keptPath("alice").parent_path()).permissions(), fs::perms(0700));

  // A second suspension finds no live crontab and must not replace the kept text with nothing.
  setCrontabSuspended("alice", true);
  EXPECT_EQ(readText(keptPath("alice")), "0 * * * * job\n");

  setCrontabSuspended("alice", false);
  EXPECT_EQ(liveText("alice"), "0 * * * * job\n");
  EXPECT_FALSE(fs::exists(keptPath("alice")));

  // Resuming an account that was never suspended changes nothing.
  setCrontabSuspended("bob", false);
  EXPECT_EQ(liveText("bob"), "1 * * * * other\n");
}

TEST_F(CrontabHostForm, ForgettingRemovesTheLiveAndTheKeptText) {
  ASSERT_TRUE(saveCrontab("alice", "0 * * * * job"));
  setCrontabSuspended("alice", true);
  // Suspension has already taken the live crontab away, so forgetting must succeed with just the
  // kept text left to remove.
  ASSERT_TRUE(forgetCrontab("alice"));
  EXPECT_FALSE(fs::exists(keptPath("alice")));
  EXPECT_EQ(readCrontab("alice").value_or("?"), "");
}

TEST_F(CrontabHostForm, ACrontabSavedWhileSuspendedWaitsForTheResume) {
  ASSERT_TRUE(saveCrontab("alice", "0 * * * * old"));
  setCrontabSuspended("alice", true);
  // During a suspension the kept file takes the save and answers the read. The live crontab stays
  // absent until the resume installs the newer text.
  ASSERT_TRUE(saveCrontab("alice", "0 * * * * restored"));
  EXPECT_EQ(readCrontab("alice").value_or("?"), "0 * * * * restored\n");
  EXPECT_FALSE(hasLive("alice")) << "nothing runs while the account is suspended";
  setCrontabSuspended("alice", false);
  EXPECT_EQ(liveText("alice"), "0 * * * * restored\n");
  EXPECT_FALSE(fs::exists(keptPath("alice")));
}

TEST_F(CrontabHostForm, ACrontabThatCannotBeKeptIsNotRemoved) {
  ASSERT_TRUE(saveCrontab("alice", "0 * * * * job"));
  // A file where the folder of kept crontabs belongs: the copy cannot be written.
  writeText(dir_.path() / "data" / "crontabs-suspended", "");
  setCrontabSuspended("alice", true);
  EXPECT_EQ(liveText("alice"), "0 * * * * job\n");
  // The text must be copied before the live crontab is removed. The log already holds the "-u"
  // call of the save, so the check looks for the removal call alone.
  EXPECT_THAT(calls(), ::testing::Not(HasSubstr("-r -u alice")));
}

TEST_F(CrontabHostForm, AnUnreadableCrontabIsNeitherKeptNorRemoved) {
  ASSERT_TRUE(saveCrontab("alice", "0 * * * * job"));
  const std::string spool = store_.string();
  // This script fails each call but still logs it, so an attempted removal would show up in
  // calls(). The live file was written by the earlier script and stays where it was.
  useScript("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + spool +
            "/calls'\necho 'crontab: cannot read spool' >&2\nexit 1\n");
  setCrontabSuspended("alice", true);
  EXPECT_FALSE(fs::exists(keptPath("alice")));
  EXPECT_EQ(liveText("alice"), "0 * * * * job\n");
  EXPECT_THAT(calls(), ::testing::Not(HasSubstr("-r -u alice")));
}

TEST_F(CrontabHostForm, AKeptCrontabStaysWhenItCannotBePutBack) {
  ASSERT_TRUE(saveCrontab("alice", "0 * * * * job"));
  setCrontabSuspended("alice", true);
  // Listing reports no crontab, so nothing live stands in the way of the resume; the install that
  // follows is what fails. The kept file is then the last copy and must survive for another try.
  useScript(
      "#!/bin/sh\ncase \"$1\" in -l) echo 'no crontab for alice' >&2; exit 1;; esac\n"
      "cat >/dev/null; echo 'crontab: cannot install' >&2; exit 1\n");
  setCrontabSuspended("alice", false);
  EXPECT_EQ(readText(keptPath("alice")), "0 * * * * job\n");
}

// The development form keeps the text under the data directory and never runs crontab.
TEST_F(CrontabHostForm, DevelopmentFormKeepsTheTextUnderTheDataDirectory) {
  setDevModeForTesting(true);
  const fs::path file = dir_.path() / "data" / "crontabs" / "alice";
  // A user who never saved one gets the stand-in text.
  EXPECT_EQ(readCrontab("alice").value_or("?"), "# Mock Crontab\n* * * * * /usr/bin/php /home/client1/test.php\n");
  ASSERT_TRUE(saveCrontab("alice", "*/5 * * * * php cron.php"));
  EXPECT_EQ(readText(file), "*/5 * * * * php cron.php\n");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));
  EXPECT_EQ(readCrontab("alice").value_or("?"), "*/5 * * * * php cron.php\n");

  setCrontabSuspended("alice", true);
  EXPECT_EQ(readText(file), "*/5 * * * * php cron.php\n");
  EXPECT_FALSE(fs::exists(keptPath("alice")));

  ASSERT_TRUE(saveCrontab("alice", ""));
  EXPECT_EQ(readCrontab("alice").value_or("?"), "") << "no job left, and no stand-in either";
  ASSERT_TRUE(forgetCrontab("alice"));
  EXPECT_FALSE(fs::exists(file));
  // Name checks apply in this form too, where the user name becomes part of a path under the data
  // directory.
  EXPECT_FALSE(saveCrontab("../alice", "x"));
  EXPECT_EQ(calls(), "");
}

TEST(CrontabLock, OneLockPerUser) {
  EXPECT_EQ(&crontabLock("alice"), &crontabLock("alice"));
  EXPECT_NE(&crontabLock("alice"), &crontabLock("bob"));
  // Held across a read-change-write: another thread cannot take it meanwhile.
  std::lock_guard held(crontabLock("carol"));
  // Both flags start at the opposite of the expected result, so a thread that changed neither
  // would fail the test.
  bool otherGotCarol = true;
  bool otherGotDave = false;
  std::thread([&] {
    // The attempt is made from a second thread because a thread must not call try_lock on a plain
    // mutex it already owns. A lock that is obtained is released by the same thread before it
    // ends.
    otherGotCarol = crontabLock("carol").try_lock();
    if (otherGotCarol) crontabLock("carol").unlock();
    otherGotDave = crontabLock("dave").try_lock();
    if (otherGotDave) crontabLock("dave").unlock();
  }).join();
  EXPECT_FALSE(otherGotCarol);
  EXPECT_TRUE(otherGotDave);
}

}  // namespace
}  // namespace korvel::system
