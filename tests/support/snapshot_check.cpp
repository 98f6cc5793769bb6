/*
 * Runs the Python reader as a child process over a repository and turns its outcome into a Result:
 * the trimmed output on success, or an error that joins that output with the process error.
 */
#include "support/snapshot_check.h"

#include <fmt/format.h>

#include "common/escape.h"
#include "system/process.h"

namespace korvel::testing {

Result<std::string> checkSnapshotRepository(const std::filesystem::path& repoDir, std::span<const unsigned char> key) {
  std::string hex;
  // Two digits for each byte, so 0x0a becomes "0a" and the text stays twice the key's length.
  for (const unsigned char byte : key) hex += fmt::format("{:02x}", byte);
  system::Command command;
  // Debian's interpreter, whose cryptography module scripts/install-deps provides.
  command.program = "/usr/bin/python3";
  command.args = {std::string(KORVEL_SOURCE_DIR) + "/tests/support/snapshot_repo_check.py", repoDir.string(), hex};
  command.timeout = std::chrono::minutes(5);
  const system::ProcessResult result = system::runProcess(command);
  const std::string output(text::trimAsciiSpace(result.output));
  if (!result.ok()) return fail(ErrorKind::Internal, fmt::format("{} ({})", output, result.errorMessage()));
  return output;
}

}  // namespace korvel::testing
