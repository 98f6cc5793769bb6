#include "system/totp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>

#include "system/secretbox.h"

namespace korvel::system {
namespace {

using namespace std::string_literals;
using Clock = std::chrono::system_clock;

// The test key of RFC 4226 and RFC 6238 (SHA-1): the ASCII text "12345678901234567890".
constexpr std::string_view kRfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

Clock::time_point at(std::int64_t unixSeconds) { return Clock::time_point(std::chrono::seconds(unixSeconds)); }
Clock::time_point atStep(std::int64_t step) { return at(step * 30); }

std::string code(std::int64_t counter) { return totpAt(kRfcSecret, static_cast<std::uint64_t>(counter)).value(); }

TEST(TOTP, NewSecretIsThirtyTwoBase32Characters) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const std::string secret = NewTOTPSecret().value();
    ASSERT_EQ(secret.size(), 32u);
    EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << secret;
    EXPECT_EQ(DecodeBase32(secret).value().size(), 20u);
    seen.insert(secret);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(TOTP, Base32FollowsRfc4648WithoutFill) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "MY"},
      {"fo", "MZXQ"},
      {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI"},
      {"\x00\xff"s, "AD7Q"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(EncodeBase32(bytes), text);
    EXPECT_EQ(DecodeBase32(text).value(), bytes);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t n = 0; n <= all.size(); n += 7) {
    EXPECT_EQ(DecodeBase32(EncodeBase32(all.substr(0, n))).value(), all.substr(0, n));
  }
  // Lengths no byte string encodes to, fill, lower case and characters outside the alphabet.
  for (const std::string bad : {"M", "MZX", "MZXW6Y", "MY==", "my", "M1", "MZ XQ", "MZ-Q"}) {
    EXPECT_FALSE(DecodeBase32(bad).has_value()) << bad;
  }
}

TEST(TOTP, HotpMatchesRfc4226Vectors) {
  const char* expected[] = {"755224", "287082", "359152", "969429", "338314",
                            "254676", "287922", "162583", "399871", "520489"};
  for (std::uint64_t counter = 0; counter < 10; ++counter) {
    EXPECT_EQ(totpAt(kRfcSecret, counter).value(), expected[counter]) << counter;
  }
}

TEST(TOTP, TotpMatchesRfc6238Sha1VectorsInSixDigits) {
  const std::pair<std::int64_t, std::string> vectors[] = {
      {59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
      {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"},
  };
  for (const auto& [seconds, six] : vectors) {
    EXPECT_EQ(code(seconds / 30), six) << seconds;
    // The system clock counts nanoseconds and ends in 2262; the last vector lies beyond it.
    if (seconds < 9'000'000'000) {
      EXPECT_EQ(totpStep(at(seconds)), seconds / 30);
      EXPECT_EQ(VerifyTOTP(kRfcSecret, six, at(seconds)), seconds / 30) << seconds;
    }
  }
}

TEST(TOTP, SecretSpellingsThatAuthenticatorsUse) {
  EXPECT_EQ(totpAt("gezdgnbvgy3tqojqgezdgnbvgy3tqojq", 1).value(), "287082");
  EXPECT_EQ(totpAt("MZXW6YQ=", 1).value(), totpAt("MZXW6YQ", 1).value());
  EXPECT_FALSE(totpAt("NOT-BASE32!", 1).has_value());
  // An empty key would give codes that anyone can compute.
  EXPECT_FALSE(totpAt("", 1).has_value());
  EXPECT_FALSE(totpAt("====", 1).has_value());
  EXPECT_FALSE(VerifyTOTP("", "000000", at(0)).has_value());
}

TEST(TOTP, VerifyAcceptsOneStepEitherSideAndNothingElse) {
  const std::int64_t step = 37037037;  // 1111111110
  const Clock::time_point now = atStep(step) + std::chrono::seconds(17);
  const struct {
    std::string given;
    std::optional<std::int64_t> counter;
  } cases[] = {
      {code(step), step},
      {code(step - 1), step - 1},
      {code(step + 1), step + 1},
      {code(step - 2), std::nullopt},
      {code(step + 2), std::nullopt},
      {"  " + code(step) + "\t\n", step},
      {"\u00a0" + code(step) + "\u2009", step},  // no-break and thin spaces from a phone's clipboard
      {code(step).substr(0, 5), std::nullopt},
      {code(step) + "0", std::nullopt},
      {code(step).substr(0, 3) + " " + code(step).substr(3), std::nullopt},
      {"abcdef", std::nullopt},
      {code(step).substr(0, 5) + "x", std::nullopt},
      {"", std::nullopt},
      {"      ", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VerifyTOTP(kRfcSecret, c.given, now), c.counter) << '"' << c.given << '"';
  }
  EXPECT_FALSE(VerifyTOTP("NOT-BASE32!", code(step), now).has_value());
}

// Codes repeat now and then; when two steps of the window share one, the answer is the step
// tried first (now, then the previous, then the next), so that the replay guard stores the
// lowest step that the code could mean. These steps were found by search for the RFC key.
TEST(TOTP, VerifyGivesTheFirstMatchInWindowOrder) {
  ASSERT_EQ(code(153567), code(153569));  // previous and next share "468457"
  EXPECT_EQ(VerifyTOTP(kRfcSecret, code(153567), atStep(153568)), 153567);
  ASSERT_EQ(code(910737), code(910738));  // two neighbours share "911617"
  EXPECT_EQ(VerifyTOTP(kRfcSecret, code(910737), atStep(910737)), 910737);
  EXPECT_EQ(VerifyTOTP(kRfcSecret, code(910738), atStep(910738)), 910738);
}

TEST(TOTP, ReplayGuardAdmitsOnlyLaterSteps) {
  const std::int64_t last = 1000;
  EXPECT_FALSE(totpStepUnused(last - 1, last));
  EXPECT_FALSE(totpStepUnused(last, last));
  EXPECT_TRUE(totpStepUnused(last + 1, last));
  EXPECT_TRUE(totpStepUnused(1, 0));  // a fresh user's counter is 0
}

TEST(TOTP, UriEscapesLabelAsPathSegmentAndValuesAsQuery) {
  const std::string secret = "JBSWY3DPEHPK3PXP";
  EXPECT_EQ(TOTPURI(secret, "admin@srv1", "Korvel"),
            "otpauth://totp/Korvel:admin@srv1?algorithm=SHA1&digits=6&issuer=Korvel&period=30&secret=" + secret);
  EXPECT_EQ(TOTPURI(secret, "ann smith@host:1/x?y#z%", "Acme Co"),
            "otpauth://totp/Acme%20Co:ann%20smith@host:1%2Fx%3Fy%23z%25"
            "?algorithm=SHA1&digits=6&issuer=Acme+Co&period=30&secret=" +
                secret);
  EXPECT_EQ(TOTPURI(secret, "a&b=c+d$e;f,g", "K&o=r+v$l"),
            "otpauth://totp/K&o=r+v$l:a&b=c+d$e%3Bf%2Cg"
            "?algorithm=SHA1&digits=6&issuer=K%26o%3Dr%2Bv%24l&period=30&secret=" +
                secret);
  EXPECT_EQ(TOTPURI(secret, "caf\xc3\xa9", "Korvel"),
            "otpauth://totp/Korvel:caf%C3%A9?algorithm=SHA1&digits=6&issuer=Korvel&period=30&secret=" + secret);
}

TEST(TOTP, QRDataUrlIsA256PixelPng) {
  const std::string url = TOTPQRDataURL(TOTPURI("JBSWY3DPEHPK3PXP", "admin@srv1", "Korvel")).value();
  const std::string prefix = "data:image/png;base64,";
  ASSERT_TRUE(url.starts_with(prefix));
  const std::string png = DecodeBase64(url.substr(prefix.size())).value();
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n"s);
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(png.substr(16, 8), "\0\0\x01\0\0\0\x01\0"s);  // width and height 256
  // Byte mode carries any bytes, NUL included; past the largest symbol the text is refused.
  EXPECT_TRUE(TOTPQRDataURL("a\0b"s).has_value());
  auto tooLong = TOTPQRDataURL(std::string(3000, 'x'));
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().message(), "text too long for a QR code");
}

}  // namespace
}  // namespace korvel::system
