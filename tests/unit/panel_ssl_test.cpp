// The panel certificate: what the interface is told about it, and the request that obtains a new
// one through certbot, against stand-ins for certbot, the web-server reload and the renewal timer
// with every fixed place of the host under a temporary root.
#include "system/panel_ssl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "support/text_files.h"
#include "system/host_form.h"
#include "system/nginx.h"
#include "system/process.h"
#include "system/service_manager.h"
#include "system/ssl.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::makeCertificate;
using testing::readText;
using testing::writeText;

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type. A path that
// cannot be read gives 0, so a missing file fails a comparison with 0644 instead of passing
// unnoticed.
mode_t panelSslModeOf(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

TEST(PanelCertInfoTest, ReadsNamesValidityAndIssuer) {
  const auto now = std::chrono::system_clock::now();
  const testing::TempDir dir("korvel-panelcert-");
  // notAfter is an offset from now, and daysLeft counts whole days cut toward zero. With the ten
  // minutes of slack, 47 hours is 1.97 days and gives 1, 49 hours gives 2, and 30 hours past
  // expiry is -1.26 days and gives -1, where rounding down would give -2.
  struct Case {
    const char* name;
    std::chrono::seconds notAfter;
    std::int64_t daysLeft;
  };
  for (const Case& c : std::vector<Case>{{"expired 30 hours ago", -std::chrono::hours(30), -1},
                                         {"47 hours left", std::chrono::hours(47), 1},
                                         {"49 hours left", std::chrono::hours(49), 2}}) {
    SCOPED_TRACE(c.name);
    testing::CertificateSpec spec;
    spec.commonName = "panel.example.test";
    spec.dnsNames = {"panel.example.test", "alt.example.test"};
    spec.notBefore = -std::chrono::hours(100);
    // A little slack so the whole hours are not lost to the seconds the test itself takes.
    spec.notAfter = c.notAfter + std::chrono::minutes(c.notAfter.count() < 0 ? -10 : 10);
    const auto pair = makeCertificate(spec);
    const fs::path file = dir.path() / "panel.pem";
    // Certificate and key share one file here, certificate first. That order is accepted, while
    // the opposite order is refused in the next test.
    writeText(file, pair.certificate + pair.privateKey);
    Result<PanelCertInfo> info = ReadPanelCertInfo(file.string(), now);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->Subject, "panel.example.test");
    ASSERT_TRUE(info->Names);
    EXPECT_EQ(*info->Names, (std::vector<std::string>{"panel.example.test", "alt.example.test"}));
    EXPECT_EQ(info->DaysLeft, c.daysLeft);
    // The generated certificate is its own issuer, so the issuer text must carry the same common
    // name as the subject.
    EXPECT_TRUE(info->SelfSigned);
    EXPECT_THAT(info->Issuer, HasSubstr("CN=panel.example.test"));
  }
}

TEST(PanelCertInfoTest, RefusesWhatIsNotACertificateFirst) {
  testing::CertificateSpec spec;
  const auto pair = makeCertificate(spec);
  const testing::TempDir temp("korvel-panelcert-bad-");
  const fs::path& dir = temp.path();
  // A valid certificate does follow the key in this file, yet it is refused: the reader looks at
  // the first PEM block and does not search further.
  writeText(dir / "key-first.pem", pair.privateKey + pair.certificate);
  writeText(dir / "empty.pem", "");
  for (const char* name : {"key-first.pem", "empty.pem"}) {
    Result<PanelCertInfo> info = ReadPanelCertInfo((dir / name).string());
    ASSERT_FALSE(info) << name;
    EXPECT_EQ(info.error().message(), "no PEM certificate found") << name;
  }
  // For a file that cannot be opened just the failure is checked, not its wording.
  EXPECT_FALSE(ReadPanelCertInfo((dir / "missing.pem").string()));

  // No DNS names: the member is absent rather than an empty list.
  testing::CertificateSpec bare;
  bare.commonName = "bare";
  writeText(dir / "bare.pem", makeCertificate(bare).certificate);
  Result<PanelCertInfo> info = ReadPanelCertInfo((dir / "bare.pem").string());
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->Names);
}

