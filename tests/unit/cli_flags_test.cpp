/*
 * Drives FlagSet through its whole cycle: flags are bound to the fields of a local Options,
 * parse() consumes an argument list and stores values through the bound pointers, and the tests
 * then read those fields, rest() or the returned error. Binding has to come before parsing, since
 * a name that was not registered is refused. The remaining tests check the text produced for
 * people, namely the defaults listing and the quoting of values.
 */
#include "cli/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvel::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The initial values double as the flag defaults: they survive a parse that does not mention the
// flag, and defaults() prints them.
struct Options {
  std::string destination;
  std::string snapshot = "latest";
  bool all = false;
  std::int64_t port = 22;
};

// FlagSet is given addresses into options, so options has to stay alive while flags is used; each
// test declares it first for that reason.
void bind(FlagSet& flags, Options& options) {
  flags.text("destination", &options.destination, "name or id");
  flags.text("snapshot", &options.snapshot);
  flags.boolean("all", &options.all);
  flags.integer("port", &options.port);
}

TEST(CliFlags, ValuesTakeEveryWrittenForm) {
  struct Case {
    std::vector<std::string> args;
    std::string destination;
    bool all;
    std::int64_t port;
  };
  // One or two dashes are equivalent, and a value may follow "=" or be the next argument. A flag
  // that needs a value takes that argument even when it starts with a dash, so "-port -5" stores
  // -5. Integers accept a base prefix: 0x10 is 16.
  const std::vector<Case> cases = {
      {{"--destination", "d1"}, "d1", false, 22},
      {{"-destination=d2", "-all"}, "d2", true, 22},
      {{"--port=2222", "--all=false"}, "", false, 2222},
      {{"-port", "-5"}, "", false, -5},
      {{"--port", "0x10"}, "", false, 16},
      {{"--destination="}, "", false, 22},
      {{"--all", "--destination", "a b"}, "a b", true, 22},
  };
  for (const Case& c : cases) {
    // Fresh objects per case, because parsed values stay in Options and would leak into the next
    // row.
    Options options;
    FlagSet flags;
    bind(flags, options);
    ASSERT_TRUE(flags.parse(c.args).has_value()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(options.destination, c.destination) << ::testing::PrintToString(c.args);
    EXPECT_EQ(options.all, c.all) << ::testing::PrintToString(c.args);
    EXPECT_EQ(options.port, c.port) << ::testing::PrintToString(c.args);
    EXPECT_EQ(options.snapshot, "latest") << "defaults stay when the flag is not given";
  }
}

TEST(CliFlags, ParsingStopsAtTheFirstArgumentThatIsNoFlag) {
  Options options;
  FlagSet flags;
  bind(flags, options);
  const std::vector<std::string> args = {"--all", "create", "--port", "1"};
  ASSERT_TRUE(flags.parse(args).has_value());
  EXPECT_THAT(flags.rest(), ElementsAre("create", "--port", "1"));
  // "--port 1" comes after the first plain word, so it is left in rest() and the default stands.
  EXPECT_EQ(options.port, 22);

  // "--" ends the flags and is itself dropped, whereas the plain word "create" above was kept.
  // Each parse() on the same FlagSet replaces rest().
  const std::vector<std::string> ended = {"--all", "--", "--port", "1"};
  ASSERT_TRUE(flags.parse(ended).has_value());
  EXPECT_THAT(flags.rest(), ElementsAre("--port", "1"));

  // A boolean flag never takes the next argument as its value.
  const std::vector<std::string> boolThenWord = {"--all", "false"};
  ASSERT_TRUE(flags.parse(boolThenWord).has_value());
  EXPECT_TRUE(options.all);
  EXPECT_THAT(flags.rest(), ElementsAre("false"));

  // A lone dash counts as an ordinary argument, so it stops parsing and stays in rest(), unlike
  // "--".
  const std::vector<std::string> dash = {"-", "x"};
  ASSERT_TRUE(flags.parse(dash).has_value());
  EXPECT_THAT(flags.rest(), ElementsAre("-", "x"));
}

TEST(CliFlags, BadFlagsAreRefusedWithTheParsersMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages name the flag with one dash however it was typed, but a syntax error echoes the
  // argument unchanged. The 20-digit port exceeds the int64 maximum, which is reported separately
  // from text that is no number.
  const std::vector<Case> cases = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"--destination"}, "flag needs an argument: -destination"},
      {{"--port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"--port=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"--port="}, "invalid value \"\" for flag -port: parse error"},
      {{"--all=maybe"}, "invalid boolean value \"maybe\" for -all: parse error"},
      {{"---all"}, "bad flag syntax: ---all"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-h"}, std::string(FlagSet::kHelpRequested)},
      {{"--help"}, std::string(FlagSet::kHelpRequested)},
  };
  for (const Case& c : cases) {
    Options options;
    FlagSet flags;
    // bind registers neither h nor help, so a request for help comes back as an error with its own
    // message instead of "not defined".
    bind(flags, options);
    auto parsed = flags.parse(c.args);
    ASSERT_FALSE(parsed.has_value()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(parsed.error().message(), c.message);
  }
}

TEST(CliFlags, DefaultsListEveryFlagByName) {
  Options options;
  FlagSet flags;
  bind(flags, options);
  const std::string listing = flags.defaults();
  // The listing is sorted by name, not by registration: bind adds destination first, yet all is
  // listed before it.
  EXPECT_LT(listing.find("-all"), listing.find("-destination string"));
  EXPECT_LT(listing.find("-destination string"), listing.find("-port int"));
  EXPECT_THAT(listing, HasSubstr("name or id"));
  EXPECT_THAT(listing, HasSubstr("(default 22)"));
  // Text defaults are printed in quotes, integer defaults bare.
  EXPECT_THAT(listing, HasSubstr("(default \"latest\")"));
}

TEST(CliFlags, QuotedEscapesWhatWouldHideTheValue) {
  // Quotes and backslashes gain a backslash; below, a newline becomes \n and the control byte 1
  // becomes the four characters \x01, so the result stays on one line.
  EXPECT_EQ(quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoted("x\ny\x01"), "\"x\\ny\\x01\"");
}

}  // namespace
}  // namespace korvel::cli
