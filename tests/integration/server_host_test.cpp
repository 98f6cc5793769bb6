// The Linux form of the server-administration operations against real tools in a sandbox: a
// stand-in systemctl and service that record their arguments, `sshd -t`/`sshd -T` on a temporary
// configuration (never the machine's own), a private redis-server, and the MariaDB harness.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "config/paths.h"
#include "support/mariadb_server.h"
#include "support/spawned_process.h"
#include "support/temp_dir.h"
#include "system/host_form.h"
#include "system/mariadb.h"
#include "system/process.h"
#include "system/server_admin.h"
#include "system/service_manager.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Points the server-administration calls at a temporary directory of fake tools, copied
// configurations and private servers, then judges them by the files, logs and live values they
// leave. The settings are process-wide: SetUp saves them before replacing them and TearDown puts
// them back. A test that needs other paths copies settings_, changes the copy and installs it
// before its first call. The fake tools append their arguments to one log per tool, and a file
// named fail in the directory makes both exit with an error until it is removed.
std::string serverHostRead(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The unnamed stream closes at the end of its statement, so the text is on disk before the mode is
// set. The default mode includes execute permission, which the fake tools need; configuration
// files pass read and write only.
void serverHostWrite(const fs::path& path, const std::string& text, fs::perms mode = fs::perms::owner_all) {
  std::ofstream(path) << text;
  fs::permissions(path, mode);
}

TimezoneSettings serverHostZone(std::string zone, bool strict, std::string pool, std::int64_t connections) {
  TimezoneSettings s;
  s.timezone = std::move(zone);
  s.strictMode = strict;
  s.bufferPoolSize = std::move(pool);
  s.maxConnections = connections;
  return s;
}

class ServerHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir("korvel-server-host-");
    // Others get search permission without read: a process under another account can open a path
    // inside by name but cannot list the directory.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    previous_ = serverAdminSettings();
    previousDev_ = devMode();
    setDevModeForTesting(false);
    // A stand-in for each service manager: records its arguments, fails when told to.
    for (const std::string tool : {"systemctl", "service"}) {
      // The arguments are logged before the fail file is looked for, so a refused call is recorded
      // too. $2 is simply the second argument, which is the unit for systemctl but the action for
      // service.
      serverHostWrite(dir_.path() / tool, "#!/bin/sh\necho \"$@\" >> " + (dir_.path() / (tool + ".log")).string() +
                                              "\nif [ -e " + (dir_.path() / "fail").string() +
                                              " ]; then echo \"Job for $2 failed\" >&2; exit 1; fi\n");
    }
    previousManager_ = serviceManagerSettings();
    useServiceManager(true);
    ServerAdminSettings s;
    s.phpFpmUnit = "php8.2-fpm";
    // Kept as the base that tests copy, so that a changed path does not lose the PHP unit name set
    // here.
    settings_ = s;
    setServerAdminSettings(s);
  }
  void TearDown() override {
    setServerAdminSettings(previous_);
    setServiceManagerSettings(previousManager_);
    setDevModeForTesting(previousDev_);
  }
  // A tool that has not run yet has no log file, and that reads as an empty string.
  std::string log(const std::string& tool) { return serverHostRead(dir_.path() / (tool + ".log")); }
  // Both tool paths lead into the sandbox in either mode, so the flag alone picks the tool and the
  // machine's own services are not touched.
  void useServiceManager(bool systemd) {
    ServiceManagerSettings m;
    m.systemd = systemd;
    m.systemctl = (dir_.path() / "systemctl").string();
    m.serviceTool = (dir_.path() / "service").string();
    setServiceManagerSettings(m);
  }

  testing::TempDir dir_;
  ServerAdminSettings settings_;
  ServerAdminSettings previous_;
  ServiceManagerSettings previousManager_;
  bool previousDev_ = true;
};

TEST_F(ServerHostTest, ServiceManagerGetsTheHostUnitNames) {
  ASSERT_TRUE(ControlService("php-fpm", "restart"));
  ASSERT_TRUE(ControlService("redis", "reload"));
  // The short names are translated: php-fpm becomes the configured php8.2-fpm and redis becomes
  // redis-server. Comparing the whole log also proves that each request made exactly one call, in
  // order.
  EXPECT_EQ(log("systemctl"), "restart php8.2-fpm\nreload redis-server\n");
  auto states = ServiceStates();
  ASSERT_TRUE(states);
  ASSERT_EQ(states->size(), 5U);
  // The fake exits with 0 for is-active as well, which counts as an active service.
  EXPECT_TRUE(states->at(0).active);
  EXPECT_THAT(log("systemctl"), HasSubstr("is-active --quiet mariadb\n"));

  // Without systemd the service command stands in.
  useServiceManager(false);
  ASSERT_TRUE(ControlService("nginx", "stop"));
  // The service command takes the name before the action, the reverse of systemctl's order.
  EXPECT_EQ(log("service"), "nginx stop\n");

  // A refusal is an error carrying the tool's words.
  serverHostWrite(dir_.path() / "fail", "");
  auto refused = ControlService("memcached", "start");
  ASSERT_FALSE(refused);
  // The service form is still selected, so the call was "memcached start" and $2 in the script is
  // the action; hence "Job for start failed".
  EXPECT_THAT(refused.error().message(), HasSubstr("Job for start failed"));
  auto nginx = RestartNginx();
  ASSERT_FALSE(nginx);
  auto states2 = ServiceStates();
  // A failing is-active is an answer, not an error: the list still arrives, with the service
  // marked inactive.
  ASSERT_TRUE(states2);
  EXPECT_FALSE(states2->at(0).active);
}