TEST(PanelCertInfoTest, NormalisesHostnames) {
  // Surrounding white space goes, letters become lower case and a single trailing dot is dropped.
  // With two dots one stays, so the result is still no valid name and is not silently repaired.
  EXPECT_EQ(NormalizePanelHostname(" Panel.X.test. "), "panel.x.test");
  EXPECT_EQ(NormalizePanelHostname("panel.x.test.."), "panel.x.test.");
  EXPECT_EQ(NormalizePanelHostname("\tPANEL\n"), "panel");
}

// The request with the host's places under a temporary root: certbot is a stand-in that leaves
// a pair in the store, the reload and the timer record that they ran.
class PanelSslRequest : public ::testing::Test {
 protected:
  // Sets the stage for a request: an old pair already installed where the panel serves from, and
  // the host's commands replaced by lambdas that write to events_. Tests then steer the outcome
  // through failReloads_, certbotError_ and blockCertbot_.
  void SetUp() override {
    root_ = testing::TempDir("korvel-panelssl-");
    nginxDir_ = root_.path() / "nginx";
    certPath_ = (root_.path() / "panel" / "cert.pem").string();
    keyPath_ = (root_.path() / "panel" / "key.pem").string();
    testing::CertificateSpec old;
    old.commonName = "old panel";
    const auto oldPair = makeCertificate(old);
    writeText(certPath_, oldPair.certificate);
    writeText(keyPath_, oldPair.privateKey);
    setDevModeForTesting(false);
    PanelSSLHost host;
    host.root = root_.string();
    // The lambdas hold a pointer to this fixture, so the host must be replaced in TearDown before
    // the fixture is destroyed.
    host.runCertbot = [this](std::string_view webroot, std::string_view email, const std::vector<std::string>& names) {
      return certbotStandIn(webroot, email, names);
    };
    host.reloadNginx = [this]() -> Result<void> {
      events_.push_back("reload");
      // Counts down, so a value of 1 fails the first reload and lets the next one pass. That next
      // one is the reload which follows putting the block back.
      if (failReloads_ > 0) {
        --failReloads_;
        return internal("nginx: configuration test failed");
      }
      return {};
    };
    host.enableRenewTimer = [this] { events_.push_back("timer"); };
    setPanelSSLHost(std::move(host));
  }
  void TearDown() override {
    // The host description is process-wide. This puts back the real root, certbot and reload with
    // an empty timer callback, so that later tests do not call into a destroyed fixture.
    setPanelSSLHost(PanelSSLHost{"/", certbot, ReloadNginx, {}});
    setDevModeForTesting(true);
  }

  Result<void> certbotStandIn(std::string_view webroot, std::string_view email, const std::vector<std::string>& names) {
    // The call is recorded before any wait or failure, so events_ shows certbot was started even
    // when it then fails. An empty name list would throw at names.at(0).
    events_.push_back("certbot " + std::string(webroot) + " " + std::string(email) + " " + names.at(0));
    // A promise hands out its future once, so one promise can hold back one certbot run; a second
    // run with the same promise would throw.
    if (blockCertbot_) blockCertbot_->get_future().wait();
    if (!certbotError_.empty()) return internal(certbotError_);
    testing::CertificateSpec spec;
    spec.commonName = names.at(0);
    spec.dnsNames = names;
    const auto pair = makeCertificate(spec);
    // The pair is left where certbot would leave it, in a folder named after the first hostname.
    // The code under test has to fetch it from there, as nothing here touches the panel's own
    // files.
    const fs::path lineage = fs::path(PanelCertStore()) / names.at(0);
    writeText(lineage / "fullchain.pem", pair.certificate);
    writeText(lineage / "privkey.pem", pair.privateKey);
    return {};
  }

  Result<void> issue(const std::string& hostname) {
    return IssuePanelSSL(hostname, "ops@example.test", certPath_, keyPath_, nginxDir_.string());
  }
  fs::path blockFile() const { return nginxDir_ / std::string(kPanelAcmeBlockFile); }

