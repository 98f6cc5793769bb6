/*
 * Lists, adds and deletes lines of one system user's crontab over HTTP. Each route first resolves
 * the request to a username through getUsernameForUser, then reads the crontab as text and works
 * on trimmed lines. The two writing routes hold that user's crontab lock from the read to the save
 * and rewrite the whole text, so a failed read has to end the request. Nothing is kept in the
 * panel's database, which is used only to look up the username.
 */
#include "handlers/cron.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <vector>

#include "common/text.h"
#include "database/account_store.h"
#include "handlers/routes.h"
#include "http/json.h"
#include "system/crontab.h"
#include "system/safety.h"

namespace korvel::handlers {
namespace {

constexpr std::string_view kNoAccount = "No hosting account associated with user";
constexpr std::size_t kMaxCommandBytes = 2000;
constexpr std::size_t kMaxFieldChars = 40;
constexpr std::string_view kCronBlank = " \t\n\v\f\r";

std::string_view trimCronBlank(std::string_view text) {
  // With "  ab " the first kept index is 2 and the last is 3, so the length is 3 - 2 + 1 = 2. Text
  // that is all blanks returns early, because the subtraction needs a real first index.
  const auto first = text.find_first_not_of(kCronBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kCronBlank) - first + 1);
}

// Splits on runs of blanks, so repeated blanks give no empty fields and blank text gives no fields
// at all. The fields are views into the schedule, which must outlive them.
std::vector<std::string_view> cronFields(std::string_view schedule) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while ((pos = schedule.find_first_not_of(kCronBlank, pos)) != std::string_view::npos) {
    const std::size_t end = schedule.find_first_of(kCronBlank, pos);
    fields.push_back(schedule.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    // After the last field this is npos; the next search from there finds nothing and ends the
    // loop.
    pos = end;
  }
  return fields;
}

// Spelled out as ASCII ranges, so the result does not depend on the locale. '#' and '@' are left
// out, which refuses comment marks and shortcuts such as @daily.
bool cronFieldChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '*' || c == '/' ||
         c == ',' || c == '-';
}

// The crontab's lines, each trimmed.
std::vector<std::string> trimmedLines(std::string_view text) {
  std::vector<std::string> lines;
  for (const std::string_view line : text::split(text, '\n')) lines.emplace_back(trimCronBlank(line));
  return lines;
}

// Expects a trimmed line: a comment indented by blanks would otherwise count as a job.
bool isJob(std::string_view line) { return !line.empty() && line.front() != '#'; }

// A crontab that cannot be read must never count as empty: the write that follows would drop
// every job of the account.
Error readFailure(const Error& cause) {
  return Error(ErrorKind::Internal, "Failed to read crontab: " + cause.message());
}

}  // namespace

bool validCronLine(std::string_view schedule, std::string_view command) {
  for (std::string_view part : {schedule, command}) {
    // A line break would turn one job into two crontab lines. This has to come before cronFields,
    // which treats a line break as an ordinary blank. The explicit length 3 keeps the NUL in the
    // set, since a plain literal would end there.
    if (part.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) return false;
  }
  if (command.size() > kMaxCommandBytes || trimCronBlank(command).empty()) return false;
  const std::vector<std::string_view> fields = cronFields(schedule);
  if (fields.size() != 5) return false;
  for (std::string_view field : fields) {
    if (field.empty() || field.size() > kMaxFieldChars) return false;
    for (char c : field) {
      if (!cronFieldChar(c)) return false;
    }
  }
  return true;
}

std::unique_ptr<CronHandler> NewCronHandler(database::DB& db) { return std::make_unique<CronHandler>(db); }

void registerCronRoutes(RouteGroups& g, Deps& deps) {
  CronHandler& c = *deps.cron;
  for (http::RouteGroup* group : {&g.admin, &g.client}) {
    group->get("/cron", route(c, &CronHandler::List));
    group->post("/cron", route(c, &CronHandler::Create));
    group->del("/cron", route(c, &CronHandler::Delete));
  }
}

