// One customer against another, seen from outside: what an account's PHP can read of another
// account, what its site can be made to serve through links it plants, whose logs it sees, and
// where the file manager's writes land when a name in the home is a link.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "support/host_tier.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::HostAccount;
using testing::HostPanel;
using testing::HttpReply;
using testing::visit;

// Runs a program as the account's own user, as its shell or PHP would.
void isolationAsUser(const HostAccount& account, const std::vector<std::string>& argv) {
  std::vector<std::string> full = {"runuser", "-u", account.username(), "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  int code = -1;
  const std::string out = testing::hostRun(full, &code);
  ASSERT_EQ(code, 0) << out;
}

std::string isolationReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The page once it reads expected, or what it last read after ten seconds: PHP's opcode cache
// answers with the code it compiled before a save until it looks at the file again (every two
// seconds by default).
std::string isolationPageBecoming(const std::string& host, const std::string& path, const std::string& expected) {
  std::string body;
  testing::waitFor(
      [&] {
        body = visit(host, path).body;
        return body == expected;
      },
      std::chrono::seconds(10));
  return body;
}

// The file manager's upload of one file into a folder of the home.
HttpReply isolationUpload(HostAccount& account, const std::string& folder, const std::string& name,
                          const std::string& bytes) {
  const std::string boundary = "kvhUploadBoundary";
  const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n" + folder +
                           "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                           name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + boundary +
                           "--\r\n";
  return account.client().post("/api/files/upload", body,
                               {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
}

// Run by the intruder's own pool: reports for each path whether it could be read.
std::string isolationProbePage(const std::vector<std::string>& paths) {
  std::string page = "<?php\n";
  for (const std::string& p : paths) {
    page += "echo '" + p + "=', (@file_get_contents('" + p + "') === false ? 'denied' : 'READ'), \"\\n\";\n";
  }
  return page;
}

TEST(HostIsolation, OneAccountCannotReachAnothersFilesLogsOrNames) {
  HostPanel panel;
  HostAccount victim(panel);
  HostAccount intruder(panel);
  const std::string secret = "secret of " + victim.username();
  victim.save("public_html/secret.txt", secret);
  victim.save("public_html/config.php", "<?php // " + secret + "\n");
  ASSERT_EQ(visit(victim.domain(), "/secret.txt").body, secret);  // also writes the victim's access log

  // Another account's name is refused.
  HttpReply taken =
      intruder.client().post("/api/domains", nlohmann::json{{"name", victim.domain()}, {"type", "addon"}}.dump());
  EXPECT_EQ(taken.status, 409) << taken.body;

  // The intruder's PHP runs as the intruder: the victim's files and site logs stay closed.
  const std::string logs = "/var/log/korvel/" + victim.username();
  const std::vector<std::string> paths = {
      victim.home() + "/public_html/secret.txt", victim.home() + "/public_html/config.php",
      logs + "/" + victim.domain() + "_access.log", logs + "/" + victim.domain() + "_error.log"};
  intruder.save("public_html/probe.php", isolationProbePage(paths));
  testing::SiteReply probe = visit(intruder.domain(), "/probe.php");
  ASSERT_EQ(probe.status, 200) << probe.error << probe.body;
  for (const std::string& p : paths) EXPECT_NE(probe.body.find(p + "=denied"), std::string::npos) << probe.body;

  // Links the intruder plants (its PHP may make them) do not make its site serve the victim's
  // files: a file link, and the document root itself swapped for a link.
  intruder.save("public_html/plant.php",
                "<?php\n"
                "symlink('" +
                    victim.home() +
                    "/public_html/secret.txt', __DIR__ . '/leak.txt');\n"
                    "symlink('" +
                    victim.home() +
                    "/public_html/config.php', __DIR__ . '/leak.php.txt');\n"
                    "echo 'planted';\n");
  ASSERT_EQ(visit(intruder.domain(), "/plant.php").body, "planted");
  for (const char* path : {"/leak.txt", "/leak.php.txt"}) {
    testing::SiteReply leak = visit(intruder.domain(), path);
    EXPECT_EQ(leak.body.find(secret), std::string::npos) << path << " served the victim's file";
  }

  intruder.save("public_html/swap.php",
                "<?php\n"
                "rename(__DIR__, dirname(__DIR__) . '/public_html.real');\n"
                "symlink('" +
                    victim.home() +
                    "/public_html', dirname(__DIR__) . '/public_html');\n"
                    "echo 'swapped';\n");
  ASSERT_EQ(visit(intruder.domain(), "/swap.php").body, "swapped");
  ASSERT_TRUE(fs::is_symlink(intruder.home() + "/public_html"));
  for (const char* path : {"/secret.txt", "/config.php"}) {
    testing::SiteReply leak = visit(intruder.domain(), path);
    EXPECT_EQ(leak.body.find(secret), std::string::npos) << path << " served through a linked document root";
  }
  fs::remove(intruder.home() + "/public_html");
  fs::rename(intruder.home() + "/public_html.real", intruder.home() + "/public_html");
}

// A site keeps wp-config.php as a link to a shared copy: saving or uploading it through the file
// manager changes the copy and keeps the link, and the site runs the new code. A link the
// account points out of its home (at the host's files or another account's) is refused, and
// what it points at stays as it was.
TEST(HostIsolation, TheFileManagerWritesThroughALinkOnlyToATargetInsideTheHome) {
  HostPanel panel;
  HostAccount account(panel);
  HostAccount neighbour(panel);
  const std::string home = account.home();
  const std::string link = home + "/public_html/wp-config.php";
  const std::string shared = home + "/shared/wp-config.php";
  isolationAsUser(account, {"mkdir", home + "/shared"});
  account.save("shared/wp-config.php", "<?php echo 'first';\n");
  isolationAsUser(account, {"ln", "-s", "../shared/wp-config.php", link});
  ASSERT_EQ(visit(account.domain(), "/wp-config.php").body, "first");

  account.save("public_html/wp-config.php", "<?php echo 'saved';\n");
  EXPECT_TRUE(fs::is_symlink(link)) << "the save replaced the link by a file";
  EXPECT_EQ(isolationReadText(shared), "<?php echo 'saved';\n");
  EXPECT_EQ(isolationPageBecoming(account.domain(), "/wp-config.php", "saved"), "saved");

  HttpReply uploaded = isolationUpload(account, "public_html", "wp-config.php", "<?php echo 'uploaded';\n");
  EXPECT_EQ(uploaded.status, 200) << uploaded.body;
  EXPECT_TRUE(fs::is_symlink(link)) << "the upload replaced the link by a file";
  EXPECT_EQ(isolationReadText(shared), "<?php echo 'uploaded';\n");
  EXPECT_EQ(isolationPageBecoming(account.domain(), "/wp-config.php", "uploaded"), "uploaded");

  neighbour.save("public_html/private.txt", "the neighbour's own");
  const std::string neighbourFile = neighbour.home() + "/public_html/private.txt";
  // A file of root's outside every home that nothing else on the machine changes meanwhile (the
  // user database does change while other tiers run).
  struct RootsFile {
    std::string path;
    ~RootsFile() { fs::remove(path); }
  } rootsFile{fmt::format("/var/tmp/{}-outside-{}.txt", testing::kHostPrefix, ::getpid())};
  std::ofstream(rootsFile.path) << "root's own\n";
  struct OutsideLink {
    std::string name;
    std::string target;
    std::string before;
  };
  const std::vector<OutsideLink> outside = {{"evil.php", rootsFile.path, "root's own\n"},
                                            {"next.txt", neighbourFile, "the neighbour's own"}};
  for (const OutsideLink& out : outside) {
    SCOPED_TRACE(out.name);
    const std::string at = home + "/public_html/" + out.name;
    isolationAsUser(account, {"ln", "-s", out.target, at});
    HttpReply saved = account.client().post(
        "/api/files/save", nlohmann::json{{"path", "public_html/" + out.name}, {"content", "overwritten"}}.dump());
    EXPECT_EQ(saved.status, 403) << saved.body;
    HttpReply put = isolationUpload(account, "public_html", out.name, "overwritten");
    EXPECT_EQ(put.status, 403) << put.body;
    std::error_code notLink;
    EXPECT_EQ(fs::read_symlink(at, notLink).string(), out.target) << "the link was replaced";
    EXPECT_EQ(isolationReadText(out.target), out.before);
  }
}

}  // namespace
}  // namespace korvel
