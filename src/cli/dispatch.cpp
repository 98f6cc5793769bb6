#include "cli/dispatch.h"

#include <fmt/format.h>

#include <array>
#include <exception>

#include "cli/cli_account.h"
#include "cli/cli_audit.h"
#include "cli/cli_backup.h"
#include "cli/cli_dr.h"
#include "cli/output.h"
#include "handlers/cpanel_restore.h"
#include "system/ssl.h"

namespace korvel::cli {
namespace {

constexpr std::array<std::string_view, 5> kCommandWords = {"issue-ssl", "restore-cpmove", "dr-restore", "backup",
                                                           "account"};

int issueSSL(database::DB& db, const config::Config& cfg, const std::string& domain) {
  const system::IssueSSLOutcome outcome = system::IssueSSLCommand(db, cfg, domain);
  const bool ok = !outcome.error && outcome.status == "active";
  auditCommand(db, {"CLI issue-ssl", "domain", domain, ok ? "ok" : "error"});
  printLine(fmt::format("{}: ssl={}", domain, outcome.status));
  if (outcome.error) {
    printError(outcome.error->message());
    return 1;
  }
  return ok ? 0 : 1;
}

int restoreCpmove(database::DB& db, const config::Config& cfg, const std::string& archive) {
  auto summary = handlers::RestoreCpmoveCommand(db, cfg, archive);
  auditCommand(db, {"CLI restore-cpmove", "archive", baseName(archive), summary ? "ok" : "error"});
  printLine(summary ? *summary : std::string());
  if (!summary) {
    printError(summary.error().message());
    return 1;
  }
  return 0;
}

int run(database::DB& db, const config::Config& cfg, std::span<const std::string> args) {
  const std::string& word = args[0];
  const auto rest = args.subspan(1);
  if (word == "issue-ssl" && rest.size() == 1) return issueSSL(db, cfg, rest[0]);
  if (word == "backup") return cliBackup(db, rest);
  if (word == "account") return cliAccount(db, cfg, rest);
  if (word == "restore-cpmove" && rest.size() == 1) return restoreCpmove(db, cfg, rest[0]);
  if (word == "dr-restore") return cliDR(cfg, rest);
  // A command word with the wrong number of arguments is still a command-line run: it must
  // never go on to serve with the settings it took over.
  printUsage(word == "issue-ssl" ? "Usage: korvel issue-ssl <domain>\n" : "Usage: korvel restore-cpmove <archive>\n");
  return 2;
}

}  // namespace

bool isCommandLineRun(std::span<const std::string> args) {
  if (args.empty()) return false;
  for (std::string_view word : kCommandWords) {
    if (args[0] == word) return true;
  }
  return false;
}

int runDisasterRecovery(const config::Config& cfg, std::span<const std::string> args) {
  try {
    return cliDR(cfg, args);
  } catch (const std::exception& e) {
    printError(e.what());
    return 1;
  }
}

std::optional<int> dispatch(database::DB& db, const config::Config& cfg, std::span<const std::string> args) {
  if (!isCommandLineRun(args)) return std::nullopt;
  try {
    return run(db, cfg, args);
  } catch (const std::exception& e) {
    printError(e.what());
    return 1;
  }
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace korvel::cli