  testing::TempDir root_;
  fs::path nginxDir_;
  std::string certPath_;
  std::string keyPath_;
  std::vector<std::string> events_;
  int failReloads_ = 0;
  std::string certbotError_;
  // Not owned: the promise belongs to the test and must outlive the thread that waits on it.
  std::promise<void>* blockCertbot_ = nullptr;
};

TEST_F(PanelSslRequest, InstallsThePairLeavesTheHookAndReloads) {
  // The name is given with spaces, capitals and a trailing dot, and everything checked below uses
  // the normalised form. The block, the certbot call, the store folder and the hook must agree on
  // it.
  ASSERT_TRUE(issue(" Panel.Example.TEST. "));
  const std::string webroot = (root_.path() / "var/www/korvel-acme").string();
  // The order matters. The first reload puts the challenge block in service before certbot needs
  // it, and the last one comes after the new pair is installed, so that nginx picks it up.
  EXPECT_EQ(events_, (std::vector<std::string>{"reload", "certbot " + webroot + " ops@example.test panel.example.test",
                                               "timer", "reload"}));
  EXPECT_TRUE(fs::is_directory(webroot + "/.well-known/acme-challenge"));
  EXPECT_EQ(readText(blockFile()), PanelAcmeBlock("panel.example.test", webroot));
  EXPECT_THAT(readText(blockFile()), HasSubstr("    server_name panel.example.test;\n"));
  EXPECT_EQ(panelSslModeOf(blockFile()), 0644U);

  Result<PanelCertInfo> installed = ReadPanelCertInfo(certPath_);
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->Subject, "panel.example.test");
  // The installed key is compared with the one in the store, byte for byte. Together with the
  // subject check this shows that both halves of the pair were replaced.
  EXPECT_EQ(readText(keyPath_), readText(root_.path() / "etc/letsencrypt/live/panel.example.test/privkey.pem"));
  EXPECT_EQ(panelSslModeOf(keyPath_), 0600U);
  EXPECT_EQ(panelSslModeOf(certPath_), 0644U);

  const fs::path hook = root_.path() / "etc/letsencrypt/renewal-hooks/deploy/korvel-panel.sh";
  // The hook must name the panel's real paths, since certbot runs it later without the panel. It
  // needs the execute bits as well, which is why the mode is 0755.
  EXPECT_EQ(readText(hook), PanelDeployHookScript("panel.example.test", certPath_, keyPath_));
  EXPECT_EQ(panelSslModeOf(hook), 0755U);
  // No temporary file is left beside the panel's pair.
  for (const auto& entry : fs::directory_iterator(fs::path(certPath_).parent_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".korvel-")) << entry.path();
  }
}

TEST_F(PanelSslRequest, RefusalsRunNothing) {
  // A configuration file named after the hostname is what marks it as a hosted website. The third
  // row below spells the name with a capital, so the name has to be normalised before the lookup.
  writeText(nginxDir_ / "shop.example.test.conf", "server {}\n");
  struct Case {
    std::string hostname;
    std::string cert;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"not a host", certPath_, "invalid hostname \"not a host\""},
           {"panel.example.test", "", "the panel is not serving TLS from a certificate file"},
           {"Shop.Example.test", certPath_,
            "shop.example.test is a hosted website on this server; use a separate hostname for the panel"}}) {
    // The rows differ in the hostname or the certificate path and are otherwise usable, so each
    // message comes from its own check. The email is empty throughout and is not what gets
    // refused.
    Result<void> r = IssuePanelSSL(c.hostname, "", c.cert, keyPath_, nginxDir_.string());
    ASSERT_FALSE(r) << c.hostname;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The checks come before any side effect: no reload, no certbot run and no block file left
  // behind.
  EXPECT_TRUE(events_.empty());
  EXPECT_FALSE(fs::exists(blockFile()));
}

