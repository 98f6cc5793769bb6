// The root command runner.
#include <chrono>

#include <fmt/format.h>

#include "common/escape.h"
#include "common/log.h"
#include "handlers/server_handler.h"
#include "http/json.h"
#include "system/root_command.h"

namespace korvel::handlers {

std::string terminalAuditDetails(std::string_view command) {
  constexpr std::size_t kShown = 1000;
  std::string details = "root command: ";
  const std::string_view shown = command.substr(0, kShown);
  for (const char c : shown) {
    if (c == '\n') {
      details += " \u23CE ";
    } else {
      details += c;
    }
  }
  if (command.size() > kShown) details += "\u2026";
  return details;
}

Result<void> TerminalHandler::RunCommand(http::Context& ctx) {
  std::string command;
  std::string cwd;
  if (auto in = http::bindJson(ctx)) {
    auto text = in->text("command", http::Required);
    auto folder = in->text("cwd");
    if (text && folder) {
      command = std::move(*text);
      cwd = std::move(*folder);
    }
  }
  if (command.empty() || command.size() > kTerminalCommandLimit) return badInput("Command is required");
  ctx.set(http::ctxkey::auditDetails, terminalAuditDetails(command));
  // Written before the command runs, so a command that takes the panel down is still on record.
  log::printf("[TERMINAL] {} runs a root command of {} bytes", ctx.text(http::ctxkey::username), command.size());
  const system::RootCommandResult result =
      system::RunRootCommand(command, cwd, std::chrono::minutes(5), [&ctx] { return ctx.clientGone(); });
  // The output may be megabytes of anything a command prints: written straight into the answer.
  std::string body = R"({"output":)";
  text::appendJsonText(body, result.output);
  body += R"(,"error":)";
  text::appendJsonText(body, result.error);
  body += '}';
  ctx.jsonText(200, std::move(body));
  return {};
}

}  // namespace korvel::handlers
