/*
 * Checks the text helpers and the Base64 coder with tables of inputs and exact results. The
 * helpers are pure functions, so each row stands alone, and related functions are run on the same
 * input to show where their answers part. Base64 is checked in both directions for valid text,
 * then for the exact byte position reported when text is refused.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.h"

namespace korvel::text {
namespace {

using Pieces = std::vector<std::string_view>;

TEST(TextJoin, PutsTheSeparatorOnlyBetweenPieces) {
  EXPECT_EQ(join(std::vector<std::string>{}, ", "), "");
  EXPECT_EQ(join(std::vector<std::string>{"a"}, ", "), "a");
  EXPECT_EQ(join(std::vector<std::string>{"a", "b", "c"}, ", "), "a, b, c");
  // An empty piece keeps its place, so the pieces can be told apart again.
  EXPECT_EQ(join(std::vector<std::string>{"", "b", ""}, ","), ",b,");
  EXPECT_EQ(join(Pieces{"x", "y"}, ""), "xy");
}

// Splitting at n separators gives n + 1 pieces, so empty text still gives one empty piece. lines()
// drops a single empty piece at the end: two line breaks give three pieces but two lines. A
// carriage return is not a separator and stays in the text.
TEST(TextSplit, KeepsEveryPieceAndLinesDropOnlyTheLastEmptyOne) {
  struct Case {
    std::string_view text;
    Pieces split;
    Pieces lines;
  };
  const Case cases[] = {
      {"", {""}, {}},
      {"a", {"a"}, {"a"}},
      {"a\n", {"a", ""}, {"a"}},
      {"a\nb", {"a", "b"}, {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b", ""}, {"a", "", "b"}},
      {"\n", {"", ""}, {""}},
      {"\n\n", {"", "", ""}, {"", ""}},
      {"a\r\nb", {"a\r", "b"}, {"a\r", "b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split(c.text, '\n'), c.split) << c.text;
    EXPECT_EQ(lines(c.text), c.lines) << c.text;
  }
}

// The two parent functions differ where nothing stands before the last slash: for "/a" one gives
// an empty string and the other "/". The leaf and the base name differ on a closing slash:
// "/backups/dir/" has an empty leaf, but its base name is "dir".
TEST(TextPath, SplitsAtTheLastSlash) {
  struct Case {
    std::string_view path;
    std::string_view leaf;
    std::string_view relativeParent;
    std::string_view parent;
    std::string_view baseName;
  };
  const Case cases[] = {
      {"", "", "", ".", "."},
      {"a", "a", "", ".", "a"},
      {"a/b", "b", "a", "a", "b"},
      {"a/b/c.txt", "c.txt", "a/b", "a/b", "c.txt"},
      {"/a", "a", "", "/", "a"},
      {"/", "", "", "/", "/"},
      {"///", "", "//", "//", "/"},
      {"/backups/dir/", "", "/backups/dir", "/backups/dir", "dir"},
      {"/backups/cpmove-alice.tar.gz", "cpmove-alice.tar.gz", "/backups", "/backups", "cpmove-alice.tar.gz"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pathLeaf(c.path), c.leaf) << c.path;
    EXPECT_EQ(relativeParent(c.path), c.relativeParent) << c.path;
    EXPECT_EQ(pathParent(c.path), c.parent) << c.path;
    EXPECT_EQ(baseName(c.path), c.baseName) << c.path;
  }
}

TEST(Base64, MatchesTheVectorsOfBothFormsBothWays) {
  using namespace std::string_literals;
  struct Case {
    std::string plain;
    std::string standard;
    std::string urlSafe;
  };
  // One, two and three bytes cover each amount of fill, which the URL-safe form leaves out. The
  // last two rows hold bytes that produce the two characters in which the alphabets differ, and
  // the s suffix keeps the zero byte inside the string.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xff\xfe\x00"s, "//4A", "__4A"},
      {"\xfb\xff"s, "+/8=", "-_8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encodeBase64(c.plain), c.standard);
    EXPECT_EQ(decodeBase64(c.standard).value(), c.plain);
    EXPECT_EQ(encodeBase64(c.plain, Base64Form::UrlSafe), c.urlSafe);
    EXPECT_EQ(decodeBase64(c.urlSafe, Base64Form::UrlSafe).value(), c.plain);
  }
  // The standard form skips line breaks inside the text.
  EXPECT_EQ(decodeBase64("Zm9v\r\nYmFy").value(), "foobar");
}

TEST(Base64, RefusesMalformedText) {
  struct Case {
    std::string text;
    Base64Form form;
    std::string error;
  };
  // Positions count from zero. Text that ends too early is reported at its length, as with "Zm9"
  // at 3, and an extra fill sign at its own place, as with "Zm8==" at 4. In "Zh" the two
  // characters carry 12 bits for one byte, and the 4 left over are not zero, so the last character
  // at 1 is blamed.
  const Case cases[] = {
      {"Zm9", Base64Form::Standard, "illegal base64 data at input byte 3"},
      {"Zg=", Base64Form::Standard, "illegal base64 data at input byte 3"},
      {"Z===", Base64Form::Standard, "illegal base64 data at input byte 1"},
      {"Zg==Zg==", Base64Form::Standard, "illegal base64 data at input byte 4"},
      {"Zm8==", Base64Form::Standard, "illegal base64 data at input byte 4"},
      {"Zm-v", Base64Form::Standard, "illegal base64 data at input byte 2"},
      {"Zm9v YmFy", Base64Form::Standard, "illegal base64 data at input byte 4"},
      // The URL-safe form takes one spelling only: no fill, no line break, no other alphabet,
      // no length a whole number of bytes cannot give, no set bits past the last byte.
      {"Zg==", Base64Form::UrlSafe, "illegal base64 data at input byte 2"},
      {"Zm9v\nYmFy", Base64Form::UrlSafe, "illegal base64 data at input byte 4"},
      {"+/8", Base64Form::UrlSafe, "illegal base64 data at input byte 0"},
      {"Zm9vY", Base64Form::UrlSafe, "illegal base64 data at input byte 4"},
      {"Zh", Base64Form::UrlSafe, "illegal base64 data at input byte 1"},
      {"Zm9", Base64Form::UrlSafe, "illegal base64 data at input byte 2"},
  };
  for (const Case& c : cases) {
    auto decoded = decodeBase64(c.text, c.form);
    // Stops the test here on a wrong success, because error() may only be read when there is no
    // value.
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error().message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace korvel::text
