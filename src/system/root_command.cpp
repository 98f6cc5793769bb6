#include "system/root_command.h"

#include <unistd.h>

#include <fmt/format.h>

#include "system/host_form.h"
#include "system/process.h"

namespace korvel::system {

RootCommandResult RunRootCommand(std::string_view command, std::string_view cwd, std::chrono::milliseconds limit,
                                 std::function<bool()> cancelled) {
  Command run;
  // The development form runs here too, so both use the POSIX shell; a real host gets bash
  // when it has one, as an administrator's console would.
  run.program = !devMode() && ::access("/bin/bash", X_OK) == 0 ? "/bin/bash" : "/bin/sh";
  run.args = {"-c", std::string(command)};
  run.workDir = std::string(cwd);
  if (!devMode()) run.env = {"HOME=/root", "USER=root", "LOGNAME=root"};
  run.outputCap = kRootCommandOutputCap;
  run.timeout = limit;
  run.killGrace = std::chrono::seconds(2);
  run.killLeftovers = true;
  run.cancelled = std::move(cancelled);
  ProcessResult result = runProcess(run);
  RootCommandResult out{std::move(result.output), result.errorMessage()};
  if (result.truncated) {
    out.output += fmt::format("\n[output cut after {} MB]\n", kRootCommandOutputCap >> 20);
  }
  if (result.timedOut) {
    out.error = fmt::format("command killed after {} seconds", limit.count() / 1000);
  }
  return out;
}

}  // namespace korvel::system
