#include "cli/dispatch.h"

#include <array>
#include <cstdio>
#include <string_view>

namespace korvel::cli {
namespace {

constexpr std::array<std::string_view, 5> kCommandWords = {"issue-ssl", "restore-cpmove", "dr-restore", "backup",
                                                          "account"};

int notAvailable(std::string_view word) {
  std::printf("error: %.*s is not available in this build\n", static_cast<int>(word.size()), word.data());
  std::fflush(stdout);
  return 1;
}

}  // namespace

bool isCommandLineRun(std::span<const std::string> args) {
  if (args.empty()) return false;
  for (std::string_view word : kCommandWords) {
    if (args[0] == word) return true;
  }
  return false;
}

void loadServiceEnv() {}

int runDisasterRecovery(const config::Config& /*cfg*/, std::span<const std::string> /*args*/) {
  return notAvailable("dr-restore");
}

std::optional<int> dispatch(database::DB& /*db*/, const config::Config& /*cfg*/, std::span<const std::string> args) {
  if (args.empty()) return std::nullopt;
  const std::string& word = args[0];
  if (word == "issue-ssl" || word == "restore-cpmove") {
    if (args.size() != 2) {
      std::fprintf(stderr, "usage: korvel %s <%s>\n", word.c_str(), word == "issue-ssl" ? "domain" : "archive");
      return 2;
    }
    return notAvailable(word);
  }
  if (word == "backup" || word == "account") return notAvailable(word);
  return std::nullopt;
}

}  // namespace korvel::cli
