/*
 * Runs certificate removal, certbot runs and certificate status checks against a throwaway store,
 * with a small shell script in certbot's place. The code under test finds the store and the
 * program through process-wide settings, so each fixture points them at its temporary folder
 * before a test and puts the defaults back afterwards. Removal and issue are judged by the
 * argument lines the script appended to a log, where an empty log proves that nothing ran. Status
 * checks need no certbot: they read freshly made certificates and a site file written for the
 * case.
 */
#include "system/ssl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/site_lineage.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "support/text_files.h"
#include "system/host_form.h"
#include "system/nginx.h"
#include "system/safety.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::readText;
using testing::writeText;

// A certificate store in a temporary folder and a certbot stand-in that records each argument
// vector, one line per run.
class CertificateRemoval : public ::testing::Test {
 protected:
  // The folder has to exist before anything else, because the store, the script and the call log
  // are all placed inside it. Development mode is switched off last; with it on, a removal runs
  // nothing and the tests that expect a call would find an empty log.
  void SetUp() override {
    dir_ = testing::TempDir("korvel-certdel-");
    store_ = dir_.path() / "live";
    fs::create_directories(store_);
    NginxSettings ns;
    ns.certStoreDir = store_.string();
    setNginxSettings(ns);
    // The script joins its arguments with single spaces and appends, so several runs leave several
    // lines in order. A test that checks more than one case has to delete the log between them.
    useCertbot("printf '%s\\n' \"$*\" >> '" + (dir_.path() / "calls").string() + "'");
    setDevModeForTesting(false);
  }
  // These settings are shared by the whole process, so leaving them would point later tests at a
  // folder that is gone. Development mode goes back on, which keeps tests outside these fixtures
  // from starting a certbot run through removal.
  void TearDown() override {
    setCertbotSettings(CertbotSettings{});
    setNginxSettings(NginxSettings{});
    setDevModeForTesting(true);
  }
  // Writes the script anew and makes it executable, so a second call within one test replaces the
  // behaviour set up by SetUp. A body that does not write to the log also ends the recording of
  // calls.
  void useCertbot(const std::string& body) {
    const fs::path program = dir_.path() / "certbot";
    writeText(program, "#!/bin/sh\n" + body + "\n");
    fs::permissions(program, fs::perms(0755));
    CertbotSettings s;
    s.program = program.string();
    setCertbotSettings(s);
  }
  // The log only comes into being with the first run, so an absent file is read as no calls and
  // not as an error.
  std::string calls() const {
    return fs::exists(dir_.path() / "calls") ? readText(dir_.path() / "calls") : std::string();
  }

  testing::TempDir dir_;
  fs::path store_;
};

// Both lineages belong to alice, and the name of one ends with the name of the other. The single
// expected line shows that the match is on the full name and that the www lineage is left alone.
TEST_F(CertificateRemoval, DeletesTheLineageOfThatName) {
  fs::create_directories(store_ / "example.com");
  fs::create_directories(store_ / "www.example.com");
  testing::writeSiteRenewalFile(store_, "example.com", "alice");
  testing::writeSiteRenewalFile(store_, "www.example.com", "alice");
  DeleteCertificate("example.com");
  EXPECT_EQ(calls(), "delete --cert-name example.com --non-interactive\n");
}

