/*
 * Joins prefix, text and line end into one string before calling writeAll, so a line is handed
 * over whole, and drops the result, so callers never learn of a failed write.
 */
#include "cli/output.h"

#include <unistd.h>

#include <string>

#include "common/fd_io.h"

namespace korvel::cli {
void printLine(std::string_view text) {
  std::string out(text);
  out += '\n';
  (void)writeAll(STDOUT_FILENO, out);  // a closed terminal leaves nobody to tell
}

void printError(std::string_view message) {
  std::string out = "error: ";
  out += message;
  out += '\n';
  (void)writeAll(STDOUT_FILENO, out);
}

void printPrompt(std::string_view text) { (void)writeAll(STDOUT_FILENO, text); }

void printUsage(std::string_view text) { (void)writeAll(STDERR_FILENO, text); }

}  // namespace korvel::cli
