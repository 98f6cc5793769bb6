#include "common/escape.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace korvel::text {
namespace {

struct Case {
  std::string in;
  std::string out;
};

std::string jsonString(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

// U+009B is CSI, U+0085 NEL, U+009D OSC: C1 controls a terminal acts on, two bytes in UTF-8.
TEST(EscapeLog, ControlsInvalidBytesAndTheBackslashAreEscapedByteWise) {
  const std::vector<Case> cases = {
      {"/api/files?path=a b", "/api/files?path=a b"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\nb\r\tc", "a\\x0ab\\x0d\\x09c"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash", "back\\x5cslash"},
      {"\xC2\x9B"
       "31m",
       "\\xc2\\x9b31m"},
      {"\xC2\x80\xC2\x85\xC2\x9D\xC2\x9F", "\\xc2\\x80\\xc2\\x85\\xc2\\x9d\\xc2\\x9f"},
      {"\xC2\xA0nbsp", "\xC2\xA0nbsp"},  // U+00A0 is past the controls
      {"raw \x9B and \xFF", "raw \\x9b and \\xff"},
      {"cut \xE2\x82", "cut \\xe2\\x82"},
      {std::string("nul\0x", 5), "nul\\x00x"},
  };
  for (const Case& c : cases) EXPECT_EQ(logSafe(c.in), c.out) << c.in;
}

TEST(EscapeJson, ControlsOfBothRangesBecomeUnicodeEscapes) {
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\x01\x08\x0c\x1b", R"("\u0001\u0008\u000c\u001b")"},
      {"\x7f", R"("\u007f")"},
      {"\xC2\x80\xC2\x9B[2J\xC2\x9F", R"("\u0080\u009b[2J\u009f")"},
      {"\xC2\xA0\xC3\xA9\xE2\x80\xAE", "\"\xC2\xA0\xC3\xA9\xE2\x80\xAE\""},
      {"<script>&", R"("\u003cscript\u003e\u0026")"},
  };
  for (const Case& c : cases) {
    const std::string encoded = jsonString(c.in);
    EXPECT_EQ(encoded, c.out) << c.in;
    EXPECT_EQ(nlohmann::json::parse(encoded).get<std::string>(), c.in) << c.in;
  }
}

// The terminal's answer is written by hand for speed: whatever a command printed, it must read
// back as the text with invalid bytes replaced one by one, and valid text exactly as the JSON
// library's own writer gives it.
TEST(EscapeJsonText, ReadsBackAsTheJsonLibraryWritesIt) {
  const std::vector<std::string> inputs = {
      "",
      "plain text\n",
      "q\"b\\ <a>&",
      std::string("nul\0\x01\x1f\x7f", 7),
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
      "raw \x9B and \xFF end",
      "cut \xE2\x82",
      "\xED\xA0\x80 surrogate, \xC0\xAF overlong",
      std::string(70000, '\0') + "tail",
  };
  for (const std::string& in : inputs) {
    std::string written = "[";
    appendJsonText(written, in);
    written += "]";
    const nlohmann::json ours = nlohmann::json::parse(written);
    const nlohmann::json library = nlohmann::json::parse(
        nlohmann::json::array({in}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (sanitizeUtf8(in) == in) {
      EXPECT_EQ(ours, library) << in.substr(0, 40);
    }
    EXPECT_EQ(ours[0].get<std::string>(), sanitizeUtf8(in)) << in.substr(0, 40);
  }
}

TEST(EscapeQuoted, C1ControlsAreEscapedLikeOtherControls) {
  const std::vector<Case> cases = {
      {"name", R"("name")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x1b\x7f", R"("\x01\x1b\x7f")"},
      {"\xC2\x85\xC2\x9B", R"("\u0085\u009b")"},
      {"\xE2\x80\xAE"
       "txt",
       R"("\u202etxt")"},
      {"\xFF\xC2", R"("\xff\xc2")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quotedText(c.in), c.out) << c.in;
}

TEST(EscapeUtf8, InvalidBytesBecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"ok \xC2\x9B", "ok \xC2\x9B"},  // a C1 control is valid UTF-8: escaping is the writers' task
      {"\x80", r},
      {"\xC0\xAF", r + r},                  // overlong
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xE2\x82", r + r},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},  // a real U+FFFD stays
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitizeUtf8(c.in), c.out) << c.in;
    EXPECT_EQ(isValidUtf8(c.in), c.in == c.out) << c.in;
  }
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_TRUE(isValidUtf8("plain ascii, then caf\xC3\xA9 and \xF0\x9F\x98\x80"));
  EXPECT_FALSE(isValidUtf8("valid until the last byte \xE2\x82"));
}

// ASCII white space goes from both ends; inner white space and other characters stay.
TEST(EscapeTrim, AsciiSpaceLeavesBothEndsOnly) {
  struct TrimCase {
    std::string_view in;
    std::string_view out;
  };
  const TrimCase cases[] = {{"", ""},
                            {" \t\r\n\v\f", ""},
                            {"\t Panel.Example. \n", "Panel.Example."},
                            {"a b", "a b"},
                            {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"}};
  for (const TrimCase& c : cases) EXPECT_EQ(trimAsciiSpace(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace korvel::text