// Removal needs a renewal file that ties the lineage to a site. A given username must also equal
// the owner, while an empty one accepts any owner: bob's lineage goes when no account is named,
// but stays when alice is. Without that file even an empty username deletes nothing.
TEST_F(CertificateRemoval, OnlyALineageThePanelObtainedForTheSite) {
  struct RemovalCase {
    std::string what;
    std::string owner;  // the renewal file of a site of this account; "" none
    std::string username;
    bool deleted;
  };
  for (const RemovalCase& c : std::vector<RemovalCase>{
           {"made by hand or the panel's own", "", "alice", false},
           {"made by hand, any account asked", "", "", false},
           {"another account's", "bob", "alice", false},
           {"the account's", "alice", "alice", true},
           {"a site's, no account named", "bob", "", true},
       }) {
    // The renewal files lie beside the live folder, not in it. Clearing them keeps the owner
    // written for one row from deciding the next, and clearing the log keeps an earlier delete
    // from being counted again.
    fs::remove_all(dir_.path() / "renewal");
    fs::remove(dir_.path() / "calls");
    fs::create_directories(store_ / "panel.example.com");
    if (!c.owner.empty()) testing::writeSiteRenewalFile(store_, "panel.example.com", c.owner);
    DeleteCertificate("panel.example.com", c.username);
    EXPECT_EQ(calls(), c.deleted ? "delete --cert-name panel.example.com --non-interactive\n" : "") << c.what;
  }
}

// The lineage folder exists but has no renewal file of a site. The refusal has to come before
// certbot starts, hence the check that the log is empty as well as the check of the message.
TEST_F(CertificateRemoval, AnIssueDoesNotTakeOverALineageThePanelDidNotObtainForASite) {
  fs::create_directories(store_ / "panel.example.com");
  auto issued =
      IssueCertbotSSL("panel.example.com", "/home/alice/panel.example.com", "", "/etc/nginx/conf.d", "default");
  ASSERT_FALSE(issued);
  EXPECT_EQ(issued.error().message(),
            "a certificate named panel.example.com that the panel did not obtain for a site exists on the server");
  EXPECT_EQ(calls(), "");
}

// Several of these names do have an entry in the store, so absence alone is not what stops them:
// one is a link to a folder, one a plain file, and two are real folders with names that are not
// valid domains. The rest try path steps, an empty name and an added option.
TEST_F(CertificateRemoval, BadNamesAndMissingLineagesRunNothing) {
  fs::create_directories(dir_.path() / "elsewhere");
  fs::create_directory_symlink(dir_.path() / "elsewhere", store_ / "linked.com");
  writeText(store_ / "plainfile.com", "");
  fs::create_directories(store_ / "under_score.com");
  fs::create_directories(store_ / "-dash.com");
  for (std::string_view name : {"missing.com", "linked.com", "plainfile.com", "under_score.com", "-dash.com", "", "..",
                                "../live", "a..b.com", "example.com/../x", "example.com --help"}) {
    DeleteCertificate(name);
  }
  // One check after the loop is enough, since the log is appended to and a run for any of the
  // names would have left a line.
  EXPECT_EQ(calls(), "");
}

// The lineage and its owner are set up as in the test where deletion succeeds, so development mode
// is the only thing that can hold the call back.
TEST_F(CertificateRemoval, DevelopmentFormRunsNothing) {
  fs::create_directories(store_ / "example.com");
  testing::writeSiteRenewalFile(store_, "example.com", "alice");
  setDevModeForTesting(true);
  DeleteCertificate("example.com");
  EXPECT_EQ(calls(), "");
}

// Covers two ways to fail: a program that runs and exits with 1, whose error output must reach the
// warning, and a program that cannot be started at all. For the second only the start of the line
// is checked, leaving the wording of the reason open.
TEST_F(CertificateRemoval, AFailureIsAWarningLine) {
  fs::create_directories(store_ / "example.com");
  testing::writeSiteRenewalFile(store_, "example.com", "alice");
  useCertbot("echo 'No certificate found with name example.com' >&2; exit 1");
  ::testing::internal::CaptureStderr();
  DeleteCertificate("example.com");
  std::string failed = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(failed, HasSubstr("Warning: delete certificate of example.com: No certificate found"));

  CertbotSettings missing;
  missing.program = (dir_.path() / "no-certbot").string();
  setCertbotSettings(missing);
  ::testing::internal::CaptureStderr();
  DeleteCertificate("example.com");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("Warning: delete certificate of example.com: "));
}

// --- The certbot run ---

using CertbotInvocation = CertificateRemoval;

