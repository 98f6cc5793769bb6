// The server-administration routes through the real executable in the development form: the
// validation texts, the sample values and "[MOCK ...]" lines, telemetry history boundaries and
// the root command runner (size limit, audit text, failures, a client that hangs up).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/api_client.h"
#include "support/panel.h"
#include "support/panel_db.h"

namespace korvel {
namespace {

using testing::ApiClient;
using testing::errorOf;
using testing::HttpReply;
using testing::jsonOf;
using testing::PanelProcess;

// Checks the server-administration routes against a real panel: services, security settings, time
// zone, telemetry and the root command runner. Validation rules are written as tables of cases
// that are posted in order to the fixture's one panel, and the panel's standard output is read
// afterwards for the lines the accepted requests leave. The telemetry and command tests also open
// the panel's database, to plant samples of known age or to read the audit entry. The hang-up test
// writes its HTTP request by hand, because it must drop the connection while the command is still
// running.
struct ServerApiCase {
  std::string path;
  std::string body;
  int status;
  std::string answer;  // the error, or the message on 200
};

class ServerApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    panel_ = std::make_unique<PanelProcess>(PanelProcess::Options::withAdmin2FA(false));
    admin_ = std::make_unique<ApiClient>(testing::loginAdmin(*panel_));
  }

  // Posts the rows one after another to the same panel, so a row that is accepted may change what
  // later rows meet.
  void runCases(const std::vector<ServerApiCase>& cases) {
    for (const ServerApiCase& c : cases) {
      // Adds the path and the body to each failure message of this round, since the rows carry no
      // label.
      SCOPED_TRACE(c.path + " " + c.body);
      HttpReply reply = admin_->post(c.path, c.body);
      EXPECT_EQ(reply.status, c.status) << reply.body;
      // The expected status, not the received one, decides which field is compared, so a wrong
      // status usually shows up as a wrong text too.
      if (c.status == 200) {
        EXPECT_EQ(jsonOf(reply)["message"], c.answer);
      } else {
        EXPECT_EQ(errorOf(reply), c.answer);
      }
    }
  }

  // The process is declared before the client and therefore outlives it on destruction.
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<ApiClient> admin_;
};

TEST_F(ServerApiTest, ServicesAndSecurityChecksAndAnswers) {
  HttpReply services = admin_->get("/api/admin/services");
  ASSERT_EQ(services.status, 200);
  // Arrays compare in order, so the sequence of the services is checked along with their values.
  EXPECT_EQ(jsonOf(services), nlohmann::json::parse(R"([
    {"name":"nginx","label":"Nginx Web Server","active":true},
    {"name":"mariadb","label":"MariaDB Database Server","active":true},
    {"name":"php-fpm","label":"PHP-FPM Processor","active":true},
    {"name":"redis","label":"Redis Cache Server","active":true},
    {"name":"memcached","label":"Memcached Server","active":true}])"));
  EXPECT_EQ(jsonOf(admin_->get("/api/admin/security")),
            nlohmann::json::parse(R"({"sshPort":22,"selinux":"Enforcing","csfActive":true})"));

  const std::string invalidAction = "Invalid action (must be start, stop, restart, reload)";
  const std::string selinuxAction = "Action must be 'enforcing' or 'permissive'";
  // The two sshd rows show the order of the checks: with "stop" the target is refused, with "kill"
  // the action is refused first. For the port, 0 and the string "22" count as not given, whereas
  // -1 and 65536 count as out of range; 65535 is the highest value accepted. The SELinux action
  // travels in the query string and is case-sensitive, so "Enforcing" is refused.
  runCases({
      {"/api/admin/services/control", R"({"service":"nginx"})", 400, "Service and action are required"},
      {"/api/admin/services/control", "not json", 400, "Service and action are required"},
      {"/api/admin/services/control", R"({"service":"nginx","action":"Restart"})", 400, invalidAction},
      {"/api/admin/services/control", R"({"service":"sshd","action":"stop"})", 400, "Invalid service target"},
      {"/api/admin/services/control", R"({"service":"sshd","action":"kill"})", 400, invalidAction},
      {"/api/admin/services/control", R"({"service":"redis","action":"reload"})", 200,
       "Service redis triggered 'reload' successfully"},
      {"/api/admin/security/sshport", R"({})", 400, "Port is required"},
      {"/api/admin/security/sshport", R"({"port":0})", 400, "Port is required"},
      {"/api/admin/security/sshport", R"({"port":"22"})", 400, "Port is required"},
      {"/api/admin/security/sshport", R"({"port":-1})", 400, "Invalid port number"},
      {"/api/admin/security/sshport", R"({"port":65536})", 400, "Invalid port number"},
      {"/api/admin/security/sshport", R"({"port":65535})", 200, "SSH port changed to 65535 successfully"},
      {"/api/admin/security/selinux", "", 400, selinuxAction},
      {"/api/admin/security/selinux?action=disabled", "", 400, selinuxAction},
      {"/api/admin/security/selinux?action=Enforcing", "", 400, selinuxAction},
      {"/api/admin/security/selinux?action=permissive", "", 200, "SELinux set to permissive successfully"},
      {"/api/admin/nginx/restart", "", 200, "Nginx restarted successfully"},
      {"/api/admin/redis/flush", "", 200, "Redis cache flushed successfully"},
  });
  // Read once after all the cases, so that the output covers every accepted request.
  const std::string out = panel_->stdoutText();
  EXPECT_THAT(out, ::testing::HasSubstr("[MOCK SERVICE] Running: systemctl reload redis\n"));
  EXPECT_THAT(out, ::testing::HasSubstr("[MOCK SECURITY] Changing SSH Port to: 65535\n"));
  EXPECT_THAT(out, ::testing::HasSubstr("[MOCK SECURITY] Setting SELinux to: permissive\n"));
  EXPECT_THAT(out, ::testing::HasSubstr("[MOCK] Nginx restarted\n"));
  EXPECT_THAT(out, ::testing::HasSubstr("[MOCK] Redis cache flushed (flushall)\n"));
  // A refused port must not get as far as the step that reports the change.
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("Changing SSH Port to: 65536")));
}

