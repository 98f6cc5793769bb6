// The root command runner: one shell command typed by an administrator, run as the panel process
// with its standard output and standard error captured together.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace korvel::system {

inline constexpr std::size_t kRootCommandOutputCap = std::size_t{8} << 20;

struct RootCommandResult {
  std::string output;  // what the command wrote, up to the cap (a note says when more came)
  std::string error;   // why it failed (exit status, time limit, missing folder, hang-up); "" on success
};

// Runs `command` with the host's shell (-c) in `cwd` (the panel's working directory when empty;
// a relative one is taken from there), standard input from /dev/null. At the time limit, when
// `cancelled` answers true, and when the shell itself has ended, everything left in the
// command's process group is killed.
RootCommandResult RunRootCommand(std::string_view command, std::string_view cwd, std::chrono::milliseconds limit,
                                 std::function<bool()> cancelled = {});

}  // namespace korvel::system
