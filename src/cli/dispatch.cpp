/*
 * Matches the first argument against a table of command words and turns the outcome of the
 * matching handler into an exit status. Both the test for a command-line run and the dispatch
 * itself go through commandOf, so they agree on what counts as a command. Handlers get the
 * arguments after the word, and a std::exception thrown by one becomes an error line and status 1.
 * runDisasterRecovery is a second way in that needs no database and does no lookup of the word.
 */
#include "cli/dispatch.h"

#include <fmt/format.h>

#include <array>
#include <exception>

#include "backup/cpanel_restore.h"
#include "cli/cli_account.h"
#include "cli/cli_audit.h"
#include "cli/cli_backup.h"
#include "cli/cli_dr.h"
#include "cli/output.h"
#include "common/text.h"
#include "system/ssl.h"

namespace korvel::cli {
namespace {

// Success takes both no error and the status "active". An outcome without an error but in another
// status is audited as "error" and gives 1, with the status line as its only explanation.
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
  auto summary = backup::RestoreCpmoveCommand(db, cfg, archive);
  // Only the base name goes into the audit line, so the directory of the archive is not recorded
  // there.
  auditCommand(db, {"CLI restore-cpmove", "archive", std::string(text::baseName(archive)), summary ? "ok" : "error"});
  printLine(summary ? *summary : std::string());
  if (!summary) {
    printError(summary.error().message());
    return 1;
  }
  return 0;
}

int backup(database::DB& db, const config::Config& cfg, std::span<const std::string> args) {
  return cliBackup(db, cfg, args);
}

// dr-restore runs before the panel database is opened (runDisasterRecovery); dispatch only
// meets it when start-up did not.
int disasterRecovery(database::DB& /*db*/, const config::Config& cfg, std::span<const std::string> args) {
  return cliDR(cfg, args);
}

int issueSSLWord(database::DB& db, const config::Config& cfg, std::span<const std::string> args) {
  // The index needs no check here: the count of 1 in kCommands makes dispatch turn away an empty
  // list first.
  return issueSSL(db, cfg, args[0]);
}

int restoreCpmoveWord(database::DB& db, const config::Config& cfg, std::span<const std::string> args) {
  return restoreCpmove(db, cfg, args[0]);
}

// The command words. A word whose arguments are counted prints its usage and gives 2 for
// another count: a command-line run must never go on to serve with the settings it took over.
struct Command {
  std::string_view word;
  int (*run)(database::DB&, const config::Config&, std::span<const std::string>);
  std::optional<std::size_t> arguments;  // nothing: any number
  std::string_view usage;
};

constexpr std::array<Command, 5> kCommands = {{
    {"issue-ssl", issueSSLWord, 1, "Usage: korvel issue-ssl <domain>\n"},
    {"restore-cpmove", restoreCpmoveWord, 1, "Usage: korvel restore-cpmove <archive>\n"},
    {"dr-restore", disasterRecovery, std::nullopt, ""},
    {"backup", backup, std::nullopt, ""},
    {"account", cliAccount, std::nullopt, ""},
}};

const Command* commandOf(std::span<const std::string> args) {
  if (args.empty()) return nullptr;
  for (const Command& command : kCommands) {
    if (args[0] == command.word) return &command;
  }
  return nullptr;
}

}  // namespace

bool isCommandLineRun(std::span<const std::string> args) { return commandOf(args) != nullptr; }

int runDisasterRecovery(const config::Config& cfg, std::span<const std::string> args) {
  try {
    return cliDR(cfg, args);
  } catch (const std::exception& e) {
    printError(e.what());
    return 1;
  }
}

std::optional<int> dispatch(database::DB& db, const config::Config& cfg, std::span<const std::string> args) {
  const Command* command = commandOf(args);
  if (command == nullptr) return std::nullopt;
  try {
    // A match means args[0] exists, so taking the span from 1 is valid even when the word stands
    // alone.
    const auto rest = args.subspan(1);
    // With two domains after issue-ssl, rest holds 2 against the expected 1, so the handler is not
    // called.
    if (command->arguments && rest.size() != *command->arguments) {
      printUsage(command->usage);
      return 2;
    }
    return command->run(db, cfg, rest);
  } catch (const std::exception& e) {
    printError(e.what());
    return 1;
  }
}

}  // namespace korvel::cli