TEST_F(ServerApiTest, TimezoneSettingsChecksInOrder) {
  // These are the values before anything is saved, so this check has to stay ahead of the cases
  // below.
  EXPECT_EQ(jsonOf(admin_->get("/api/admin/timezone")),
            nlohmann::json::parse(
                R"({"timezone":"Asia/Kolkata","strictMode":false,"bufferPoolSize":"auto","maxConnections":500,
                    "totalRamGb":8})"));
  const std::string ok = "System and MariaDB timezone & performance settings updated successfully!";
  // Takes the three values that the cases vary; strictMode is sent as true in each of these
  // bodies.
  auto body = [](std::string zone, std::string pool, int connections) {
    return nlohmann::json{
        {"timezone", zone}, {"strictMode", true}, {"bufferPoolSize", pool}, {"maxConnections", connections}}
        .dump();
  };
  // The rows with several bad values fix the order of the checks. Mars/Olympus with 1.5G and 10001
  // is refused for its zone; with UTC in its place the pool size is named; with an empty pool size
  // as well, the connections are named. An empty pool size and 0 connections are accepted. Five
  // digits are the most a pool size may have here: 99999G passes and 100000M does not. America is
  // well formed but names no single zone, so it is unknown rather than invalid.
  runCases({
      {"/api/admin/timezone", R"({})", 400, "Timezone is required"},
      {"/api/admin/timezone", R"({"timezone":""})", 400, "Timezone is required"},
      {"/api/admin/timezone", body("../x", "", 0), 400, "Invalid timezone"},
      {"/api/admin/timezone", body("Europe/../etc", "", 0), 400, "Invalid timezone"},
      {"/api/admin/timezone", body("A/B/C/D", "", 0), 400, "Invalid timezone"},
      {"/api/admin/timezone", body("America", "", 0), 400, "Unknown timezone"},
      {"/api/admin/timezone", body("Mars/Olympus", "", 0), 400, "Unknown timezone"},
      {"/api/admin/timezone", body("UTC", "1.5G", 0), 400, "Buffer pool size must look like 512M or 4G"},
      {"/api/admin/timezone", body("UTC", "512m", 0), 400, "Buffer pool size must look like 512M or 4G"},
      {"/api/admin/timezone", body("UTC", "100000M", 0), 400, "Buffer pool size must look like 512M or 4G"},
      {"/api/admin/timezone", body("Mars/Olympus", "1.5G", 10001), 400, "Unknown timezone"},
      {"/api/admin/timezone", body("UTC", "1.5G", 10001), 400, "Buffer pool size must look like 512M or 4G"},
      {"/api/admin/timezone", body("UTC", "", 10001), 400, "Max connections out of range"},
      {"/api/admin/timezone", body("UTC", "", -1), 400, "Max connections out of range"},
      {"/api/admin/timezone", body("UTC", "", 0), 200, ok},
      {"/api/admin/timezone", body("Europe/Berlin", "auto", 10000), 200, ok},
      {"/api/admin/timezone", body("America/Argentina/Buenos_Aires", "512M", 500), 200, ok},
      {"/api/admin/timezone", body("UTC", "99999G", 1), 200, ok},
  });
  // The zone with three parts is the one looked for, together with the other values of its row,
  // which shows that they all arrive unchanged.
  EXPECT_THAT(panel_->stdoutText(),
              ::testing::HasSubstr("[MOCK] Setting system & MariaDB timezone to: America/Argentina/Buenos_Aires "
                                   "(strictMode: true, bufferPool: 512M, maxConn: 500)\n"));
}

