/*
 * Runs a private mariadbd out of a temporary folder that holds its data, socket, scratch files and
 * logs. Start fills the data folder, launches the server and polls until it answers a query; a
 * failure on the way returns an error, and the half-started object's destructor stops what runs.
 * Queries go through the mysql client as child processes, either as root or with a user's password
 * in a short-lived option file.
 */
#include "support/mariadb_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "support/text_files.h"
#include "system/process.h"

namespace korvel::testing {
namespace {

using Clock = std::chrono::steady_clock;

bool socketAnswers(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; the zeroed struct supplies the terminator.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// Quotes a value for an option file: a"b becomes "a\"b", and a backslash is doubled. A newline
// turns into the two characters \n, since a real one would end the option's line.
std::string optionValue(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

Result<std::unique_ptr<MariaDBServer>> MariaDBServer::Start() { return Start(Options{}); }

Result<std::unique_ptr<MariaDBServer>> MariaDBServer::Start(Options options) {
  std::unique_ptr<MariaDBServer> server(new MariaDBServer());
  server->options_ = options;
  // Under /tmp itself, whatever TMPDIR says: the socket's path must fit in sun_path.
  server->dir_ = TempDir("korvel-mariadb-", "/tmp");
  std::filesystem::create_directories(server->dir_.path() / "run");
  // A private scratch folder: parallel servers sharing /tmp clash over their temporary tables.
  std::filesystem::create_directories(server->dir_.path() / "tmp");
  TRY_VOID(server->install());
  TRY_VOID(server->launch());
  if (auto ready = server->awaitReady(); !ready) {
    // Read before the return, because err.log lies in the temporary folder that goes with the
    // server object.
    const std::string log = server->errorLog();
    server->stop();
    return internal(fmt::format("{}\nerror log:\n{}", ready.error().message(), log));
  }
  return server;
}

MariaDBServer::~MariaDBServer() { stop(); }

std::string MariaDBServer::socketPath() const { return (dir_.path() / "run" / "mysqld.sock").string(); }

std::vector<std::string> MariaDBServer::clientArgs() const { return {"--socket=" + socketPath()}; }

std::string MariaDBServer::errorLog() const { return readText(dir_.path() / "err.log"); }

Result<void> MariaDBServer::install() {
  const std::filesystem::path data = dir_.path() / "data";
  system::Command command;
  // Under CTest the integration tier makes one data folder per run (support/mariadb-template)
  // and each server starts from a copy; alone, a test makes its own.
  const char* templateDir = std::getenv("KORVEL_MARIADB_TEMPLATE");
  // Looks for data/mysql, the folder of the system tables, so a template without it falls back to
  // a fresh install.
  if (templateDir != nullptr && std::filesystem::is_directory(std::filesystem::path(templateDir) / "data" / "mysql")) {
    command.program = "cp";
    // The target must not exist yet: cp then makes the copy under that name, where an existing
    // folder would receive it as data/data. Start therefore creates only "run" and "tmp"
    // beforehand.
    command.args = {"-a", "--", (std::filesystem::path(templateDir) / "data").string(), data.string()};
  } else {
    command.program = std::string(KORVEL_SOURCE_DIR) + "/tests/support/mariadb-install";
    command.args = {data.string(), (dir_.path() / "tmp").string()};
  }
  command.timeout = std::chrono::minutes(3);
  const system::ProcessResult result = system::runProcess(command);
  if (!result.ok()) {
    return internal(fmt::format("{}: {}\n{}", command.program, result.errorMessage(), result.output));
  }
  return {};
}

Result<void> MariaDBServer::launch() {
  const std::string program = findProgram("mariadbd");
  // --no-defaults has to be the first option, and it keeps the host's own configuration out. With
  // --skip-networking the socket is the only way in, so parallel servers do not compete for a TCP
  // port.
  std::vector<std::string> args = {program,
                                   "--no-defaults",
                                   "--datadir=" + (dir_.path() / "data").string(),
                                   "--socket=" + socketPath(),
                                   "--pid-file=" + (dir_.path() / "run" / "mysqld.pid").string(),
                                   "--user=root",
                                   "--skip-networking",
                                   "--log-error=" + (dir_.path() / "err.log").string(),
                                   "--innodb-buffer-pool-size=64M",
                                   "--tmpdir=" + (dir_.path() / "tmp").string()};
  auto process = SpawnedProcess::Start(args, dir_.path() / "mariadbd.out");
  if (!process) return std::unexpected(process.error());
  process_ = std::move(*process);
  return {};
}

Result<void> MariaDBServer::awaitReady() {
  const auto deadline = Clock::now() + options_.startTimeout;
  const std::string socket = socketPath();
  while (Clock::now() < deadline) {
    // The bare connect is a cheap test that spares starting a client while nothing listens; the
    // query then proves that the server really serves root.
    if (socketAnswers(socket) && rootSQL("SELECT 1;")) return {};
    // A server that died ends the wait at once, rather than after the whole start time-out.
    if (!process_->running()) return internal("mariadbd ended during start-up");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return internal("mariadbd did not answer on its socket in time");
}

void MariaDBServer::stop() {
  // process_ is empty when install or launch failed, and the destructor still calls this.
  if (process_) process_->stop(options_.stopTimeout);
}

Result<std::string> MariaDBServer::runClient(std::vector<std::string> args, std::string_view sql) const {
  system::Command command;
  command.program = "mysql";
  // The caller's arguments stay in front because the client accepts --no-defaults and
  // --defaults-file only as its first option.
  command.args = std::move(args);
  command.args.emplace_back("--batch");
  command.args.emplace_back("--skip-column-names");
  command.stdinData = std::string(sql) + "\n";
  // Keeps the client's warnings out of the rows that are returned.
  command.separateStdout = true;
  command.timeout = std::chrono::minutes(1);
  system::ProcessResult result = system::runProcess(command);
  if (!result.ok()) return internal(fmt::format("{}: {}", result.errorMessage(), result.output));
  // A member of a local is not moved by a plain return, so the move is spelled out to avoid
  // copying the output.
  return std::move(result.stdoutText);
}

Result<std::string> MariaDBServer::rootSQL(std::string_view sql) const {
  return runClient({"--no-defaults", "--socket=" + socketPath(), "--user=root"}, sql);
}

// The password travels in a file only its owner can read, not in the arguments, where a process
// listing would show it. The counter gives each call its own name, login-1.cnf and then
// login-2.cnf, as O_EXCL refuses an existing file.
Result<std::string> MariaDBServer::loginSQL(std::string_view user, std::string_view password,
                                            std::string_view sql) const {
  const std::filesystem::path file = dir_.path() / fmt::format("login-{}.cnf", ++optionFiles_);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return internal("create option file: " + errnoText(errno));
  const std::string text = fmt::format("[client]\nuser={}\npassword={}\n", user, optionValue(password));
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written) return internal("write option file failed");
  // The client has finished by the time this returns, so the option file can go whether or not the
  // query succeeded.
  auto result = runClient({"--defaults-file=" + file.string(), "--socket=" + socketPath()}, sql);
  ::unlink(file.c_str());
  return result;
}

}  // namespace korvel::testing