Result<std::string> CronHandler::getUsernameForUser(const http::Context& ctx) {
  std::string id(ctx.text(http::ctxkey::accountId));
  // An administrator's own session account is overwritten here, so leaving out accountId ends in a
  // refusal and not in work on some default account. An unreadable body leaves the id empty in the
  // same way.
  if (ctx.text(http::ctxkey::role) == "superadmin") {
    id = ctx.request().query("accountId").value_or("");
    const auto type = ctx.request().header("Content-Type");
    if (id.empty() && type && type->starts_with("application/json")) {
      if (auto in = http::bindJson(ctx)) id = in->text("accountId").value_or("");
    }
  }
  if (id.empty()) return forbidden(std::string(kNoAccount));
  auto found = database::AccountStore(db_).Username(id);
  // A failed lookup, an unknown account and an unusable username all get the same answer. The name
  // is checked because callers pass it on to the system's crontab functions.
  if (!found) return forbidden(std::string(kNoAccount));
  const auto& name = *found;
  if (!name || name->empty() || !system::CheckUsername(*name)) return forbidden(std::string(kNoAccount));
  return *name;
}

Result<void> CronHandler::List(http::Context& ctx) {
  const std::string user = TRY(getUsernameForUser(ctx));
  auto text = system::readCrontab(user);
  if (!text) return std::unexpected(readFailure(text.error()));
  nlohmann::json jobs = nlohmann::json::array();
  for (const std::string& line : trimmedLines(*text)) {
    if (isJob(line)) jobs.push_back(line);
  }
  ctx.json(200, nlohmann::ordered_json{{"username", user}, {"jobs", jobs}});
  return {};
}

Result<void> CronHandler::Create(http::Context& ctx) {
  const std::string user = TRY(getUsernameForUser(ctx));
  auto [schedule, command] = TRY(http::bindTexts<2>(ctx, {{{"schedule", http::Required}, {"command", http::Required}}},
                                                    "Schedule and command are required"));
  if (!validCronLine(schedule, command)) {
    return badInput("Invalid cron job: use a 5-field schedule and a single-line command.");
  }
  std::string line;
  for (std::string_view field : cronFields(schedule)) {
    if (!line.empty()) line += ' ';
    line += field;
  }
  line += ' ';
  line += command;

  // Read, change and write under the user's crontab lock: two edits at once must not lose one.
  const std::lock_guard lock(system::crontabLock(user));
  auto current = system::readCrontabLocked(user);
  if (!current) return std::unexpected(readFailure(current.error()));
  // Trimming the ends lets the new line follow directly after the last one, and a crontab of
  // blanks only is replaced by the new line alone.
  const std::string_view kept = trimCronBlank(*current);
  const std::string text = kept.empty() ? line : std::string(kept) + "\n" + line;
  if (auto saved = system::saveCrontabLocked(user, text); !saved) {
    return internal("Failed to write crontab: " + saved.error().message());
  }
  ctx.json(201, nlohmann::json{{"job", line}});
  return {};
}

Result<void> CronHandler::Delete(http::Context& ctx) {
  const std::string user = TRY(getUsernameForUser(ctx));
  auto [job] = TRY(http::bindTexts<1>(ctx, {{{"job", http::Required}}}, "Cron job line is required"));

  const std::lock_guard lock(system::crontabLock(user));
  auto current = system::readCrontabLocked(user);
  if (!current) return std::unexpected(readFailure(current.error()));
  std::string text;
  bool removed = false;
  for (const std::string& line : trimmedLines(*current)) {
    // Every line equal to the job goes, so duplicates are removed together. Lines are compared
    // trimmed, while the job text is compared exactly as sent.
    if (line == job) {
      removed = true;
      continue;
    }
    // Blank lines are dropped in the rewrite; comments and other jobs stay in their order.
    if (line.empty()) continue;
    if (!text.empty()) text += '\n';
    text += line;
  }
  // Without a match the crontab is left unwritten.
  if (!removed) return notFound("Cron job not found in crontab list");
  if (auto saved = system::saveCrontabLocked(user, text); !saved) {
    return internal("Failed to update crontab: " + saved.error().message());
  }
  ctx.message("Cron job deleted successfully");
  return {};
}

}  // namespace korvel::handlers