// Each domain gets a -d of its own, in the order given. An address that is empty or not valid does
// not fail the run; it switches the account option to registering without one.
TEST_F(CertbotInvocation, WebrootRunNamesEveryDomainAndTheAddressWhenItIsValid) {
  struct InvocationCase {
    std::string email;
    std::string account;
  };
  for (const InvocationCase& c : std::vector<InvocationCase>{{"admin@example.com", "--email admin@example.com"},
                                                             {"not an address", "--register-unsafely-without-email"},
                                                             {"", "--register-unsafely-without-email"}}) {
    fs::remove(dir_.path() / "calls");
    ASSERT_TRUE(certbot("/var/www/korvel-acme", c.email, {"panel.example.com", "www.panel.example.com"}));
    EXPECT_EQ(calls(), "certonly --webroot -w /var/www/korvel-acme --non-interactive --agree-tos " + c.account +
                           " -d panel.example.com -d www.panel.example.com\n")
        << c.email;
  }
}

// The blank tail must be trimmed before the cut to 1500 bytes. Cutting first would spend 4 of
// those bytes on the two line breaks and two spaces, and only 1496 of the letter b would be left.
TEST_F(CertbotInvocation, AFailureCarriesTheLastPartOfTheOutput) {
  // 3500 bytes nobody needs, then the 1500 that say why, then blank lines that do not count.
  useCertbot("head -c 3500 /dev/zero | tr '\\0' a; head -c 1500 /dev/zero | tr '\\0' b; printf '\\n\\n  '; exit 1");
  Result<void> failed = certbot("/var/www/korvel-acme", "", {"a.example.com", "www.a.example.com"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "certbot failed for a.example.com, www.a.example.com: " + std::string(1500, 'b'));

  // A program that does not exist prints nothing, so the message has to get its reason from the
  // failed start. The size comparison makes sure something follows the prefix.
  CertbotSettings missing;
  missing.program = (dir_.path() / "no-certbot").string();
  setCertbotSettings(missing);
  failed = certbot("/var/www/korvel-acme", "", {"a.example.com"});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), ::testing::StartsWith("certbot failed for a.example.com: "));
  EXPECT_GT(failed.error().message().size(), std::string("certbot failed for a.example.com: ").size());
}

// The name is checked before certbot is called, and upper case counts as invalid instead of being
// lowered. The message carries the name through QuotedText, so the expectation is built with the
// same function.
TEST_F(CertbotInvocation, AnInvalidDomainRunsNothing) {
  for (std::string_view name : {"Shop.example", "shop..example", "-shop.example", "shop.example --help"}) {
    Result<void> issued =
        IssueCertbotSSL(name, "/home/alice/public_html", "", (dir_.path() / "conf.d").string(), "default");
    ASSERT_FALSE(issued) << name;
    EXPECT_EQ(issued.error().message(), "invalid domain " + QuotedText(name));
  }
  EXPECT_EQ(calls(), "");
}

// --- The status of a site's certificate ---

using std::chrono::hours;

// One row of the status table: what lies on disk, what the site file says, and the expected
// answer. The status and the end date are expected separately, because a certificate can be
// readable and still not count as active.
struct StatusCase {
  std::string label;
  std::string domain;
  std::string lineage;  // folder under the store; "" for none
  // The values are DNS names, common name, start and end, the last two as offsets from the moment
  // the certificate is made. A start of minus 90 days with an end of minus 24 hours is thus a
  // certificate that expired yesterday.
  testing::CertificateSpec spec;
  bool keyFirst = false;     // the chain file begins with the private key
  bool served = true;        // the site's file names the chain file
  std::string status;        // expected
  bool hasNotAfter = false;  // expected
};

