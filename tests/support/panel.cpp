/*
 * Starts the panel executable as a child process with a prepared environment, waits for its port
 * and later collects its exit status. The constructor does all preparation before fork, the child
 * only redirects its streams and executes, and the parent polls. running() is the shared check: it
 * reaps an ended child and keeps the result in exitStatus_, and the start-up loop, waitForExit()
 * and the destructor rely on it.
 */
#include "support/panel.h"
#include "support/text_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace korvel::testing {

// ---- PanelProcess ----

PanelProcess::PanelProcess() : PanelProcess(Options()) {}

PanelProcess::PanelProcess(Options options) : dir_("korvel-api-"), port_(freePort()) {
  std::vector<std::pair<std::string, std::string>> env = {
      {"TERVANE_DEV_MODE", "1"},
      {"TERVANE_HOST", "127.0.0.1"},
      {"TERVANE_PORT", std::to_string(port_)},
      {"TERVANE_DB_PATH", (dir_.path() / "data" / "tervane.db").string()},
  };
  // An entry of the same name is removed before the new one is added, so the caller's value wins
  // and no name appears twice. port_ does not follow a replaced TERVANE_PORT, and the start-up
  // poll uses port_.
  for (auto& [name, value] : options.env) {
    std::erase_if(env, [&name](const auto& entry) { return entry.first == name; });
    env.emplace_back(name, value);
  }
  // The parent's environment, minus any TERVANE_ setting that could leak into the run.
  std::vector<std::string> envStrings;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).starts_with("TERVANE_")) continue;
    envStrings.emplace_back(*entry);
  }
  for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
  std::vector<char*> envp;
  // The pointers refer into envStrings, which must not change from here on. execve needs a null
  // pointer at the end of this array and of argv.
  for (auto& text : envStrings) envp.push_back(text.data());
  envp.push_back(nullptr);

  std::string binary = options.binary.empty() ? std::string(KORVEL_BINARY) : options.binary;
  std::vector<std::string> args = {binary};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // Built before fork because creating strings may allocate, which is not allowed in the child.
  std::string outPath = (dir_.path() / "stdout.log").string();
  std::string errPath = (dir_.path() / "stderr.log").string();
  std::string workDir = dir_.string();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to execve.
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Status 126 means the set-up failed, 127 that execve did. The folder changes before execve,
    // so a relative binary path would be looked up in the temporary folder.
    if (in < 0 || out < 0 || err < 0 || ::chdir(workDir.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (!options.waitForPort) return;

  auto deadline = std::chrono::steady_clock::now() + options.startTimeout;
  for (;;) {
    // The probe connection is closed again at once.
    if (RawConnection(port_).connected()) return;
    if (!running()) {
      throw std::runtime_error("korvel exited with status " + std::to_string(exitStatus_.value_or(-1)) +
                               " before serving; stderr:\n" + stderrText());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("korvel did not answer on port " + std::to_string(port_) + "; stderr:\n" + stderrText());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

PanelProcess::~PanelProcess() {
  // After the kill, the blocking waitpid reaps the child, so it is gone before dir_ is destroyed
  // and its folder removed.
  if (running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

bool PanelProcess::running() {
  // A stored status means the child is already reaped; its pid must not be waited for again.
  if (exitStatus_ || pid_ <= 0) return false;
  int status = 0;
  pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == 0) return true;
  // Exit code 3 gives 3; an end by SIGKILL (9) gives 137.
  exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

std::optional<int> PanelProcess::waitForExit(std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    // A time-out leaves the process running.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return exitStatus_;
}

std::string PanelProcess::stdoutText() const { return readText(dir_.path() / "stdout.log"); }
std::string PanelProcess::stderrText() const { return readText(dir_.path() / "stderr.log"); }

}  // namespace korvel::testing
