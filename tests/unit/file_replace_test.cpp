// The replace rule: exact case first, then the simple lower-case mapping, run by run.
#include <gtest/gtest.h>

#include <string>

#include "system/file_search.h"
#include "system/unicode_lower.h"

namespace korvel {
namespace {

TEST(FileReplaceTest, ExactCaseFirstThenSimpleLowerCase) {
  struct Case {
    std::string text, query, replacement;
    std::size_t count;
    std::string result;
  };
  const Case cases[] = {
      {"Foo foo FOO", "foo", "bar", 1, "Foo bar FOO"},
      {"Foo FOO", "foo", "bar", 2, "bar bar"},
      {"a\u212Ab", "k", "x", 1, "axb"},                           // Kelvin sign: three bytes, lower-case k
      {"\u03A3\u03C3\u03C2", "\u03C3", "s", 1, "\u03A3s\u03C2"},  // exact sigma only
      {"\u03A3\u03C2", "\u03C3", "s", 1, "s\u03C2"},              // final sigma stays distinct
      {"xx", "x", "", 2, ""},
      {"none", "zz", "y", 0, "none"},
      {"\xff"
       "AB\xfe",
       "ab", "-", 1, "\xff-\xfe"},  // invalid bytes kept as they are
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [count, result] = system::replaceText(c.text, c.query, c.replacement);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(result, c.result);
  }
}

TEST(FileReplaceTest, SimpleLowerCaseMapping) {
  EXPECT_EQ(system::SimpleLower(U'A'), U'a');
  EXPECT_EQ(system::SimpleLower(U'\u212A'), U'k');
  EXPECT_EQ(system::SimpleLower(U'\u0130'), U'i');
  EXPECT_EQ(system::SimpleLower(U'\u03A3'), U'\u03C3');
  EXPECT_EQ(system::SimpleLower(U'\u03C2'), U'\u03C2');
  EXPECT_EQ(system::SimpleLower(U'\u0100'), U'\u0101');
  EXPECT_EQ(system::SimpleLower(U'\u0101'), U'\u0101');
  EXPECT_EQ(system::SimpleLower(U'\U00010400'), U'\U00010428');
}

}  // namespace
}  // namespace korvel
