// The pure parts of the WordPress installer: wp-config.php from a release's sample, the database
// settings read back from a site's wp-config.php, and the salts.
#include "system/wordpress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace korvel::system {
namespace {

// Pins down text handling that needs no site on disk. One table feeds config texts to the reader
// of database settings, another renders small samples with fixed values and compares the whole
// output. Salts are random, so they are checked by their properties, and the checksum by known
// digests.
struct WpConfigDetailsCase {
  const char* what;
  std::string config;
  std::string dbName;
  std::string dbUser;
};

TEST(WordPressConfig, ReadsTheDatabaseSettingsBack) {
  // A value holding a character outside the accepted set is skipped whole: bob-shop is not cut
  // down to bob. Blanks and line breaks around the comma do not matter, and each key is looked up
  // by itself, so a missing user does not hide the name.
  const std::vector<WpConfigDetailsCase> cases = {
      {"release layout", "define( 'DB_NAME', 'bob_shop' );\ndefine( 'DB_USER', 'bob_u' );\n", "bob_shop", "bob_u"},
      {"double quotes and no spaces", R"(define("DB_NAME","bob_a");define("DB_USER","bob_b");)", "bob_a", "bob_b"},
      {"line breaks inside the call", "define(\n\t'DB_NAME'\n,\n'bob_x')", "bob_x", ""},
      {"a later define wins", "define('DB_NAME','one');\ndefine('DB_NAME','two');", "two", ""},
      {"names with other characters are not read", "define('DB_NAME','bob-shop');define('DB_USER','x y');", "", ""},
      {"other keys are not read", "define('DB_PASSWORD','secret');define('DB_HOST','h');", "", ""},
      {"commented out still counts, as PHP would not", "// define('DB_NAME','bob_old');", "bob_old", ""},
      {"nothing", "", "", ""},
  };
  for (const WpConfigDetailsCase& c : cases) {
    EXPECT_EQ(extractWPDBDetails(c.config), std::make_pair(c.dbName, c.dbUser)) << c.what;
  }
}

WPConfigValues wpTestValues() {
  // Quote and backslash are the two characters that need escaping in a single-quoted PHP string,
  // so the password has both.
  WPConfigValues v{"bob_shop", "bob_u", "it's a \\ pass", {}};
  // Salt 0 is 64 times a, salt 1 is 64 times b and so on, which lets the output show which salt
  // went where.
  for (std::size_t i = 0; i < v.salts.size(); ++i) v.salts[i] = std::string(64, static_cast<char>('a' + i));
  return v;
}

struct WpConfigRenderCase {
  const char* what;
  std::string sample;
  std::string expected;
};

TEST(WordPressConfig, RendersTheSampleWithQuotedValuesSaltsAndTheAddedLines) {
  const std::string marker = "/* That's all, stop editing! Happy publishing. */\n";
  const std::string phrase = "'put your unique phrase here'";
  // Each database placeholder is replaced at its first place only, so the second password_here
  // stays. Each salt placeholder takes the next salt, the third one getting the c's. The extra
  // lines are added once, above the first marker, even when the marker occurs again.
  const std::vector<WpConfigRenderCase> cases = {
      {"values replaced once each, quotes escaped",
       "'database_name_here' 'username_here' 'password_here' 'password_here'\n",
       R"('bob_shop' 'bob_u' 'it\'s a \\ pass' 'password_here')"
       "\n"},
      {"salts in order; a ninth placeholder stays", std::string("A ") + phrase + " B " + phrase + "\n" + phrase,
       "A '" + std::string(64, 'a') + "' B '" + std::string(64, 'b') + "'\n'" + std::string(64, 'c') + "'"},
      {"the lines go straight above the marker", "x\n" + marker + "y\n" + marker,
       "x\n" + std::string(kWPConfigExtraLines) + marker + "y\n" + marker},
      {"no marker, no lines", "x\n", "x\n"},
  };
  for (const WpConfigRenderCase& c : cases) {
    EXPECT_EQ(renderWPConfig(c.sample, wpTestValues()), c.expected) << c.what;
  }
  // Fixes the length of the added text, so a character gained or lost in it shows up here.
  EXPECT_EQ(kWPConfigExtraLines.size(), 198U);
}

TEST(WordPressConfig, SaltsAreEightDistinct64CharacterTextsOfTheAlphabet) {
  const std::string alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#%()*+,-./:;<=>?@[]^_{|}~";
  auto salts = wpSalts();
  ASSERT_TRUE(salts);
  // A set drops duplicates, so eight entries mean eight different salts.
  std::set<std::string> distinct(salts->begin(), salts->end());
  EXPECT_EQ(distinct.size(), 8U);
  std::set<char> seen;
  for (const std::string& salt : *salts) {
    EXPECT_EQ(salt.size(), 64U);
    for (char ch : salt) {
      EXPECT_NE(alphabet.find(ch), std::string::npos) << salt;
      seen.insert(ch);
    }
  }
  // Neither quote nor backslash is in the alphabet, so a salt needs no escaping in PHP.
  EXPECT_EQ(seen.count('\''), 0U);
  EXPECT_EQ(seen.count('\\'), 0U);
  // Even draws would show about 87 or 88 different characters, so a bound of 60 does not fail by
  // chance but still catches a generator stuck on a small part of the alphabet.
  EXPECT_GT(seen.size(), 60U) << "512 draws cover most of the 88 characters";
}

TEST(WordPressConfig, ChecksumTextIsLowerCaseHex) {
  // The well-known SHA-1 digests of the empty text and of abc, 40 hex digits each.
  EXPECT_EQ(sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
}  // namespace korvel::system
