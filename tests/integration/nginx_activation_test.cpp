// A change of the nginx configuration is in force when the operation returns: a request on a new
// connection sent right after it meets the new configuration, never the old workers'.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "support/http_client.h"
#include "support/nginx_server.h"
#include "support/text_files.h"
#include "system/host_form.h"
#include "system/nginx.h"
#include "system/service_manager.h"

namespace korvel::system {
namespace {

using testing::NginxServer;

class NginxActivation : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = NginxServer::Create();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    port_ = testing::freePort();
    setNginxSettings(server_->settings());
    setDevModeForTesting(false);
    // What a host without the site answers.
    testing::writeText(conf() + "/fallback.test.conf", siteText("fallback.test", "fallback", true));
    ASSERT_TRUE(server_->start()) << server_->errorLog();
  }
  void TearDown() override {
    server_.reset();
    setNginxSettings(NginxSettings{});
  }

  std::string conf() const { return server_->confDir(); }

  std::string siteText(std::string_view name, std::string_view body, bool fallback = false) const {
    return fmt::format("server {{\n    listen 127.0.0.1:{}{};\n    server_name {};\n    return 200 \"{}\";\n}}\n",
                       port_, fallback ? " default_server" : "", name, body);
  }

  std::unique_ptr<NginxServer> server_;
  int port_ = 0;
};

// Each old worker keeps a request it has not finished reading, so it lives on after the reload
// (nginx waits for such requests) and would take a new connection if it still listened.
TEST_F(NginxActivation, ANewConnectionAfterTheReturnMeetsTheNewConfiguration) {
  enum class Change { Apply, Remove, FileAndReload };
  const Change cycle[] = {Change::Apply, Change::Remove, Change::FileAndReload, Change::Remove};
  const std::string path = conf() + "/live.test.conf";
  for (int round = 0; round < 24; ++round) {
    const Change change = cycle[round % std::size(cycle)];
    SCOPED_TRACE(fmt::format("round {}", round));
    testing::RawConnection lingering(static_cast<std::uint16_t>(port_));
    ASSERT_TRUE(lingering.connected());
    ASSERT_TRUE(lingering.send("GET / HTTP/1.1\r\nHost: live.test\r\n"));

    const std::string text = fmt::format("live {}", round);
    Result<void> changed;
    switch (change) {
      case Change::Apply:
        changed = ApplyVhost("live.test", siteText("live.test", text), conf());
        break;
      case Change::Remove:
        changed = RemoveNginxConfig("live.test", conf());
        break;
      case Change::FileAndReload:
        testing::writeText(path, siteText("live.test", text));
        changed = ReloadNginx();
        break;
    }
    ASSERT_TRUE(changed) << changed.error().message() << server_->errorLog();

    auto page = testing::httpGet(port_, "live.test", "/");
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->body, change == Change::Remove ? "fallback" : text);
  }
}

// With no command of its own the reload goes through the host's service manager: systemctl where
// systemd runs, Debian's init script through service elsewhere. Stand-ins record the call and
// signal the private nginx as the real ones signal the host's.
TEST_F(NginxActivation, TheReloadGoesThroughTheHostsServiceManager) {
  struct RestoreManager {
    ServiceManagerSettings previous = serviceManagerSettings();
    ~RestoreManager() { setServiceManagerSettings(previous); }
  } restore;
  const std::filesystem::path bin = server_->prefix() / "bin";
  std::string reload;
  for (const std::string& word : server_->settings().reloadCommand) reload += " '" + word + "'";
  for (const std::string tool : {"systemctl", "service"}) {
    testing::writeText(
        bin / tool, "#!/bin/sh\necho \"" + tool + " $*\" >> '" + (bin / "calls").string() + "'\nexec" + reload + "\n");
    std::filesystem::permissions(bin / tool, std::filesystem::perms::owner_all);
  }
  NginxSettings settings = server_->settings();
  settings.reloadCommand.clear();
  setNginxSettings(settings);

  for (const bool systemd : {true, false}) {
    SCOPED_TRACE(systemd ? "systemd" : "init scripts");
    ServiceManagerSettings manager;
    manager.systemd = systemd;
    manager.systemctl = (bin / "systemctl").string();
    manager.serviceTool = (bin / "service").string();
    setServiceManagerSettings(manager);
    const std::string text = systemd ? "under systemd" : "under init scripts";
    auto applied = ApplyVhost("live.test", siteText("live.test", text), conf());
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_EQ(testing::readText(bin / "calls"), systemd ? "systemctl reload nginx\n" : "service nginx reload\n");
    std::filesystem::remove(bin / "calls");
    auto page = testing::httpGet(port_, "live.test", "/");
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->body, text);
  }
}

}  // namespace
}  // namespace korvel::system
