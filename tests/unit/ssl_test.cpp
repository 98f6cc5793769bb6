#include "system/ssl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/text_files.h"
#include "system/host_form.h"
#include "system/nginx.h"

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
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvel-certdel-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    store_ = dir_ / "live";
    fs::create_directories(store_);
    NginxSettings ns;
    ns.certStoreDir = store_.string();
    setNginxSettings(ns);
    useCertbot("printf '%s\\n' \"$*\" >> '" + (dir_ / "calls").string() + "'");
    setDevModeForTesting(false);
  }
  void TearDown() override {
    setCertbotSettings(CertbotSettings{});
    setNginxSettings(NginxSettings{});
    setDevModeForTesting(true);
    fs::remove_all(dir_);
  }
  void useCertbot(const std::string& body) {
    const fs::path program = dir_ / "certbot";
    writeText(program, "#!/bin/sh\n" + body + "\n");
    fs::permissions(program, fs::perms(0755));
    CertbotSettings s;
    s.program = program.string();
    setCertbotSettings(s);
  }
  std::string calls() const { return fs::exists(dir_ / "calls") ? readText(dir_ / "calls") : std::string(); }

  fs::path dir_;
  fs::path store_;
};

TEST_F(CertificateRemoval, DeletesTheLineageOfThatName) {
  fs::create_directories(store_ / "example.com");
  fs::create_directories(store_ / "www.example.com");
  DeleteCertificate("example.com");
  EXPECT_EQ(calls(), "delete --cert-name example.com --non-interactive\n");
}

TEST_F(CertificateRemoval, BadNamesAndMissingLineagesRunNothing) {
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", store_ / "linked.com");
  writeText(store_ / "plainfile.com", "");
  fs::create_directories(store_ / "under_score.com");
  fs::create_directories(store_ / "-dash.com");
  for (std::string_view name : {"missing.com", "linked.com", "plainfile.com", "under_score.com", "-dash.com", "", "..",
                                "../live", "a..b.com", "example.com/../x", "example.com --help"}) {
    DeleteCertificate(name);
  }
  EXPECT_EQ(calls(), "");
}

TEST_F(CertificateRemoval, DevelopmentFormRunsNothing) {
  fs::create_directories(store_ / "example.com");
  setDevModeForTesting(true);
  DeleteCertificate("example.com");
  EXPECT_EQ(calls(), "");
}

TEST_F(CertificateRemoval, AFailureIsAWarningLine) {
  fs::create_directories(store_ / "example.com");
  useCertbot("echo 'No certificate found with name example.com' >&2; exit 1");
  ::testing::internal::CaptureStderr();
  DeleteCertificate("example.com");
  std::string failed = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(failed, HasSubstr("Warning: delete certificate of example.com: No certificate found"));

  CertbotSettings missing;
  missing.program = (dir_ / "no-certbot").string();
  setCertbotSettings(missing);
  ::testing::internal::CaptureStderr();
  DeleteCertificate("example.com");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("Warning: delete certificate of example.com: "));
}

}  // namespace
}  // namespace korvel::system