TEST_F(ServerHostTest, SSHPortDropInIsCheckedAndWins) {
  ::mkdir("/run/sshd", 0755);
  const fs::path key = dir_.path() / "host_key";
  Command keygen;
  keygen.program = "ssh-keygen";
  // The empty passphrase keeps ssh-keygen from prompting and lets sshd load the key unattended.
  keygen.args = {"-q", "-t", "ed25519", "-N", "", "-f", key.string()};
  ProcessResult made = runProcess(keygen);
  ASSERT_TRUE(made.ok()) << made.output;
  fs::create_directories(dir_.path() / "sshd_config.d");
  // sshd adds up Port lines instead of letting the first one win, so a drop-in alone would leave
  // port 22 open as well. This is why the change must also comment out the Port line here.
  const std::string main = "Include " + (dir_.path() / "sshd_config.d").string() + "/*.conf\nPort 22\nHostKey " +
                           key.string() + "\nPidFile " + (dir_.path() / "sshd.pid").string() + "\nUsePAM no\n";
  serverHostWrite(dir_.path() / "sshd_config", main, fs::perms::owner_read | fs::perms::owner_write);
  ServerAdminSettings s = settings_;
  s.sshdConfig = (dir_.path() / "sshd_config").string();
  s.sshdPortDropIn = (dir_.path() / "sshd_config.d" / "00-korvel-port.conf").string();
  setServerAdminSettings(s);

  auto before = SecurityStatus();
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_EQ(before->sshPort, 22);
  EXPECT_EQ(before->selinux, "Disabled");
  EXPECT_FALSE(before->csfActive);

  ASSERT_TRUE(ChangeSSHPort(2222)) << log("systemctl");
  EXPECT_THAT(serverHostRead(s.sshdPortDropIn), HasSubstr("Port 2222\n"));
  EXPECT_THAT(serverHostRead(s.sshdConfig), HasSubstr("# Port 22\n"));
  // The log holds nothing else, so the port change causes one reload, not a restart, and reading
  // the status before it called no systemctl.
  EXPECT_EQ(log("systemctl"), "reload ssh\n");
  auto after = SecurityStatus();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->sshPort, 2222);

  // A reload that fails puts the previous files back.
  const std::string mainBefore = serverHostRead(s.sshdConfig);
  serverHostWrite(dir_.path() / "fail", "");
  // The fake only fails the service call, so port 2300 gets past the sshd check and the rollback
  // is tested at the last step.
  EXPECT_FALSE(ChangeSSHPort(2300));
  EXPECT_THAT(serverHostRead(s.sshdPortDropIn), HasSubstr("Port 2222\n"));
  EXPECT_EQ(serverHostRead(s.sshdConfig), mainBefore);
  // Without this the next refusal could come from the reload instead of from sshd -t.
  fs::remove(dir_.path() / "fail");

  // A configuration that sshd -t refuses is never kept.
  serverHostWrite(dir_.path() / "sshd_config", main + "NoSuchKeyword yes\n",
                  fs::perms::owner_read | fs::perms::owner_write);
  // Taken after the bad keyword is added: a refused change must return the file exactly as it was
  // found, faults included.
  const std::string broken = serverHostRead(s.sshdConfig);
  auto refused = ChangeSSHPort(2400);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("NoSuchKeyword"));
  EXPECT_EQ(serverHostRead(s.sshdConfig), broken);
  EXPECT_THAT(serverHostRead(s.sshdPortDropIn), HasSubstr("Port 2222\n"));
}

TEST_F(ServerHostTest, RedisFlushEmptiesAPrivateServer) {
  const fs::path socket = dir_.path() / "redis.sock";
  // Port 0 turns TCP off, so only the socket reaches this server. The empty save rule stops
  // snapshots, and without daemonizing the process stays the one that stop() ends.
  auto redis = testing::SpawnedProcess::Start({"redis-server", "--port", "0", "--unixsocket", socket.string(), "--dir",
                                               dir_.string(), "--save", "", "--daemonize", "no"},
                                              dir_.path() / "redis.log");
  ASSERT_TRUE(redis) << redis.error().message();
  auto cli = [&](std::vector<std::string> args) {
    std::vector<std::string> all = {"-s", socket.string()};
    all.insert(all.end(), args.begin(), args.end());
    Command command;
    command.program = "redis-cli";
    command.args = std::move(all);
    command.timeout = std::chrono::seconds(10);
    return runProcess(command);
  };
  // Waits for the socket to answer, with up to 200 pauses of 50 ms, about 10 seconds. If it never
  // does, the set below fails the test.
  for (int i = 0; i < 200 && cli({"ping"}).output != "PONG\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A key has to exist first, or a size of 0 after the flush would prove nothing.
  ASSERT_EQ(cli({"set", "k", "v"}).output, "OK\n");
  ServerAdminSettings s = settings_;
  s.redisArgs = {"-s", socket.string()};
  setServerAdminSettings(s);
  ASSERT_TRUE(FlushRedis());
  EXPECT_EQ(cli({"dbsize"}).output, "0\n");

  (*redis)->stop();
  auto down = FlushRedis();
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().message(), HasSubstr("redis-cli"));
}

