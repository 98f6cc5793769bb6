/*
 * Checks the password rules, hashing and verification through their public calls, with one direct
 * crypt_r call to make a hash of another kind. The policy test compares exact messages, where an
 * empty message means the password is accepted. The hashing tests mainly feed the output of
 * HashPassword, whole or altered, back into CheckPassword. Two hashes of one password differ, so
 * they are judged by shape and by verification, not against fixed text.
 */
#include "auth/password.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <string>

namespace korvel::auth {
namespace {

TEST(PasswordPolicyTest, MessagesInTheirOrder) {
  const std::string invalid = "Password contains invalid characters";
  struct Case {
    std::string password;
    std::string message;
  };
  // Length is counted in bytes and judged before content: four euro signs are 4 x 3 = 12 bytes and
  // pass, three are 9 and fail. For the same reason 129 newlines report the length, not the
  // invalid characters. A tab is accepted, while CR, LF and NUL are not.
  const Case cases[] = {
      {"", "Password must be at least 12 characters"},
      {std::string("short\0pass1", 11), "Password must be at least 12 characters"},  // length wins over NUL
      {std::string(11, 'a'), "Password must be at least 12 characters"},
      {std::string(12, 'a'), ""},
      {std::string(128, 'a'), ""},
      {std::string(129, 'a'), "Password is too long"},
      {std::string(129, '\n'), "Password is too long"},
      {"abcdefghijk\r", invalid},
      {"abcdefghijk\n", invalid},
      {std::string("abcde\0ghijkl", 12), invalid},
      {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", ""},  // four 3-byte characters
      {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", "Password must be at least 12 characters"},
      {"with blanks\tand tabs ", ""},
      {"'; DROP TABLE users; --", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password.size());
    EXPECT_EQ(PasswordPolicy(c.password), c.message);
  }
}

TEST(PasswordHashTest, HashesAtCostTwelveAndVerifies) {
  auto hash = HashPassword("correct horse battery");
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_TRUE(hash->starts_with("$2b$12$")) << *hash;
  EXPECT_EQ(hash->size(), 60U);
  EXPECT_TRUE(CheckPassword(*hash, "correct horse battery"));
  EXPECT_FALSE(CheckPassword(*hash, "correct horse batterY"));
  EXPECT_FALSE(CheckPassword(*hash, ""));
  // The 21 correct characters, a NUL and an x make 23 bytes; a check that stopped at the NUL would
  // accept this.
  EXPECT_FALSE(CheckPassword(*hash, std::string("correct horse battery\0x", 23)));

  auto again = HashPassword("correct horse battery");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *hash) << "every hash has its own salt";
}

TEST(PasswordHashTest, VerifiesEveryBcryptPrefixAndRefusesOtherHashes) {
  // Hashes made by other bcrypt implementations: the variant letter must not matter.
  auto made = HashPassword("legacy password");
  ASSERT_TRUE(made);
  // Drops only the four characters of "$2b$", so the cost, salt and digest stay the same under
  // each prefix.
  const std::string body = made->substr(4);
  for (const char* prefix : {"$2a$", "$2b$", "$2y$"}) {
    EXPECT_TRUE(CheckPassword(std::string(prefix) + body, "legacy password")) << prefix;
  }

  // A SHA-512 crypt hash of the same password verifies with crypt_r, but is not ours to accept.
  crypt_data data{};
  const char* sha512 = crypt_r("legacy password", "$6$saltsalt$", &data);
  ASSERT_NE(sha512, nullptr);
  ASSERT_NE(sha512[0], '*');
  EXPECT_FALSE(CheckPassword(sha512, "legacy password"));

  // The altered real hashes are 61 and 59 characters, one off the right length either way. The
  // last string has 7 + 53 = 60, so length alone cannot refuse it.
  for (const std::string& bad : {std::string(), std::string("*0"), std::string("$2b$12$short"), *made + "x",
                                 made->substr(0, 59), std::string("$2b$04$") + std::string(53, '/')}) {
    EXPECT_FALSE(CheckPassword(bad, "legacy password")) << bad;
  }
}

TEST(PasswordHashTest, PasswordsLongerThanBcryptReadsStillCountEveryByte) {
  // bcrypt reads at most 72 bytes, so longA, longB and base would all look alike to it if the
  // password were passed on unchanged.
  const std::string base(72, 'p');
  const std::string longA = base + std::string(56, 'a');  // 128 bytes: the policy's maximum
  const std::string longB = base + std::string(56, 'b');
  auto hash = HashPassword(longA);
  ASSERT_TRUE(hash);
  EXPECT_TRUE(CheckPassword(*hash, longA));
  EXPECT_FALSE(CheckPassword(*hash, longB)) << "bytes past 72 must matter";
  EXPECT_FALSE(CheckPassword(*hash, base));

  // Exactly 72 bytes is the edge: one more byte must already change the verdict.
  auto exact = HashPassword(base);
  ASSERT_TRUE(exact);
  EXPECT_TRUE(CheckPassword(*exact, base));
  EXPECT_FALSE(CheckPassword(*exact, base + "x"));
}

TEST(PasswordHashTest, NulBytesAreRefusedNotTruncated) {
  // The 12 characters before the NUL would be long enough on their own, so cutting the password
  // there would go unnoticed.
  auto hash = HashPassword(std::string("abcdefghijkl\0tail", 17));
  ASSERT_FALSE(hash);
}

TEST(PasswordHashTest, DummyComparisonRunsWithoutAUser) {
  // These calls return nothing to compare; the test passes when the empty and the 4096-byte
  // password both get through without a crash or exception.
  PrepareDummyHash();
  BurnPasswordCheck("anything at all");
  BurnPasswordCheck("");
  BurnPasswordCheck(std::string(4096, 'x'));
}

}  // namespace
}  // namespace korvel::auth
