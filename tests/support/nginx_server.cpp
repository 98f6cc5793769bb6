/*
 * Writes a self-contained nginx configuration into a temporary folder, runs nginx on it as a child
 * process and polls for the state a test waits for. Create() leaves nginx stopped, so site files
 * can go into conf.d before test() or start(). baseArgs() gives the check, the start and the
 * reload command the same configuration, prefix and error log, so they all act on one instance.
 * process_ ties the rest together: start() sets it, workers() finds the master through it and
 * stop() clears it. The free functions below need no NginxServer; they send one request, repeat it
 * until a condition or deadline is met, or run a program.
 */
#include "support/nginx_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "support/text_files.h"
#include "system/process.h"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

}  // namespace

// --- NginxServer ---

Result<std::unique_ptr<NginxServer>> NginxServer::Create() {
  // The constructor is private, which std::make_unique could not call.
  std::unique_ptr<NginxServer> server(new NginxServer());
  server->prefix_ = TempDir("korvel-nginx-");
  const fs::path& s = server->prefix_.path();
  ::chmod(s.c_str(), 0755);
  std::error_code ec;
  for (const char* sub : {"logs", "conf.d", "temp"}) fs::create_directories(s / sub, ec);
  fs::copy_file("/etc/nginx/fastcgi_params", s / "fastcgi_params", ec);
  if (ec) return internal("copy fastcgi_params: " + ec.message());

  std::string conf;
  // nginx takes the user directive into account only when its master runs as root and warns about
  // it otherwise.
  if (::geteuid() == 0) conf += "user www-data;\n";
  // Doubled braces are fmt's way to print a single one; {s} is the prefix at each place. "daemon
  // off" keeps the master in the process that was spawned, so that the pid it writes is the one
  // start() compares with.
  conf += fmt::format(
      "worker_processes 1;\n"
      "pid {s}/nginx.pid;\n"
      "error_log {s}/logs/error.log;\n"
      "daemon off;\n"
      "events {{ worker_connections 64; }}\n"
      "http {{\n"
      "    include /etc/nginx/mime.types;\n"
      "    default_type application/octet-stream;\n"
      "    access_log {s}/logs/access.log;\n"
      "    client_body_temp_path {s}/temp/client_body;\n"
      "    proxy_temp_path {s}/temp/proxy;\n"
      "    fastcgi_temp_path {s}/temp/fastcgi;\n"
      "    uwsgi_temp_path {s}/temp/uwsgi;\n"
      "    scgi_temp_path {s}/temp/scgi;\n"
      "    include {s}/conf.d/*.conf;\n"
      "}}\n",
      fmt::arg("s", s.string()));
  // The unnamed stream is closed at the end of this statement, so the file is complete before the
  // server is handed out.
  std::ofstream(s / "nginx.conf") << conf;
  return server;
}

NginxServer::~NginxServer() { stop(); }

std::string NginxServer::confDir() const { return (prefix_.path() / "conf.d").string(); }

std::string NginxServer::errorLog() const { return readText(prefix_.path() / "logs" / "error.log"); }

// -e also covers messages nginx logs before it has read error_log from the configuration; without
// it they would go to the path built into the binary.
std::vector<std::string> NginxServer::baseArgs() const {
  return {"-c", (prefix_.path() / "nginx.conf").string(),        "-p", prefix_.string() + "/",
          "-e", (prefix_.path() / "logs" / "error.log").string()};
}

system::NginxSettings NginxServer::settings() const {
  system::NginxSettings s;
  s.binary = findProgram("nginx");
  s.args = baseArgs();
  // The reload is a second nginx run that finds the master through the pid file named in the
  // configuration. It therefore needs the same arguments as the running server, followed by "-s
  // reload".
  s.reloadCommand = {s.binary};
  s.reloadCommand.insert(s.reloadCommand.end(), s.args.begin(), s.args.end());
  s.reloadCommand.insert(s.reloadCommand.end(), {"-s", "reload"});
  s.pidFile = (prefix_.path() / "nginx.pid").string();
  return s;
}

Result<void> NginxServer::test() const {
  std::vector<std::string> args = baseArgs();
  args.emplace_back("-t");
  TRY(runTool(findProgram("nginx"), args));
  return {};
}

