/*
 * Checks how settings written for the system service reach a command-line run. The text of the
 * unit's environment property is split into NAME=value words, which are then copied into the
 * process's own environment, where values already set win. Two smaller tests check which argument
 * lists count as a command-line run and how archive names are taken from paths.
 */
#include "cli/service_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cli/dispatch.h"
#include "common/text.h"

namespace korvel::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(CliServiceEnv, SplitsTheEnvironmentPropertyAsSystemctlQuotesIt) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  // Inside double quotes a backslash goes away before a quote, backslash, dollar sign or backtick,
  // but \n stays two characters. Single quotes keep the backslash, and the $'...' form decodes it,
  // so \x41 and \101 both give A. An unclosed quote ends the split: words before it are kept, the
  // open one and the rest are lost.
  const std::vector<Case> cases = {
      {"", {}},
      {"TERVANE_PORT=2000 TERVANE_HOST=0.0.0.0\n", {"TERVANE_PORT=2000", "TERVANE_HOST=0.0.0.0"}},
      {" \tA=1\t\tB=2 \n", {"A=1", "B=2"}},
      {"\"TERVANE_DB_PATH=/srv/panel data/t.db\" X=y", {"TERVANE_DB_PATH=/srv/panel data/t.db", "X=y"}},
      {R"("A=say \"hi\" \\ \$HOME \`x\`")", {R"(A=say "hi" \ $HOME `x`)"}},
      {R"("A=keep \n as is")", {R"(A=keep \n as is)"}},
      {"'A=single $x \\'", {"A=single $x \\"}},
      {R"($'A=tab\there\nline\x41\101')", {"A=tab\there\nlineAA"}},
      {R"(A=back\ slash)", {"A=back slash"}},
      {"TERVANE_X=\"half quoted\"", {"TERVANE_X=half quoted"}},
      {"A= B=", {"A=", "B="}},
      {"\"A=open quote  B=2", {}},
      {"C=1 'A=open D=2", {"C=1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(splitServiceEnvironment(c.text), c.words) << c.text;
  }
}

class ImportTest : public ::testing::Test {
 protected:
  // The import writes to the real process environment, so the names are removed to keep them out
  // of later tests.
  void TearDown() override {
    for (const char* name :
         {"TERVANE_UNIT_SET", "TERVANE_UNIT_EMPTY", "TERVANE_UNIT_UNSET", "OTHER_UNIT_VAR", "TERVANE_UNIT_SPACE"}) {
      ::unsetenv(name);
    }
  }
  static std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? "<unset>" : value;
  }
};

TEST_F(ImportTest, FillsOnlyPanelSettingsThatAreUnsetOrEmpty) {
  ::setenv("TERVANE_UNIT_SET", "mine", 1);
  ::setenv("TERVANE_UNIT_EMPTY", "", 1);
  ::unsetenv("TERVANE_UNIT_UNSET");
  ::unsetenv("OTHER_UNIT_VAR");
  importServiceSettings(splitServiceEnvironment(
      "TERVANE_UNIT_SET=unit TERVANE_UNIT_EMPTY=filled TERVANE_UNIT_UNSET= OTHER_UNIT_VAR=x NOEQUALS "
      "\"TERVANE_UNIT_SPACE=a b\""));
  EXPECT_EQ(env("TERVANE_UNIT_SET"), "mine");
  EXPECT_EQ(env("TERVANE_UNIT_EMPTY"), "filled");
  // A setting with an empty value is still imported: the variable now exists, which env() tells
  // apart from a missing one.
  EXPECT_EQ(env("TERVANE_UNIT_UNSET"), "");
  EXPECT_EQ(env("OTHER_UNIT_VAR"), "<unset>");
  EXPECT_EQ(env("TERVANE_UNIT_SPACE"), "a b");
}

TEST(CliDispatch, CommandWordsAreExactAndFirst) {
  using Args = std::vector<std::string>;
  EXPECT_TRUE(isCommandLineRun(Args{"backup"}));
  EXPECT_TRUE(isCommandLineRun(Args{"issue-ssl", "a", "b"}));
  EXPECT_TRUE(isCommandLineRun(Args{"dr-restore"}));
  EXPECT_TRUE(isCommandLineRun(Args{"restore-cpmove"}));
  EXPECT_TRUE(isCommandLineRun(Args{"account", "create"}));
  EXPECT_FALSE(isCommandLineRun(Args{}));
  EXPECT_FALSE(isCommandLineRun(Args{"Backup"}));
  EXPECT_FALSE(isCommandLineRun(Args{"--backup"}));
  EXPECT_FALSE(isCommandLineRun(Args{"serve", "backup"}));
}

TEST(CliDispatch, ArchivesAreNamedByTheirLastPathElement) {
  EXPECT_EQ(text::baseName("/backups/cpmove-alice.tar.gz"), "cpmove-alice.tar.gz");
  EXPECT_EQ(text::baseName("cpmove-bob.tar.gz"), "cpmove-bob.tar.gz");
  // Trailing slashes are dropped before the last element is taken. Slashes alone give one slash
  // and empty text gives a dot, so neither ends up as an empty name.
  EXPECT_EQ(text::baseName("/backups/dir/"), "dir");
  EXPECT_EQ(text::baseName("///"), "/");
  EXPECT_EQ(text::baseName(""), ".");
}

}  // namespace
}  // namespace korvel::cli