TEST_F(ServerApiTest, TelemetryHistoryKeepsTheLastDay) {
  auto db = testing::openPanelDb(*panel_);
  ASSERT_TRUE(db);
  // The sample taken at start.
  const nlohmann::json first = jsonOf(admin_->get("/api/admin/telemetry"));
  ASSERT_EQ(first.size(), 1U) << first.dump();
  EXPECT_EQ(first[0]["diskPercent"], 55.4);
  // Removes the start sample so that the counts below depend only on the rows planted here. An
  // empty history must be an empty array.
  ASSERT_TRUE(db->exec("DELETE FROM system_telemetry"));
  EXPECT_EQ(jsonOf(admin_->get("/api/admin/telemetry")), nlohmann::json::array());
  // Read once, so that all ages and the expected timestamps refer to the same second.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Listed: up to a day old (a few seconds of margin for the clock moving on). Left out: older.
  for (const std::int64_t age : {86400 + 60, 86400 - 30, 3600, 0}) {
    ASSERT_TRUE(
        db->exec("INSERT INTO system_telemetry (timestamp, cpu_percent, ram_percent, disk_percent) "
                 "VALUES (?, ?, ?, ?)",
                 now - age, 1.5, 2.5, 3.5));
  }
  const nlohmann::json history = jsonOf(admin_->get("/api/admin/telemetry"));
  // Of the four ages 86460, 86370, 3600 and 0 seconds, the first is over the limit of 86400 and
  // drops out.
  ASSERT_EQ(history.size(), 3U) << history.dump();
  // The entry of age 86370, which is now - 86400 + 30, comes first: the history runs from the
  // oldest to the newest.
  EXPECT_EQ(history[0]["timestamp"], now - 86400 + 30);
  EXPECT_EQ(history[2]["timestamp"], now);
  EXPECT_EQ(
      history[1],
      (nlohmann::json{{"timestamp", now - 3600}, {"cpuPercent", 1.5}, {"ramPercent", 2.5}, {"diskPercent", 3.5}}));

  const nlohmann::json stats = jsonOf(admin_->get("/api/admin/telemetry/stats"));
  // CPU and memory are held to a range, while the disk figures below are compared exactly.
  EXPECT_GE(stats["cpuPercent"].get<double>(), 10);
  EXPECT_LE(stats["cpuPercent"].get<double>(), 25);
  EXPECT_GE(stats["ramPercent"].get<double>(), 40);
  EXPECT_LE(stats["ramPercent"].get<double>(), 50);
  EXPECT_EQ(stats["diskPercent"], 55.4);
  EXPECT_EQ(stats["diskTotalMB"], 76800);
  EXPECT_EQ(stats["diskUsedMB"], 15360);
}