// Ready means that the pid file names the very child started here. A file left by an earlier run
// holds another number and does not end the wait.
Result<void> NginxServer::start() {
  std::vector<std::string> argv{"nginx"};
  std::vector<std::string> args = baseArgs();
  argv.insert(argv.end(), args.begin(), args.end());
  process_ = TRY(SpawnedProcess::Start(argv, prefix_.path() / "logs" / "stderr.log"));
  const std::string expected = std::to_string(process_->pid());
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    std::string pidText = readText(prefix_.path() / "nginx.pid");
    // nginx ends the number with a line break: "4711\n" has to become "4711" to match as text.
    if (!pidText.empty() && pidText.back() == '\n') pidText.pop_back();
    if (pidText == expected) return {};
    // A broken configuration ends nginx at once, so this reports the reason without sitting out
    // the 20 seconds. Clearing process_ makes pid() answer -1 again.
    if (!process_->running()) {
      std::string out = readText(prefix_.path() / "logs" / "stderr.log");
      process_.reset();
      return internal("nginx ended during start-up: " + out + errorLog());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // process_ stays set after a time-out, so pid() and errorLog() can still be used to look into it
  // until stop().
  return internal("nginx did not write its pid file in time");
}

// Dropping the owner is what ends the child; a second call finds a null pointer and does nothing.
void NginxServer::stop() { process_.reset(); }

// Scans /proc for processes whose parent is the master; empty when the server is not started.
std::vector<pid_t> NginxServer::workers() const {
  std::vector<pid_t> children;
  const pid_t master = pid();
  if (master <= 0) return children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only the folders with a purely numeric name are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": the command may hold blanks and parentheses, so read after
    // the last ")".
    const std::string stat = readText(entry.path() / "stat");
    // For "812 (nginx) S 800 1" the last ")" is at index 10; the rest yields state "S" and parent
    // 800, so 812 counts as a worker if the master is 800.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (fields >> state >> parent && parent == master) children.push_back(std::stoi(name));
  }
  return children;
}

// Take old from workers() before the reload: a list taken later may hold new workers, which stay.
// The check comes before the deadline test, so even a deadline of zero looks once. With no server
// running the worker list is empty and this succeeds at once.
Result<void> NginxServer::awaitWorkersGone(const std::vector<pid_t>& old, std::chrono::milliseconds deadline) const {
  const auto until = Clock::now() + deadline;
  while (true) {
    const std::vector<pid_t> now = workers();
    const bool anyLeft =
        std::any_of(old.begin(), old.end(), [&](pid_t p) { return std::find(now.begin(), now.end(), p) != now.end(); });
    if (!anyLeft) return {};
    if (Clock::now() >= until) return internal("the previous nginx workers did not end in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// --- Client helpers ---

Result<HttpReply> httpGet(int port, std::string_view host, std::string_view path) {
  RawConnection connection(static_cast<std::uint16_t>(port), std::chrono::seconds(5));
  if (!connection.connected()) return internal(fmt::format("connect to port {} failed", port));
  if (!connection.send(fmt::format("GET {} HTTP/1.0\r\nHost: {}\r\nConnection: close\r\n\r\n", path, host))) {
    return internal("send: " + errnoText(errno));
  }
  HttpReply reply = connection.readReply();
  // Status 0 stands for a reply without a usable status and becomes an error, so callers never see
  // it as an answer.
  if (reply.status == 0) return internal(fmt::format("no HTTP answer from port {}", port));
  return reply;
}

namespace {

// Failed requests are retried like unwanted answers, since the port may not be open yet. The
// deadline is looked at only after a request, so at least one is sent and the last may run past
// it. The final answer is returned even if done() refused it: callers still have to check what
// they got.
template <typename Done>
Result<HttpReply> awaitAnswer(int port, std::string_view host, std::string_view path,
                              std::chrono::milliseconds deadline, const Done& done) {
  const auto until = Clock::now() + deadline;
  while (true) {
    Result<HttpReply> answer = httpGet(port, host, path);
    if ((answer && done(*answer)) || Clock::now() >= until) return answer;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

Result<HttpReply> awaitStatus(int port, std::string_view host, std::string_view path, int status,
                              std::chrono::milliseconds deadline) {
  return awaitAnswer(port, host, path, deadline, [status](const HttpReply& a) { return a.status == status; });
}

Result<HttpReply> awaitBody(int port, std::string_view host, std::string_view path, std::string_view body,
                            std::chrono::milliseconds deadline) {
  // Capturing the view is enough, as the predicate is used only while this call runs.
  return awaitAnswer(port, host, path, deadline,
                     [body](const HttpReply& a) { return a.status == 200 && a.body == body; });
}

// The failure text joins the program, the runner's message and the tool's output; runUserTool()
// searches that text.
Result<std::string> runTool(const std::string& program, const std::vector<std::string>& args) {
  system::Command command;
  command.program = program;
  command.args = args;
  command.timeout = std::chrono::minutes(2);
  system::ProcessResult result = system::runProcess(command);
  if (!result.ok()) return internal(fmt::format("{}: {}\n{}", program, result.errorMessage(), result.output));
  return result.output;
}

Result<std::string> runUserTool(const std::string& program, const std::vector<std::string>& args) {
  Result<std::string> r;
  // Up to 50 runs with 100 ms between them, about five seconds of waiting in all. Success or a
  // failure that does not mention "lock" ends the loop at once; otherwise the last refusal is
  // returned.
  for (int attempt = 0; attempt < 50; ++attempt) {
    r = runTool(program, args);
    if (r || r.error().message().find("lock") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return r;
}

}  // namespace korvel::testing
