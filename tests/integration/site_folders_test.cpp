// The folders an account's sites are served from, on the host as root with a private nginx whose
// workers run as www-data: what the account puts in them later is served, another account's user
// reads none of it, a link the account plants never lends the web server's access to anything
// else, and the site logs are the account's own.
#include "system/site_folders.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "config/paths.h"
#include "support/host_account.h"
#include "support/site_lineage.h"
#include "support/text_files.h"
#include "system/linux_user.h"
#include "system/nginx.h"
#include "system/process.h"
#include "system/safety.h"
#include "system/user_runner.h"
#include "upgrade/upgrade.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

struct FolderState {
  bool exists = false;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
};
FolderState folderState(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {};
  return {true, info.st_uid, info.st_gid, info.st_mode & 07777};
}

gid_t webGroup() { return ::getgrnam("www-data")->gr_gid; }

// Reads the file with the full identity of a process of that user (no file capabilities).
bool readableBy(const system::Identity& who, const std::string& path) {
  system::Command cat;
  cat.program = "cat";
  cat.args = {path};
  cat.identity = who;
  return system::runProcess(cat).ok();
}

system::Identity webServerIdentity() {
  const passwd* entry = ::getpwnam("www-data");
  return {entry->pw_uid, entry->pw_gid, {}, "www-data", "/var/www"};
}

class SiteFolders : public testing::HostAccountTest {
 protected:
  SiteFolders() : HostAccountTest({.namePrefix = "ksf", .sites = true}) {}

  void TearDown() override {
    if (!other_.empty()) (void)system::DeleteLinuxUser(other_);
    HostAccountTest::TearDown();
  }

  int httpPort() const { return system::nginxSettings().httpPort; }

  // A second account's system user with its own public_html and a secret in it that www-data
  // may read (as it may read every site's files).
  void addOtherAccount() {
    other_ = "ksx" + name_.substr(3);
    ASSERT_TRUE(system::CreateLinuxUser(other_));
    otherSecret_ = system::HomeDir(other_) + "/public_html/secret.txt";
    ASSERT_TRUE(system::AsUser(other_, [&] { return writeAs(otherSecret_, "password=other", 0644); }));
    // Readable by the web server whatever the folder rule: what is measured is the link alone.
    ASSERT_EQ(::chmod((system::HomeDir(other_) + "/public_html").c_str(), 0755), 0);
  }

  // Writes a file in the caller's file-system identity (run it inside AsUser).
  static Result<void> writeAs(const std::string& path, const std::string& text, mode_t mode) {
    const system::FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() < 0) return internal("create " + path + ": " + errnoText(errno));
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      return internal("write " + path);
    }
    return {};
  }

  // A throw-away self-signed pair in the certificate store under the domain's name.
  void addCert(const std::string& domain) {
    const std::string dir = system::nginxSettings().certStoreDir + "/" + domain;
    fs::create_directories(dir);
    auto made =
        testing::runTool("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                     "/CN=" + domain, "-keyout", dir + "/privkey.pem", "-out", dir + "/fullchain.pem"});
    testing::writeSiteRenewalFile(system::nginxSettings().certStoreDir, domain, name_, config::homeBase());
    ASSERT_TRUE(made) << made.error().message();
  }

  std::string other_;
  std::string otherSecret_;
};

TEST_F(SiteFolders, WhatTheAccountPutsInANewSiteFolderLaterIsServedAndOnlyToTheWebServer) {
  auto id = provision();
  ASSERT_TRUE(id) << id.error().message();
  addOtherAccount();
  const std::string h = home().string();
  // A folder the account made itself, private and of its own group, that later lies on the way
  // to a document root.
  const gid_t own = gid();
  ASSERT_TRUE(system::AsUser(name_, [&]() -> Result<void> {
    const std::string app = h + "/public_html/app";
    if (::mkdir(app.c_str(), 0700) != 0 || ::chown(app.c_str(), static_cast<uid_t>(-1), own) != 0 ||
        ::chmod(app.c_str(), 0700) != 0) {
      return internal("make app: " + errnoText(errno));
    }
    return {};
  }));
  ASSERT_EQ(folderState(h + "/public_html/app").gid, own);

  struct Case {
    std::string what;
    std::string domain;
    std::string folder;
    bool made;  // by MakeSiteFolder (a new domain or sub-folder); else provisioning made it
  };
  const std::vector<Case> cases = {
      {"public_html", domain_, h + "/public_html", false},
      {"addon domain folder", "addon-" + domain_, h + "/addon-" + domain_, true},
      {"sub-folder document root", "sub-" + domain_, h + "/public_html/app/public", true},
  };
  const system::Identity web = webServerIdentity();
  const system::Identity otherUser = *system::accountIdentity(other_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.made) {
      ASSERT_TRUE(system::MakeSiteFolder(name_, c.folder));
      ASSERT_TRUE(system::WriteNginxConfig(c.domain, c.folder, cfg_.NginxConfigDir, "default"));
    }
    const FolderState served = folderState(c.folder);
    EXPECT_EQ(served.uid, uid());
    EXPECT_EQ(served.gid, webGroup());
    EXPECT_EQ(served.mode & 02070, 02050U) << std::oct << served.mode;

    // Made afterwards by the account, private to its owner and its group.
    const std::string page = c.folder + "/page.html";
    ASSERT_TRUE(system::AsUser(name_, [&] { return writeAs(page, "page of " + c.domain, 0640); }));
    auto answer = testing::awaitBody(httpPort(), c.domain, "/page.html", "page of " + c.domain);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 200) << nginx_->errorLog();
    EXPECT_TRUE(readableBy(web, page));
    EXPECT_FALSE(readableBy(otherUser, page)) << "another account's user";
  }
  // The account's own folder on the way down is passable, its other bits as the account left them.
  const FolderState app = folderState(h + "/public_html/app");
  EXPECT_EQ(app.gid, webGroup());
  EXPECT_EQ(app.mode, 0710U);
}

