// The panel's own certificate through the real executable: the request's refusals on a panel
// without TLS, and on a panel serving TLS from files, the certificate a new connection sees as
// the files change under it (openssl s_client) and the status the administrator reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/api_client.h"
#include "support/panel.h"
#include "support/panel_db.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "support/text_files.h"
#include "system/process.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::ApiClient;
using testing::errorOf;
using ::testing::HasSubstr;
using testing::jsonOf;
using testing::PanelProcess;

TEST(PanelSslApi, RequestRefusalsWithoutTls) {
  PanelProcess panel(PanelProcess::Options::withAdmin2FA(false));
  ApiClient admin = testing::loginAdmin(panel, testing::Reauth::yes);

  EXPECT_EQ(jsonOf(admin.get("/api/admin/panel-ssl")), nlohmann::json({{"tls", false}}));
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"{}", 400, "Hostname is required"},
           {R"({"hostname":""})", 400, "Hostname is required"},
           {R"({"hostname":7})", 400, "Hostname is required"},
           {"not json", 400, "Hostname is required"},
           {R"({"hostname":"not a host"})", 400, "Enter a hostname such as panel.example.com"},
           {R"({"hostname":"panel.example.test","email":"not-an-address"})", 400, "Invalid email address"},
           {R"({"hostname":" Panel.Example.TEST. ","email":" ops@example.test "})", 409,
            "The panel is not serving TLS from certificate files (TERVANE_TLS_CERT/KEY)"},
       }) {
    auto reply = admin.post("/api/admin/panel-ssl", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(errorOf(reply), c.error) << c.body;
  }
  EXPECT_EQ(testing::auditRows(*testing::openPanelDb(panel), "PANEL_SSL_ISSUE").size(), 0U);
}

// A panel serving TLS from two files in a temporary folder.
class PanelTlsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir("korvel-paneltls-");
    install("first panel");
    PanelProcess::Options options = PanelProcess::Options::withAdmin2FA(false);
    options.env.emplace_back("TERVANE_TLS_CERT", cert().string());
    options.env.emplace_back("TERVANE_TLS_KEY", key().string());
    panel_ = std::make_unique<PanelProcess>(options);
  }
  void TearDown() override { panel_.reset(); }
  fs::path cert() const { return dir_.path() / "cert.pem"; }
  fs::path key() const { return dir_.path() / "key.pem"; }

  testing::PemPair install(const std::string& commonName) {
    testing::CertificateSpec spec;
    spec.commonName = commonName;
    spec.dnsNames = {"panel.example.test"};
    testing::PemPair pair = testing::makeCertificate(spec);
    replace(key(), pair.privateKey);
    replace(cert(), pair.certificate);
    return pair;
  }
  // Written beside and renamed, as an installer does; the modification time moves.
  static void replace(const fs::path& path, const std::string& text) {
    testing::writeText(path.string() + ".new", text);
    fs::rename(path.string() + ".new", path);
  }

  // The subject line of the certificate a new connection is served.
  std::string servedSubject() const {
    system::Command c;
    c.program = "/bin/sh";
    c.args = {"-c", "openssl s_client -connect 127.0.0.1:" + std::to_string(panel_->port()) +
                        " -servername panel.example.test </dev/null 2>/dev/null | openssl x509 -noout -subject"};
    c.timeout = std::chrono::seconds(30);
    return system::runProcess(c).output;
  }

  // An administrator's GET through curl (the API client speaks plain HTTP only).
  nlohmann::json statusAsAdmin() const {
    const std::string base = "https://127.0.0.1:" + std::to_string(panel_->port());
    const std::string jar = (dir_.path() / "cookies").string();
    const std::string password = testing::initialAdminPassword(*panel_);
    system::Command login;
    login.program = "curl";
    login.args = {"-sk",
                  "-c",
                  jar,
                  "-H",
                  "X-Requested-With: korvel",
                  "-H",
                  "Content-Type: application/json",
                  "--data",
                  nlohmann::json{{"username", "admin"}, {"password", password}}.dump(),
                  base + "/api/auth/login"};
    login.timeout = std::chrono::seconds(30);
    EXPECT_EQ(system::runProcess(login).exitCode, 0);
    system::Command get;
    get.program = "curl";
    get.args = {"-sk", "-b", jar, "-H", "X-Requested-With: korvel", base + "/api/admin/panel-ssl"};
    get.separateStdout = true;
    get.timeout = std::chrono::seconds(30);
    return nlohmann::json::parse(system::runProcess(get).stdoutText, nullptr, false);
  }

  testing::TempDir dir_;
  std::unique_ptr<PanelProcess> panel_;
};

TEST_F(PanelTlsFiles, NewFilesServeTheNextConnectionAndAMismatchKeepsTheOld) {
  EXPECT_THAT(servedSubject(), HasSubstr("CN = first panel"));
  install("second panel");
  EXPECT_THAT(servedSubject(), HasSubstr("CN = second panel"));

  // A new chain whose key file is still the old one: the load is refused, the last good pair stays.
  testing::CertificateSpec spec;
  spec.commonName = "third panel";
  replace(cert(), testing::makeCertificate(spec).certificate);
  EXPECT_THAT(servedSubject(), HasSubstr("CN = second panel"));
  EXPECT_THAT(panel_->stdoutText() + panel_->stderrText(), HasSubstr("panel TLS: keeping the current certificate: "));

  // A missing key file is logged the same way and the old certificate still served.
  fs::remove(key());
  EXPECT_THAT(servedSubject(), HasSubstr("CN = second panel"));
}

TEST_F(PanelTlsFiles, StatusDescribesTheFileOrSaysItCannotBeRead) {
  nlohmann::json status = statusAsAdmin();
  ASSERT_TRUE(status.is_object()) << status;
  EXPECT_EQ(status["tls"], true);
  EXPECT_EQ(status["cert"]["subject"], "first panel");
  EXPECT_EQ(status["cert"]["names"], nlohmann::json::array({"panel.example.test"}));
  EXPECT_EQ(status["cert"]["selfSigned"], true);
  EXPECT_EQ(status["cert"]["daysLeft"], 29);
  EXPECT_TRUE(status["cert"]["notAfter"].get<std::string>().ends_with("Z"));

  // The key first in the certificate file: nothing to describe (the pair in memory still serves).
  const std::string pem = testing::readText(cert());
  replace(cert(), testing::readText(key()) + pem);
  status = statusAsAdmin();
  EXPECT_EQ(status, nlohmann::json({{"tls", true}, {"error", "Cannot read the panel certificate"}}));
}

}  // namespace
}  // namespace korvel