// Serves the table and also plain tests that make their own certificates. GetParam() has a value
// only in the table test, so the plain ones must not call it.
class CertificateStatus : public ::testing::TestWithParam<StatusCase> {
 protected:
  // The store folder is only named here, not created, so the row without a lineage asks about a
  // store that does not exist.
  void SetUp() override {
    dir_ = testing::TempDir("korvel-certstatus-");
    NginxSettings ns;
    ns.certStoreDir = (dir_.path() / "live").string();
    setNginxSettings(ns);
    setDevModeForTesting(false);
  }
  void TearDown() override {
    setNginxSettings(NginxSettings{});
    setDevModeForTesting(true);
  }
  testing::TempDir dir_;
};

// Builds the lineage and the site file from the row, then asks for the status by domain. The
// folder name may differ from the domain, as with a www lineage that also covers the bare name.
TEST_P(CertificateStatus, FollowsTheCertificateOnDiskAndTheSiteFile) {
  const StatusCase& c = GetParam();
  const fs::path confDir = dir_.path() / "conf.d";
  fs::create_directories(confDir);
  std::string chainPath;
  if (!c.lineage.empty()) {
    const testing::PemPair pem = testing::makeCertificate(c.spec);
    const fs::path lineage = dir_.path() / "live" / c.lineage;
    chainPath = (lineage / "fullchain.pem").string();
    // With the key in front, the chain file still contains a valid certificate, yet the expected
    // answer is none with no end date.
    writeText(chainPath, c.keyFirst ? pem.privateKey + pem.certificate : pem.certificate);
    writeText(lineage / "privkey.pem", pem.privateKey);
    testing::writeSiteRenewalFile(dir_.path() / "live", c.lineage, "alice");
  }
  // The site file is written in every row and always listens with ssl. Only the ssl_certificate
  // line depends on the row, so the unused case differs from the served one in that line alone.
  writeText(confDir / (c.domain + ".conf"),
            "server {\n    listen 443 ssl;\n" +
                (c.served && !chainPath.empty() ? "    ssl_certificate " + chainPath + ";\n" : std::string()) + "}\n");

  const auto before = std::chrono::system_clock::now();
  const CertState state = CertStatus(c.domain, confDir.string());
  EXPECT_EQ(state.status, c.status);
  ASSERT_EQ(state.notAfter.has_value(), c.hasNotAfter);
  if (state.notAfter) {
    // The certificate's own end, which the test set relative to when it was made.
    const auto expected = before + c.spec.notAfter;
    // The reference time is taken after the certificate was made, and certificate times hold whole
    // seconds, so the two ends cannot match exactly. Five minutes absorbs that and a slow machine,
    // while an error of an hour would still show.
    EXPECT_LT(std::chrono::abs(*state.notAfter - expected), std::chrono::minutes(5));
  }
}

const testing::CertificateSpec kShopNames{{"shop.example", "www.shop.example"}};

INSTANTIATE_TEST_SUITE_P(
    Table, CertificateStatus,
    ::testing::Values(
        StatusCase{"NoCertificateFolder", "shop.example", "", kShopNames, false, true, "none", false},
        StatusCase{"ValidAndServed", "shop.example", "shop.example", kShopNames, false, true, "active", true},
        StatusCase{"AKeyFirst", "shop.example", "shop.example", kShopNames, true, true, "none", false},
        StatusCase{"Expired", "shop.example", "shop.example",
                   testing::CertificateSpec{{"shop.example"}, "shop.example", -hours(24 * 90), -hours(24)}, false, true,
                   "expired", true},
        StatusCase{"NotYetValid", "shop.example", "shop.example",
                   testing::CertificateSpec{{"shop.example"}, "shop.example", hours(24), hours(24 * 90)}, false, true,
                   "none", true},
        StatusCase{"ValidButUnused", "shop.example", "shop.example", kShopNames, false, false, "none", true},
        StatusCase{"WwwLineageCoveringTheBareName", "shop.example", "www.shop.example", kShopNames, false, true,
                   "active", true},
        StatusCase{"CoveringOnlyWww", "shop.example", "www.shop.example",
                   testing::CertificateSpec{{"www.shop.example"}}, false, true, "none", true},
        StatusCase{"NoDnsNamesButAMatchingCommonName", "shop.example", "shop.example",
                   testing::CertificateSpec{{}, "shop.example"}, false, true, "none", true},
        StatusCase{"WildcardForASubdomain", "blog.shop.example", "blog.shop.example",
                   testing::CertificateSpec{{"*.shop.example"}}, false, true, "active", true},
        StatusCase{"WildcardDoesNotCoverTwoLabels", "a.blog.shop.example", "a.blog.shop.example",
                   testing::CertificateSpec{{"*.shop.example"}}, false, true, "none", true}),
    [](const ::testing::TestParamInfo<StatusCase>& statusCase) { return statusCase.param.label; });