TEST_F(PanelSslRequest, AFailedReloadPutsTheBlockBackAsItWas) {
  failReloads_ = 1;
  Result<void> first = issue("panel.example.test");
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().message(), HasSubstr("configuration test failed"));
  EXPECT_FALSE(fs::exists(blockFile())) << "there was no block before";
  // The second reload follows the removal of the block, so nginx ends up with the configuration it
  // had. Certbot is missing from the list because the request stops at the failed reload.
  EXPECT_EQ(events_, (std::vector<std::string>{"reload", "reload"}));

  // Here a block exists beforehand, so undoing means writing back its old content, not deleting
  // the file.
  writeText(blockFile(), "# the earlier block\n");
  failReloads_ = 1;
  ASSERT_FALSE(issue("panel.example.test"));
  EXPECT_EQ(readText(blockFile()), "# the earlier block\n");
}

TEST_F(PanelSslRequest, ACertbotFailureKeepsTheOldPairAndTheBlock) {
  const std::string oldCert = readText(certPath_);
  certbotError_ = "certbot failed for panel.example.test: rate limited";
  Result<void> r = issue("panel.example.test");
  ASSERT_FALSE(r);
  // The message from certbot reaches the caller unchanged, without a prefix.
  EXPECT_EQ(r.error().message(), certbotError_);
  EXPECT_EQ(readText(certPath_), oldCert);
  // The block passed its reload, so it stays in place when certbot fails later. Just the panel's
  // pair must be untouched.
  EXPECT_TRUE(fs::exists(blockFile()));
}