TEST_F(SiteFolders, ALinkOrAForeignFolderOnTheWayIsRefusedAndItsTargetLeftAlone) {
  auto id = provision();
  ASSERT_TRUE(id) << id.error().message();
  const std::string h = home().string();
  const std::string outside = root_ + "/outside";
  fs::create_directories(outside + "/public");
  ASSERT_EQ(::chmod(outside.c_str(), 0700), 0);
  ASSERT_EQ(::chown((outside + "/public").c_str(), uid(), gid()), 0);
  ASSERT_EQ(::chmod((outside + "/public").c_str(), 0700), 0);
  ASSERT_TRUE(system::AsUser(name_, [&]() -> Result<void> {
    fs::create_directory_symlink(outside, h + "/public_html/linked");
    fs::create_directory_symlink(outside + "/public", h + "/served-link");
    return {};
  }));
  fs::create_directories(h + "/rooted/public");  // root's, inside the home

  struct Case {
    std::string what;
    std::string folder;
  };
  const std::vector<Case> cases = {
      {"link on the way", h + "/public_html/linked/public"},
      {"the folder itself a link", h + "/served-link"},
      {"a folder of another owner", h + "/rooted/public"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result<void> opened = system::OpenSiteFolderToWebServer(name_, c.folder);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), ErrorKind::Forbidden) << opened.error().message();
  }
  EXPECT_EQ(folderState(outside).gid, 0U);
  EXPECT_EQ(folderState(outside).mode, 0700U);
  EXPECT_EQ(folderState(outside + "/public").gid, gid());
  EXPECT_EQ(folderState(outside + "/public").mode, 0700U);
  EXPECT_EQ(folderState(h + "/rooted/public").gid, 0U);
  EXPECT_FALSE(system::MakeSiteFolder(name_, h + "/public_html/linked/public/new"));
  EXPECT_FALSE(fs::exists(outside + "/public/new"));
}

// A restore opens a whole site tree to the web server: one nested deeper than any site needs is
// opened as far as it sensibly goes, and neither its descriptors nor the stack run out.
TEST_F(SiteFolders, AWholeTreeIsOpenedToADepthAndNoFurther) {
  auto id = provision();
  ASSERT_TRUE(id) << id.error().message();
  const std::string site = home().string() + "/public_html";
  ASSERT_TRUE(system::AsUser(name_, [&]() -> Result<void> {
    int dir = ::open(site.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < 5000 && dir >= 0; ++level) {
      ::mkdirat(dir, "d", 0700);
      const int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(dir);
      dir = next;
    }
    if (dir < 0) return internal("nesting: " + errnoText(errno));
    ::close(dir);
    return {};
  }));
  const Result<void> opened = system::OpenSiteFolderToWebServer(name_, site, system::SiteFolderReach::Tree);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), ErrorKind::Forbidden) << opened.error().message();
  EXPECT_EQ(folderState(site + "/d/d/d").mode, 02700U) << "the levels a site can have were opened";
}

