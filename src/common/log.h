// The process log: start-up lines, warnings and background problems on standard error, each
// prefixed with the local date and time ("2006/01/02 15:04:05 "). One write per line, so lines
// from different threads never interleave.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace korvel::log {

void line(std::string_view text);

template <typename... Args>
void printf(fmt::format_string<Args...> format, Args&&... args) {
  line(fmt::format(format, std::forward<Args>(args)...));
}

// Writes the line and ends the process at once with status 1 (no clean-up runs).
[[noreturn]] void fatal(std::string_view text);

template <typename... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> format, Args&&... args) {
  fatal(fmt::format(format, std::forward<Args>(args)...));
}

// Writes one whole line to standard output (audit lines, development-form notes) before returning.
void stdoutLine(std::string_view text);

// Queues one line of the request log for standard output; a writer thread puts queued lines out
// in batches, ahead of any later stdoutLine. Lines still queued when the process is killed are lost.
void requestLine(std::string_view text);

// "YYYY/MM/DD HH:MM:SS" in local time.
std::string localTimestamp();

}  // namespace korvel::log