TEST_F(ServerApiTest, RootCommandRunsAuditedAndLimited) {
  // Always sends a cwd field, which is empty unless the caller names a folder.
  auto run = [&](const std::string& command, const std::string& cwd = "") {
    return admin_->post("/api/admin/terminal/run", nlohmann::json{{"command", command}, {"cwd", cwd}}.dump());
  };
  // 8,000 bytes run; 8,001 are refused.
  std::string exact = "echo ran #";
  // The text ends in "#", so the shell takes the 7,990 padding bytes as a comment and the output
  // stays "ran".
  exact.resize(8000, 'x');
  HttpReply ran = run(exact);
  ASSERT_EQ(ran.status, 200) << ran.body;
  EXPECT_EQ(jsonOf(ran), (nlohmann::json{{"output", "ran\n"}, {"error", ""}}));
  // Four bodies share one refusal: a command of 8,001 bytes, an empty command, an object without
  // one, and JSON that is not an object. The text is the same for the command that is too long.
  for (const std::string& body : {nlohmann::json{{"command", exact + "x"}}.dump(), std::string(R"({"command":""})"),
                                  std::string(R"({})"), std::string("[]")}) {
    HttpReply refused = admin_->post("/api/admin/terminal/run", body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(errorOf(refused), "Command is required");
  }

  // Both streams in the order written; a failure still answers 200 with the output.
  const nlohmann::json failed = jsonOf(run("echo one; echo two >&2; echo three; exit 3"));
  EXPECT_EQ(failed["output"], "one\ntwo\nthree\n");
  // The exit code goes into the error field, and the output above keeps what was printed before
  // the failure.
  EXPECT_THAT(failed["error"].get<std::string>(), ::testing::HasSubstr("exit status 3"));
  // A relative folder is resolved against the panel's own directory, as the absolute path printed
  // by pwd shows.
  EXPECT_EQ(jsonOf(run("pwd", "data"))["output"], (panel_->dir() / "data").string() + "\n");
  EXPECT_NE(jsonOf(run("pwd", "no-such-folder"))["error"], "");

  // The audit entry: the first 1000 bytes, line feeds shown as " ⏎ ", then "…".
  std::string longCommand = "echo a\necho b\n#";
  // The start is 15 bytes long, so 1,485 bytes of padding follow; they sit behind "#" and the
  // shell ignores them.
  longCommand.resize(1500, 'y');
  EXPECT_EQ(run(longCommand).status, 200);
  auto db = testing::openPanelDb(*panel_);
  ASSERT_TRUE(db);
  const auto rows = testing::auditRows(*db, "POST /api/admin/terminal/run");
  ASSERT_FALSE(rows.empty());
  // The cut is counted in bytes of the command itself: 15 bytes of text and 985 of padding make
  // 1,000. Each line feed counts as one byte there, although its visible sign takes more room in
  // the entry.
  std::string expected = "root command: echo a \u23CE echo b \u23CE #" + std::string(1000 - 15, 'y') + "\u2026";
  // The last row is taken because earlier commands in this test went through the same route. Only
  // the end of the entry is compared, so whatever stands before it may vary.
  EXPECT_THAT(rows.back().details, ::testing::EndsWith(" " + expected));
  // The process log gives the full length of 1,500 bytes, not the shortened one.
  EXPECT_THAT(panel_->stderrText(), ::testing::HasSubstr("[TERMINAL] admin runs a root command of 1500 bytes"));
}

TEST_F(ServerApiTest, ClientHangingUpEndsItsCommand) {
  const std::filesystem::path pidFile = panel_->dir() / "hangup.pid";
  // The shell writes its process id and then replaces itself with sleep through exec, so the id in
  // the file is that of the sleeping process. Its 120 seconds exceed the two waits below, of about
  // 30 seconds each, so it cannot end by itself while the test is watching.
  const std::string command = "echo $$ > " + pidFile.string() + "; exec sleep 120";
  const std::string body = nlohmann::json{{"command", command}}.dump();
  std::string cookies;
  // The raw connection has no session of its own, so it borrows the cookies of the client that is
  // logged in.
  for (const auto& [name, value] : admin_->cookies()) cookies += name + "=" + value + "; ";
  std::string request =
      "POST /api/admin/terminal/run HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Requested-With: korvel\r\n"
      "Content-Type: application/json\r\nCookie: " +
      cookies + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  pid_t pid = 0;
  {
    testing::RawConnection connection(panel_->port());
    ASSERT_TRUE(connection.send(request));
    for (int i = 0; i < 600 && pid == 0; ++i) {
      std::ifstream in(pidFile);
      // The file may not exist yet, or may still be empty. A failed read puts the id back to 0 and
      // the loop tries again.
      if (!(in >> pid)) {
        pid = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    ASSERT_GT(pid, 0);
    // Signal 0 delivers nothing and only tests whether the process exists. Without this check, a
    // command that had already ended would pass as one ended by the hang-up.
    ASSERT_EQ(::kill(pid, 0), 0);
  }  // the connection closes here
  bool ended = false;
  for (int i = 0; i < 600 && !ended; ++i) {
    // A process that has ended but has not been waited for still counts as existing, so this also
    // requires its parent to have collected it.
    ended = ::kill(pid, 0) != 0;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(ended) << "the command outlived its client";
  // The panel goes on answering.
  EXPECT_EQ(admin_->get("/api/admin/services").status, 200);
}

}  // namespace
}  // namespace korvel
