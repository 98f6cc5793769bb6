// A command-line run works on the service's own database and folders, so it takes over the
// TERVANE_ settings of the service unit from the service manager before the configuration is
// read. Settings given to the command itself win.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvel::cli {

// Reads the Environment property of the korvel unit through systemctl and sets every TERVANE_
// variable that this process has unset or empty. Quietly does nothing when systemctl is
// missing or fails. Runs at start-up, before any other thread exists (it changes the
// environment).
void loadServiceEnv();

// The assignments of an Environment property as systemctl prints it: words separated by
// white space, each possibly quoted ("A=b c", 'A=b', $'A=\n') or with backslash escapes. A quote
// left open drops its word and everything after it.
std::vector<std::string> splitServiceEnvironment(std::string_view text);

// Sets the variable of each NAME=value assignment whose name begins with TERVANE_ and which the
// process has unset or empty; other assignments and words without "=" are skipped.
void importServiceSettings(const std::vector<std::string>& assignments);

}  // namespace korvel::cli
