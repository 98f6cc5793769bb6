#include "system/totp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "config/config.h"
#include "config/paths.h"
#include "database/db.h"
#include "support/temp_dir.h"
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
  const std::string png = text::decodeBase64(url.substr(prefix.size())).value();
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

// A panel database with one user whose codes come from the RFC key, sealed as the enrolment
// stores it.
class TOTPDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir("korvel-totp-");
    config::setDataDir(dir_.string());
    forgetSecretKeyForTesting();
    auto opened = database::DB::New((dir_.path() / "panel.db").string());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    sealed_ = EncryptSecret(kRfcSecret).value();
    ASSERT_TRUE(db_->exec("INSERT INTO users (id, username, email, password_hash, role, totp_secret, totp_enabled) "
                          "VALUES (?, 'admin', 'admin@example.com', 'x', 'superadmin', ?, 1)",
                          kUser, sealed_)
                    .has_value());
  }
  void TearDown() override {
    db_.reset();
    forgetSecretKeyForTesting();
  }

  // The first column of a one-row query; -1 (and a failure) when there is no row.
  static std::int64_t firstNumber(const Result<std::optional<database::Row>>& row) {
    if (!row.has_value()) {
      ADD_FAILURE() << row.error().message();
      return -1;
    }
    const std::optional<database::Row>& found = *row;
    if (!found.has_value()) {
      ADD_FAILURE() << "query gave no row";
      return -1;
    }
    return found->int64(0);
  }
  std::int64_t storedCounter() {
    return firstNumber(db_->queryRow("SELECT totp_last_counter FROM users WHERE id = ?", kUser));
  }
  // What a login does: read the user's row, then test the code against what it read.
  bool login(const std::string& given, Clock::time_point now) {
    return checkTOTP(*db_, kUser, sealed_, given, storedCounter(), now);
  }

  static constexpr std::string_view kUser = "4b1d7c2e-0000-4000-8000-000000000001";
  testing::TempDir dir_;
  std::unique_ptr<database::DB> db_;
  std::string sealed_;
};

TEST_F(TOTPDatabaseTest, AcceptedStepIsSpentAndOnlyLaterStepsFollow) {
  const std::int64_t step = 56666666;
  const Clock::time_point now = atStep(step);
  EXPECT_FALSE(login("000000", now));
  EXPECT_EQ(storedCounter(), 0);

  EXPECT_TRUE(login(code(step), now));
  EXPECT_EQ(storedCounter(), step);
  EXPECT_FALSE(login(code(step), now));      // the same code again
  EXPECT_FALSE(login(code(step - 1), now));  // an older one still inside the window
  EXPECT_TRUE(login(code(step + 1), now));
  EXPECT_EQ(storedCounter(), step + 1);
  EXPECT_FALSE(login(code(step + 1), atStep(step + 1)));
}

TEST_F(TOTPDatabaseTest, SecretsThatCannotBeOpenedAcceptNothing) {
  const std::int64_t step = 56666666;
  // Values of earlier releases in clear text still work; empty and undecryptable ones do not.
  EXPECT_TRUE(checkTOTP(*db_, kUser, kRfcSecret, code(step), 0, atStep(step)));
  EXPECT_FALSE(checkTOTP(*db_, kUser, "", code(step + 1), 0, atStep(step + 1)));
  std::string damaged = sealed_;
  damaged[damaged.size() - 3] = damaged[damaged.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(checkTOTP(*db_, kUser, damaged, code(step + 1), 0, atStep(step + 1)));
  EXPECT_EQ(storedCounter(), step);
}

// The caller tests against the counter it read with the user's row; a request that read the row
// before another one spent the code must still be refused.
TEST_F(TOTPDatabaseTest, OneCodeUsedByManyRequestsAtOnceLogsInOnce) {
  const std::int64_t step = 56666666;
  constexpr int kRequests = 8;
  std::atomic<int> accepted = 0;
  {
    std::vector<std::jthread> requests;
    requests.reserve(kRequests);
    for (int i = 0; i < kRequests; ++i) {
      requests.emplace_back([&] {
        if (checkTOTP(*db_, kUser, sealed_, code(step), 0, atStep(step))) ++accepted;
      });
    }
  }
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(storedCounter(), step);
  // Also one after the other with the same stale read.
  EXPECT_FALSE(checkTOTP(*db_, kUser, sealed_, code(step), 0, atStep(step)));
}

TEST_F(TOTPDatabaseTest, AdminSettingOnceStoredWinsOverConfiguration) {
  config::Config on;
  on.RequireAdmin2FA = true;
  config::Config off;
  off.RequireAdmin2FA = false;
  EXPECT_TRUE(AdminRequires2FA(*db_, on));
  EXPECT_FALSE(AdminRequires2FA(*db_, off));
  const struct {
    const char* stored;
    bool required;
  } cases[] = {{"1", true}, {"0", false}, {"true", false}, {"", false}, {" 1", false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(db_->SetSetting("require_admin_2fa", c.stored).has_value());
    EXPECT_EQ(AdminRequires2FA(*db_, on), c.required) << '"' << c.stored << '"';
    EXPECT_EQ(AdminRequires2FA(*db_, off), c.required) << '"' << c.stored << '"';
  }
}

TEST_F(TOTPDatabaseTest, TurningTheSettingOffReleasesFlaggedSessionsAndOnFlagsNone) {
  for (const char* id : {"s1", "s2", "s3"}) {
    ASSERT_TRUE(db_->exec("INSERT INTO sessions (id, user_id, token, expires_at, setup_2fa_required) "
                          "VALUES (?, ?, ?, '2999-01-01 00:00:00', ?)",
                          id, kUser, std::string("token-") + id, std::string_view(id) != "s3")
                    .has_value());
  }
  auto flagged = [&] {
    return firstNumber(db_->queryRow("SELECT COUNT(*) FROM sessions WHERE setup_2fa_required = 1"));
  };
  config::Config off;
  off.RequireAdmin2FA = false;

  ASSERT_TRUE(setAdmin2FARequirement(*db_, true).has_value());
  EXPECT_TRUE(AdminRequires2FA(*db_, off));
  EXPECT_EQ(flagged(), 2);
  ASSERT_TRUE(setAdmin2FARequirement(*db_, false).has_value());
  EXPECT_FALSE(AdminRequires2FA(*db_, off));
  EXPECT_EQ(flagged(), 0);
  ASSERT_TRUE(setAdmin2FARequirement(*db_, true).has_value());
  EXPECT_EQ(flagged(), 0);
  EXPECT_EQ(db_->query("SELECT key FROM panel_settings WHERE key = 'require_admin_2fa'").value().size(), 1u);
}

}  // namespace
}  // namespace korvel::system