// A document root the account swaps for a link to another account's folder, and a link under the
// challenge folder that the port-80 server of a site with a certificate answers from.
TEST_F(SiteFolders, NginxServesNothingOfAnotherAccountThroughALinkTheAccountPlanted) {
  auto id = provision();
  ASSERT_TRUE(id) << id.error().message();
  addOtherAccount();
  const std::string h = home().string();
  const std::string swapped = "swap-" + domain_;
  ASSERT_TRUE(system::MakeSiteFolder(name_, h + "/" + swapped));
  ASSERT_TRUE(system::AsUser(name_, [&] { return writeAs(h + "/" + swapped + "/own.txt", "own", 0644); }));
  ASSERT_TRUE(system::WriteNginxConfig(swapped, h + "/" + swapped, cfg_.NginxConfigDir, "default"));
  ASSERT_EQ(testing::awaitBody(httpPort(), swapped, "/own.txt", "own")->status, 200) << nginx_->errorLog();

  addCert(domain_);
  ASSERT_TRUE(system::WriteNginxConfig(domain_, h + "/public_html", cfg_.NginxConfigDir, "default"));
  ASSERT_TRUE(system::AsUser(name_, [&]() -> Result<void> {
    fs::rename(h + "/" + swapped, h + "/" + swapped + ".old");
    fs::create_directory_symlink(system::HomeDir(other_) + "/public_html", h + "/" + swapped);
    fs::create_directories(h + "/public_html/.well-known/acme-challenge");
    TRY_VOID(writeAs(h + "/public_html/.well-known/acme-challenge/token", "token", 0644));
    fs::create_symlink(otherSecret_, h + "/public_html/.well-known/acme-challenge/steal");
    return {};
  }));
  ASSERT_TRUE(readableBy(webServerIdentity(), otherSecret_)) << "the web server could read it";

  auto token = testing::awaitBody(httpPort(), domain_, "/.well-known/acme-challenge/token", "token");
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(token->status, 200) << nginx_->errorLog();
  for (const auto& [host, path] : std::vector<std::pair<std::string, std::string>>{
           {swapped, "/secret.txt"}, {domain_, "/.well-known/acme-challenge/steal"}}) {
    auto answer = testing::httpGet(httpPort(), host, path);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_THAT(answer->status, ::testing::AnyOf(403, 404)) << host << path;
    EXPECT_THAT(answer->body, ::testing::Not(::testing::HasSubstr("password"))) << host << path;
  }
}

TEST_F(SiteFolders, SiteLogsAreReadableByTheAccountAlone) {
  const std::string logs = system::SiteLogDir(name_);
  fs::create_directories(logs);
  ASSERT_EQ(::chmod(logs.c_str(), 0755), 0);  // as an earlier version left it
  auto id = provision();
  ASSERT_TRUE(id) << id.error().message();

  EXPECT_EQ(folderState(system::SiteLogDir("")).mode, 0755U);
  EXPECT_EQ(folderState(system::SiteLogDir("")).uid, 0U);
  const FolderState folder = folderState(logs);
  EXPECT_EQ(folder.uid, 0U);
  EXPECT_EQ(folder.gid, gid());
  EXPECT_EQ(folder.mode, 0750U);
  ASSERT_EQ(testing::awaitStatus(httpPort(), domain_, "/nothing-here", 404)->status, 404);
  const std::string access = logs + "/" + domain_ + "_access.log";
  EXPECT_TRUE(readableBy(*system::accountIdentity(name_), access));
  EXPECT_FALSE(readableBy(webServerIdentity(), access)) << "anyone but the account";

  // A link at the folder's name lends the ownership to nothing.
  const std::string elsewhere = root_ + "/elsewhere";
  fs::create_directories(elsewhere);
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0700), 0);
  fs::rename(logs, logs + ".old");
  fs::create_directory_symlink(elsewhere, logs);
  EXPECT_FALSE(system::WriteNginxConfig(domain_, home().string() + "/public_html", cfg_.NginxConfigDir, "default"));
  EXPECT_EQ(folderState(elsewhere).gid, 0U);
  EXPECT_EQ(folderState(elsewhere).mode, 0700U);
}

// A site made before the rule (the account's own group on public_html, a log folder open to
// all) serves after the one-time step at the next start, and its logs are closed to others.
TEST_F(SiteFolders, TheUpgradeStepOpensSitesMadeBeforeTheRule) {
  auto id = provision();
  ASSERT_TRUE(id) << id.error().message();
  const std::string site = home().string() + "/public_html";
  ASSERT_TRUE(system::AsUser(name_, [&] { return writeAs(site + "/old.html", "made before", 0640); }));
  ASSERT_EQ(::chown(site.c_str(), uid(), gid()), 0);
  ASSERT_EQ(::chmod(site.c_str(), 0750), 0);
  ASSERT_EQ(::chown((site + "/old.html").c_str(), uid(), gid()), 0);
  ASSERT_EQ(::chown(system::SiteLogDir(name_).c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(system::SiteLogDir(name_).c_str(), 0755), 0);
  ASSERT_FALSE(readableBy(webServerIdentity(), site + "/old.html"));

  const auto& all = upgrade::steps();
  const auto step = std::find_if(
      all.begin(), all.end(), [](const upgrade::Step& s) { return s.name == "2026-12-18-sites-open-to-web-server"; });
  ASSERT_NE(step, all.end());
  upgrade::Run(*db_, cfg_, {*step});

  EXPECT_EQ(folderState(site).gid, webGroup());
  EXPECT_EQ(folderState(site).mode, 02750U);
  EXPECT_TRUE(readableBy(webServerIdentity(), site + "/old.html"));
  EXPECT_EQ(folderState(system::SiteLogDir(name_)).gid, gid());
  EXPECT_EQ(folderState(system::SiteLogDir(name_)).mode, 0750U);
}

}  // namespace
}  // namespace korvel
