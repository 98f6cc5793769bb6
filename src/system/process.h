// The one way the panel starts external programs. A program gets an argument vector (never a
// shell), a clean environment, /dev/null or the given bytes on standard input, none of the
// panel's descriptors, a process group of its own that a time limit kills as a whole, and
// optionally another identity, switched in the child before exec so no panel thread changes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace korvel::system {

// The search path every program gets unless the caller's environment says otherwise.
inline constexpr std::string_view kCleanPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
inline constexpr std::size_t kDefaultOutputCap = std::size_t{1} << 20;

// Who a program runs as. name and home become USER/LOGNAME and HOME of the clean environment.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups; empty drops them all
  std::string name;
  std::string home;
};

struct Command {
  std::string program;            // looked up on the child's PATH unless it holds a "/"
  std::vector<std::string> args;  // argv[1..]; argv[0] is program
  std::string workDir;            // empty: the panel's own working directory
  // NAME=value entries laid over the base environment (an entry replaces one of the same name).
  std::vector<std::string> env;
  // The base is the panel's own environment instead of the clean one (PATH, LANG=C, HOME and,
  // with an identity, USER and LOGNAME).
  bool inheritEnvironment = false;
  std::string stdinData;  // fed to standard input; empty: /dev/null
  std::size_t outputCap = kDefaultOutputCap;
  bool separateStdout = false;           // stdout into ProcessResult::stdoutText, not output
  std::chrono::milliseconds timeout{0};  // 0: no limit
  // After the time limit: SIGTERM to the group, then SIGKILL once this much has passed.
  std::chrono::milliseconds killGrace{2000};
  // After the program itself has exited, how long leftovers of its group may keep the output
  // pipes open before the runner stops reading (a background job must not hang the caller).
  std::chrono::milliseconds exitDrain{2000};
  std::optional<Identity> identity;
  // Asked now and then while the program runs; true ends the run like a failed stream callback
  // (the group is killed and the run fails with "cancelled").
  std::function<bool()> cancelled;
  // When the program has ended, whatever else is left in its process group is killed too, so a
  // background job of the command does not outlive it.
  bool killLeftovers = false;
  // The program runs as the first process of a PID namespace of its own, so when it ends the
  // kernel ends everything it started, also what left its group and session (setsid, daemons).
  // Where the host allows no new namespace (no root) it runs as it would without.
  bool ownPidNamespace = false;
};

struct ProcessResult {
  int exitCode = -1;       // the exit status; -1 when it did not exit normally or never started
  int termSignal = 0;      // the signal that ended it, 0 when it exited
  bool timedOut = false;   // the time limit ended it
  bool truncated = false;  // more than outputCap arrived; the rest was read and dropped
  // Standard output and standard error together, in the order written. With separateStdout,
  // and in streaming runs, standard error only.
  std::string output;
  std::string stdoutText;  // standard output with separateStdout
  // An error when the program could not start, exited non-zero, was killed or timed out, or the
  // caller's stream callback or feeder failed (that error unchanged). The output stays available.
  Result<void> status;

  bool ok() const { return status.has_value(); }
  // The error's sentence, empty on success.
  std::string errorMessage() const { return status ? std::string() : status.error().message(); }
};

// Receives standard output chunk by chunk; an error stops the run (the group is killed).
using StdoutSink = std::function<Result<void>(std::string_view chunk)>;
// Gives the next piece of standard input; an empty string ends it. An error stops the run.
using StdinFeeder = std::function<Result<std::string>()>;

// Runs the command to its end and captures its output.
ProcessResult runProcess(const Command& command);

// Runs the command with its standard output handed to onStdout as it arrives, so output of any
// size passes through bounded memory; standard error is captured into output (capped). With a
// feeder, standard input comes from it instead of stdinData.
ProcessResult runStreaming(const Command& command, const StdoutSink& onStdout, const StdinFeeder& feedStdin = {});

}  // namespace korvel::system
