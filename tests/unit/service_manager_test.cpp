// The host's service manager as the panel drives it: systemctl where systemd is the init system,
// the init scripts through service elsewhere. Stand-in programs record what they were asked.
#include "system/service_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/panel.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir("korvel-service-manager-");
    previous_ = serviceManagerSettings();
    // Every stand-in logs its name and arguments; "status" answers as an init script does (0 when
    // the service runs, 3 when it does not); the file "fail" makes every call fail with words.
    for (const std::string tool : {"systemctl", "service", "update-rc.d"}) {
      const fs::path script = dir_.path() / tool;
      testing::writeText(script,
                         "#!/bin/sh\n"
                         "echo \"" +
                             tool + " $*\" >> '" + (dir_.path() / "calls").string() +
                             "'\n"
                             "if [ -e '" +
                             (dir_.path() / "fail").string() +
                             "' ]; then echo \" refused $* \"; exit 1; fi\n"
                             "if [ \"$2\" = status ] && [ ! -e '" +
                             (dir_.path() / "running").string() +
                             "' ]; then exit 3; fi\n"
                             "exit 0\n");
      // A newly written file has no execute permission, and the script could not be started
      // without it.
      fs::permissions(script, fs::perms::owner_all);
    }
  }
  void TearDown() override { setServiceManagerSettings(previous_); }

  // Gives full paths for all three tools, so neither form can reach the programs of the host.
  void use(bool systemd) {
    ServiceManagerSettings s;
    s.systemd = systemd;
    s.systemctl = (dir_.path() / "systemctl").string();
    s.serviceTool = (dir_.path() / "service").string();
    s.updateRcd = (dir_.path() / "update-rc.d").string();
    setServiceManagerSettings(s);
  }
  // Returns the logged lines in call order and deletes the log, so each use sees only what
  // happened since the last one.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    const std::string text = testing::readText(dir_.path() / "calls");
    for (std::size_t at = 0; at < text.size();) {
      // For two lines of 3 and 1 characters the newlines are at 3 and 5: the second line starts at
      // 4 and the loop stops at 6, so the final newline adds no empty entry. Without a final
      // newline substr takes the rest of the text.
      const std::size_t end = text.find('\n', at);
      out.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    fs::remove(dir_.path() / "calls");
    return out;
  }

  testing::TempDir dir_;
  ServiceManagerSettings previous_;
};

TEST_F(ServiceManagerTest, DetectionFollowsSystemdsRunFolder) {
  // The folder is passed in, so the answer depends on this temporary tree and not on the machine
  // running the test.
  fs::create_directories(dir_.path() / "systemd");
  detectServiceManager((dir_.path() / "systemd").string());
  EXPECT_TRUE(HostHasSystemd());
  detectServiceManager((dir_.path() / "absent").string());
  EXPECT_FALSE(HostHasSystemd());
  // A file of that name is no sign of a running systemd.
  testing::writeText(dir_.path() / "plain", "");
  detectServiceManager((dir_.path() / "plain").string());
  EXPECT_FALSE(HostHasSystemd());
}

TEST_F(ServiceManagerTest, EachFormGetsItsOwnArgumentOrder) {
  // The tool paths keep their defaults, hence the bare program names below; only the argument
  // lists are compared.
  ServiceManagerSettings s;
  s.systemd = true;
  setServiceManagerSettings(s);
  EXPECT_THAT(ServiceCommand("php8.2-fpm", "reload"), ElementsAre("systemctl", "reload", "php8.2-fpm"));
  EXPECT_THAT(ServiceCommand("mariadb", "restart"), ElementsAre("systemctl", "restart", "mariadb"));
  s.systemd = false;
  setServiceManagerSettings(s);
  EXPECT_THAT(ServiceCommand("php8.2-fpm", "reload"), ElementsAre("service", "php8.2-fpm", "reload"));
  EXPECT_THAT(ServiceCommand("mariadb", "restart"), ElementsAre("service", "mariadb", "restart"));
}

TEST_F(ServiceManagerTest, ActionsReachTheHostsManager) {
  struct ManagerActionCase {
    bool systemd;
    bool running;
    const char* action;
    std::vector<std::string> calls;
  };
  // With systemd, reload-or-restart is passed on as it is, without asking for the state first. The
  // init form needs a status call to choose, so those rows expect two lines.
  const ManagerActionCase cases[] = {
      {true, false, "reload", {"systemctl reload nginx"}},
      {true, false, "reload-or-restart", {"systemctl reload-or-restart nginx"}},
      {false, true, "restart", {"service nginx restart"}},
      // The init scripts know no reload-or-restart: a running service is reloaded, a stopped one started.
      {false, true, "reload-or-restart", {"service nginx status", "service nginx reload"}},
      {false, false, "reload-or-restart", {"service nginx status", "service nginx start"}},
  };
  for (const ManagerActionCase& c : cases) {
    SCOPED_TRACE(fmt::format("systemd {}, running {}, {}", c.systemd, c.running, c.action));
    use(c.systemd);
    if (c.running) testing::writeText(dir_.path() / "running", "");
    ASSERT_TRUE(ServiceAction("nginx", c.action));
    // Reading the log also empties it, so the next case starts from nothing.
    EXPECT_EQ(calls(), c.calls);
    // Removing a file that is not there is no error, so this also fits the cases that never made
    // it.
    fs::remove(dir_.path() / "running");
  }
}

TEST_F(ServiceManagerTest, StateAndBootEnableInBothForms) {
  use(true);
  EXPECT_TRUE(ServiceRunning("mariadb"));
  // The second argument asks for a start as well as boot registration. systemctl does both in one
  // call with --now; the init form below needs update-rc.d and then service.
  ASSERT_TRUE(EnableService("certbot.timer", true));
  EXPECT_THAT(calls(), ElementsAre("systemctl is-active --quiet mariadb", "systemctl enable --now certbot.timer"));

  use(false);
  EXPECT_FALSE(ServiceRunning("mariadb"));
  testing::writeText(dir_.path() / "running", "");
  EXPECT_TRUE(ServiceRunning("mariadb"));
  // Without the second argument the service is only registered for boot, so no start line follows
  // it in the log.
  ASSERT_TRUE(EnableService("korvel"));
  ASSERT_TRUE(EnableService("redis-server", true));
  EXPECT_THAT(calls(), ElementsAre("service mariadb status", "service mariadb status", "update-rc.d korvel defaults",
                                   "update-rc.d redis-server defaults", "service redis-server start"));
}

TEST_F(ServiceManagerTest, ARefusalCarriesTheActionAndTheManagersWords) {
  testing::writeText(dir_.path() / "fail", "");
  for (const bool systemd : {true, false}) {
    use(systemd);
    auto refused = ServiceAction("php8.2-fpm", "reload");
    ASSERT_FALSE(refused);
    // The message starts with action and service in the same order for both forms; the tail is the
    // tool's own output in its own argument order. The script prints blanks around its words, and
    // the message has them trimmed.
    EXPECT_EQ(refused.error().message(), systemd ? "reload php8.2-fpm: refused reload php8.2-fpm"
                                                 : "reload php8.2-fpm: refused php8.2-fpm reload");
    EXPECT_FALSE(EnableService("korvel"));
  }
}

}  // namespace
}  // namespace korvel::system
