/*
 * Sets up and runs a private sshd. start() makes the folder, then the keys, the configuration and
 * the process, in that order because each step uses the one before, and finally polls the port
 * until it answers. authorize() must put the client key in place for a user before runAs() can log
 * in as that user. The folder outlives the process, so log() can still be read after stop().
 */
#include "support/sshd_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

#include "support/http_client.h"
#include "support/text_files.h"
#include "system/process.h"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;

// Tells whether something accepts a TCP connection on the loopback port; the connection is closed
// at once, without any SSH exchange.
bool sshdPortAnswers(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Runs ssh-keygen, which writes the private key at path and the public key at path with ".pub"
// added; clientPublicKey() reads the latter.
Result<void> makeSshKey(const fs::path& path) {
  system::Command command;
  command.program = "ssh-keygen";
  command.args = {"-q", "-t", "ed25519", "-N", "", "-C", "korvel-test", "-f", path.string()};
  command.timeout = std::chrono::seconds(30);
  const system::ProcessResult made = system::runProcess(command);
  if (!made.ok()) return internal(fmt::format("ssh-keygen {}: {} {}", path.string(), made.errorMessage(), made.output));
  return {};
}

}  // namespace

Result<std::unique_ptr<SshdServer>> SshdServer::Start() { return Start(Options{}); }

Result<std::unique_ptr<SshdServer>> SshdServer::Start(Options options) {
  std::unique_ptr<SshdServer> server(new SshdServer());
  // On failure the early return destroys server, which stops an sshd that was already started and
  // removes the folder.
  TRY_VOID(server->start(options));
  return server;
}

Result<void> SshdServer::start(const Options& options) {
  // mkdtemp makes the folder with mode 0700, so it is opened up next: sshd must reach the
  // authorized keys as the user logging in.
  dir_ = TempDir("korvel-sshd-");
  ::chmod(dir_.path().c_str(), 0755);
  std::error_code ec;
  fs::create_directories(dir_.path() / "authorized_keys", ec);
  ::chmod((dir_.path() / "authorized_keys").c_str(), 0755);
  // sshd's privilege separation folder; a host without a running sshd may lack it.
  fs::create_directories("/run/sshd", ec);
  TRY_VOID(makeSshKey(dir_.path() / "host_key"));
  TRY_VOID(makeSshKey(clientKey()));

  port_ = freePort();
  // sshd itself replaces %u with the login name, which is why authorize() names its files after
  // users. The extra lines come last: sshd keeps the first value it reads for most keywords, so
  // they can add a setting but not change one above, except under a Match block, which runs to the
  // end of the file.
  const std::string config = fmt::format(
      "Port {port}\n"
      "ListenAddress 127.0.0.1\n"
      "HostKey {d}/host_key\n"
      "PidFile {d}/sshd.pid\n"
      "AuthorizedKeysFile {d}/authorized_keys/%u\n"
      // The keys lie below /tmp, which any user may write to.
      "StrictModes no\n"
      "UsePAM {pam}\n"
      "PubkeyAuthentication yes\n"
      "PasswordAuthentication {password}\n"
      "KbdInteractiveAuthentication no\n"
      "PermitRootLogin no\n"
      "Subsystem sftp internal-sftp {sftpFlags}\n"
      "{extra}\n",
      fmt::arg("port", port_), fmt::arg("d", dir_.string()), fmt::arg("pam", options.usePam ? "yes" : "no"),
      fmt::arg("password", options.passwordAuth ? "yes" : "no"), fmt::arg("sftpFlags", options.sftpFlags),
      fmt::arg("extra", options.extraConfig));
  writeText(dir_.path() / "sshd_config", config);

  // sshd insists on being started by an absolute path, which Start() supplies through
  // findProgram(). With -D it stays in the foreground, so the child's pid remains the server's own
  // and stop() reaches it; -e sends its log to stderr and so into sshd.log.
  process_ = TRY(SpawnedProcess::Start({"sshd", "-D", "-e", "-f", (dir_.path() / "sshd_config").string()},
                                       dir_.path() / "sshd.log"));
  const auto deadline = std::chrono::steady_clock::now() + options.startTimeout;
  while (!sshdPortAnswers(port_)) {
    // Checked in every round, so that an sshd that rejects its configuration is reported at once
    // with its log, not after the whole start timeout.
    if (!process_->running()) {
      process_.reset();
      return internal("sshd ended during start-up: " + log());
    }
    // The process is still running here; it is stopped when the static Start() drops the server.
    if (std::chrono::steady_clock::now() >= deadline) return internal("sshd did not answer in time: " + log());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

SshdServer::~SshdServer() { stop(); }

void SshdServer::stop() {
  // process_ is null before a start and after an earlier stop, so a second call does nothing.
  if (process_) process_->stop(std::chrono::seconds(5));
  process_.reset();
}

std::string SshdServer::log() const { return readText(dir_.path() / "sshd.log"); }

std::string SshdServer::clientPublicKey() const { return readText(dir_.path() / "client_key.pub"); }

Result<void> SshdServer::authorize(std::string_view user) const {
  const fs::path file = dir_.path() / "authorized_keys" / std::string(user);
  writeText(file, clientPublicKey());
  // Sets the mode outright because the one writeText() leaves depends on the umask, and the user
  // must be able to read the file.
  if (::chmod(file.c_str(), 0644) != 0) return internal(fmt::format("chmod {}: {}", file.string(), errnoText(errno)));
  return {};
}

Result<std::string> SshdServer::runAs(std::string_view user, std::string_view command) const {
  // BatchMode makes ssh fail instead of prompting, so a refused key ends the call rather than
  // hanging it. The host key is new for each server, hence no checking against known hosts.
  system::Command ssh;
  ssh.program = "ssh";
  ssh.args = {"-F",
              "/dev/null",
              "-i",
              clientKey().string(),
              "-o",
              "IdentitiesOnly=yes",
              "-o",
              "IdentityAgent=none",
              "-o",
              "BatchMode=yes",
              "-o",
              "StrictHostKeyChecking=no",
              "-o",
              "UserKnownHostsFile=/dev/null",
              "-o",
              "GlobalKnownHostsFile=/dev/null",
              "-o",
              "LogLevel=ERROR",
              "-o",
              "ConnectTimeout=10",
              "-p",
              std::to_string(port_),
              fmt::format("{}@127.0.0.1", user),
              std::string(command)};
  // Bounds the whole run, the remote command included; ConnectTimeout covers only the connection
  // set-up.
  ssh.timeout = std::chrono::seconds(30);
  system::ProcessResult result = system::runProcess(ssh);
  if (!result.ok()) return internal(fmt::format("ssh as {}: {}: {}", user, result.errorMessage(), result.output));
  return result.output;
}

}  // namespace korvel::testing