TEST_F(PanelSslRequest, OneRequestAtATime) {
  std::promise<void> release;
  blockCertbot_ = &release;
  auto first = std::async(std::launch::async, [this] { return issue("panel.example.test"); });
  // The block file is written while the request holds its guard.
  for (int i = 0; i < 1000 && !fs::exists(blockFile()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A different hostname and a different nginx folder show that the guard covers the whole process
  // and not one name or folder.
  Result<void> second =
      IssuePanelSSL("other.example.test", "", certPath_, keyPath_, (root_.path() / "other-nginx").string());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "a panel certificate request is already running");
  release.set_value();
  EXPECT_TRUE(first.get());
}

TEST_F(PanelSslRequest, AMismatchedPairIsNotInstalled) {
  // The two specs are identical defaults. The mismatch comes from the keys, as each call to
  // makeCertificate gives a pair of its own.
  testing::CertificateSpec a;
  testing::CertificateSpec b;
  const auto one = makeCertificate(a);
  const auto other = makeCertificate(b);
  writeText(root_.path() / "new/chain.pem", one.certificate);
  writeText(root_.path() / "new/key.pem", other.privateKey);
  const std::string oldKey = readText(keyPath_);
  Result<void> r = InstallPanelCert((root_.path() / "new/chain.pem").string(), (root_.path() / "new/key.pem").string(),
                                    certPath_, keyPath_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("new certificate is not usable: "));
  // The pair is checked before anything is copied, so a refusal leaves the old key as it was.
  // Replacing one half alone would leave the panel unable to serve TLS.
  EXPECT_EQ(readText(keyPath_), oldKey);
}

// The deploy hook as certbot runs it after a renewal, with a systemctl stand-in on PATH and panel
// paths holding a single quote.
TEST_F(PanelSslRequest, DeployHookCopiesOnlyThePanelLineage) {
  // The hook is a shell script with these paths written into it, so an unescaped quote would end
  // the string early and break the copy.
  const std::string cert = (root_.path() / "it's" / "cert.pem").string();
  const std::string key = (root_.path() / "it's" / "key.pem").string();
  fs::create_directories(root_.path() / "it's");
  ASSERT_TRUE(writePanelDeployHook("panel.example.test", cert, key));
  const fs::path bin = root_.path() / "bin";
  writeText(bin / "systemctl", "#!/bin/sh\necho \"$*\" >> '" + (root_.path() / "systemctl.log").string() + "'\n");
  fs::permissions(bin / "systemctl", fs::perms(0755));
  const fs::path lineage = root_.path() / "lineage";
  writeText(lineage / "privkey.pem", "KEY\n");
  writeText(lineage / "fullchain.pem", "CHAIN\n");

  const auto runHook = [&](const std::string& renewed) {
    Command c;
    c.program = "/bin/sh";
    c.args = {(root_.path() / "etc/letsencrypt/renewal-hooks/deploy/korvel-panel.sh").string()};
    c.env = {"PATH=" + bin.string() + ":/usr/bin:/bin", "RENEWED_DOMAINS=" + renewed,
             "RENEWED_LINEAGE=" + lineage.string()};
    c.timeout = std::chrono::seconds(30);
    return runProcess(c);
  };
  // The first name merely begins with the panel's, so a plain substring match would copy a foreign
  // certificate. A renewal of other names is no error, hence exit code 0.
  ProcessResult other = runHook("panel.example.test.evil other.example.test");
  EXPECT_EQ(other.exitCode, 0) << other.output;
  EXPECT_FALSE(fs::exists(cert));
  EXPECT_FALSE(fs::exists(root_.path() / "systemctl.log"));

  // The panel's name comes second in the list here, so the match must not depend on position.
  ProcessResult ours = runHook("www.example.test panel.example.test");
  EXPECT_EQ(ours.exitCode, 0) << ours.output;
  EXPECT_EQ(readText(cert), "CHAIN\n");
  EXPECT_EQ(readText(key), "KEY\n");
  EXPECT_EQ(panelSslModeOf(key), 0600U);
  EXPECT_EQ(panelSslModeOf(cert), 0644U);
  EXPECT_EQ(readText(root_.path() / "systemctl.log"), "reload nginx\n");
}

// certbot runs the hook long after the panel wrote it, on a host whose service manager decides
// how nginx reloads: systemctl where systemd runs, the init script elsewhere.
TEST_F(PanelSslRequest, DeployHookReloadsThroughTheHostsServiceManager) {
  // The destructor puts the service manager back even when an ASSERT leaves the test early. The
  // old value is read when restore is created, before the loop changes it.
  struct RestoreManager {
    ServiceManagerSettings previous = serviceManagerSettings();
    ~RestoreManager() { setServiceManagerSettings(previous); }
  } restore;
  const fs::path bin = root_.path() / "bin";
  // Both tools are on PATH in both passes, so the log shows which one the hook chose and not
  // merely which one it could find.
  for (const std::string tool : {"systemctl", "service"}) {
    writeText(bin / tool, "#!/bin/sh\necho \"" + tool + " $*\" >> '" + (root_.path() / "calls.log").string() + "'\n");
    fs::permissions(bin / tool, fs::perms(0755));
  }
  writeText(root_.path() / "lineage" / "privkey.pem", "KEY\n");
  writeText(root_.path() / "lineage" / "fullchain.pem", "CHAIN\n");
  for (const bool systemd : {true, false}) {
    SCOPED_TRACE(systemd ? "systemd" : "init scripts");
    ServiceManagerSettings manager;
    manager.systemd = systemd;
    // This has to precede writing the hook. The script runs as a separate process and cannot see
    // the setting, so the choice of tool must already be in its text.
    setServiceManagerSettings(manager);
    ASSERT_TRUE(writePanelDeployHook("panel.example.test", certPath_, keyPath_));
    Command c;
    c.program = "/bin/sh";
    c.args = {(root_.path() / "etc/letsencrypt/renewal-hooks/deploy/korvel-panel.sh").string()};
    c.env = {"PATH=" + bin.string() + ":/usr/bin:/bin", "RENEWED_DOMAINS=panel.example.test",
             "RENEWED_LINEAGE=" + (root_.path() / "lineage").string()};
    c.timeout = std::chrono::seconds(30);
    const ProcessResult ran = runProcess(c);
    EXPECT_EQ(ran.exitCode, 0) << ran.output;
    EXPECT_EQ(readText(root_.path() / "calls.log"), systemd ? "systemctl reload nginx\n" : "service nginx reload\n");
    fs::remove(root_.path() / "calls.log");
  }
}

}  // namespace
}  // namespace korvel::system