TEST_F(ServerHostTest, TimezoneAndMariaDBSettingsApply) {
  auto server = testing::MariaDBServer::Start();
  ASSERT_TRUE(server) << server.error().message();
  const std::string previousData = config::dataDir();
  fs::create_directories(dir_.path() / "data");
  config::setDataDir((dir_.path() / "data").string());
  MySQLClient client;
  client.connectionArgs = (*server)->clientArgs();
  SetMySQLClient(client);
  ASSERT_TRUE(SetupMariaDBAdmin());

  ServerAdminSettings s = settings_;
  s.localtime = (dir_.path() / "localtime").string();
  s.timezoneFile = (dir_.path() / "timezone").string();
  s.mariadbConfig = (dir_.path() / "mariadb.conf.d" / "99-korvel.cnf").string();
  // 4194304 kB divided by 1024 twice is 4 GB, so a 5G pool is too large, 128M fits, and totalRamGb
  // reads 4.
  serverHostWrite(dir_.path() / "meminfo", "MemTotal:        4194304 kB\nMemAvailable: 1000 kB\n");
  s.meminfo = (dir_.path() / "meminfo").string();
  setServerAdminSettings(s);
  useServiceManager(false);

  // Larger than the machine's 4 GB: refused before anything changes.
  auto tooLarge = UpdateTimezoneSettings(serverHostZone("UTC", false, "5G", 0));
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().message(), "Buffer pool size exceeds the server's memory");
  // The missing link shows that the size check ran before the first write.
  EXPECT_FALSE(fs::exists(s.localtime));

  auto applied = UpdateTimezoneSettings(serverHostZone("Europe/Berlin", true, "128M", 321));
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(fs::read_symlink(s.localtime), fs::path("/usr/share/zoneinfo/Europe/Berlin"));
  EXPECT_EQ(serverHostRead(s.timezoneFile), "Europe/Berlin\n");
  // Asks the running server, so the settings must have been applied live and not only written for
  // its next start. MariaDB accepts a named zone only when its time zone tables are loaded.
  auto live = (*server)->rootSQL(
      "SELECT @@GLOBAL.time_zone, @@GLOBAL.max_connections, "
      "@@GLOBAL.innodb_buffer_pool_size, @@GLOBAL.sql_mode LIKE '%STRICT_TRANS_TABLES%';");
  ASSERT_TRUE(live) << live.error().message();
  // The columns are separated by tabs; 128M is 128 * 1024 * 1024 = 134217728 bytes, and the final
  // 1 means strict mode is on.
  EXPECT_EQ(*live, "Europe/Berlin\t321\t134217728\t1\n");
  EXPECT_THAT(serverHostRead(s.mariadbConfig), HasSubstr("default-time-zone = 'Europe/Berlin'\n"));
  EXPECT_THAT(serverHostRead(s.mariadbConfig), HasSubstr("max_connections = 321\n"));

  auto read = GetTimezoneSettings();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->timezone, "Europe/Berlin");
  EXPECT_TRUE(read->strictMode);
  // The size comes back in the form it was given, not as a byte count.
  EXPECT_EQ(read->bufferPoolSize, "128M");
  EXPECT_EQ(read->maxConnections, 321);
  EXPECT_EQ(read->totalRamGb, 4);

  // Zero connections and an empty pool leave those as they were; strict mode goes off.
  ASSERT_TRUE(UpdateTimezoneSettings(serverHostZone("UTC", false, "", 0)));
  // The configuration still carries 321 from the earlier update, so zero did not overwrite it.
  EXPECT_THAT(serverHostRead(s.mariadbConfig), HasSubstr("max_connections = 321\n"));
  auto again = (*server)->rootSQL("SELECT @@GLOBAL.time_zone, @@GLOBAL.sql_mode LIKE '%STRICT%';");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "UTC\t0\n");

  // A failing MariaDB is an error, not a success.
  (*server)->stop();
  EXPECT_FALSE(UpdateTimezoneSettings(serverHostZone("UTC", false, "", 0)));
  // The client and the data directory are process-wide and TearDown does not cover them, so they
  // are reset here.
  SetMySQLClient({});
  config::setDataDir(previousData);
}

}  // namespace
}  // namespace korvel::system