// A valid certificate that no site file names gives none, but an expired one must be reported even
// then. Expiry is therefore decided before the site file matters.
TEST_F(CertificateStatus, ExpiredStaysExpiredWhateverTheSiteFileSays) {
  const testing::PemPair pem = testing::makeCertificate({{"shop.example"}, "shop.example", -hours(24 * 90), -hours(1)});
  writeText(dir_.path() / "live/shop.example/fullchain.pem", pem.certificate);
  writeText(dir_.path() / "live/shop.example/privkey.pem", pem.privateKey);
  testing::writeSiteRenewalFile(dir_.path() / "live", "shop.example", "alice");
  // No site file at all.
  EXPECT_EQ(CertStatus("shop.example", (dir_.path() / "conf.d").string()).status, "expired");
}

// Self-made certificates often run to 9999: that is the clock's last instant and still valid,
// never an overflow that reads as long expired.
TEST_F(CertificateStatus, ACertificateEndingPastTheClocksRangeIsActive) {
  // The end lies about 7900 years ahead. A system clock that counts nanoseconds in 64 bits stops
  // in the year 2262, so a plain conversion would wrap round into the past.
  const testing::PemPair pem =
      testing::makeCertificate({{"shop.example"}, "shop.example", -hours(24), hours(24 * 365 * 7900)});
  writeText(dir_.path() / "live/shop.example/fullchain.pem", pem.certificate);
  writeText(dir_.path() / "live/shop.example/privkey.pem", pem.privateKey);
  const CertState state = certFileStatus((dir_.path() / "live/shop.example/fullchain.pem").string(), "shop.example",
                                         std::chrono::system_clock::now());
  EXPECT_EQ(state.status, "active");
  EXPECT_EQ(state.notAfter, std::chrono::system_clock::time_point::max());
  std::tm last{};
  // A std::tm counts years from 1900 and months from zero, so these fields give 31 December 9999
  // at midnight.
  last.tm_year = 9999 - 1900;
  last.tm_mon = 11;
  last.tm_mday = 31;
  EXPECT_EQ(CertificateTime(last), std::chrono::system_clock::time_point::max());
  last.tm_year = 2000 - 1900;
  // This is midnight of 31 December 2000 in UTC. It shows that dates within range are converted
  // exactly, and that the fields are read as UTC and not in the machine's local zone.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(CertificateTime(last)), 978220800);
}

// The first check runs before the file exists; the loop then tries plain text, proper PEM markers
// around a body that is no certificate, and an empty file. None of these may yield an end date,
// since there is nothing to read one from.
TEST_F(CertificateStatus, UnreadableCertificatesAreNone) {
  const fs::path file = dir_.path() / "cert.pem";
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(certFileStatus(file.string(), "shop.example", now), (CertState{"none", std::nullopt}));
  for (const std::string& text :
       {std::string("not a certificate"), std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
        std::string()}) {
    writeText(file, text);
    EXPECT_EQ(certFileStatus(file.string(), "shop.example", now).status, "none") << text;
    EXPECT_FALSE(certFileStatus(file.string(), "shop.example", now).notAfter) << text;
  }
  // A folder where the file should be.
  fs::create_directories(dir_.path() / "folder.pem");
  EXPECT_EQ(certFileStatus((dir_.path() / "folder.pem").string(), "shop.example", now).status, "none");
}

}  // namespace
}  // namespace korvel::system
