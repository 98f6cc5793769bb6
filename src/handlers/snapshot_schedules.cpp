// Snapshot schedules: the list, saving (creation and change in one route), deletion and a run on
// demand. The runs themselves and their retention belong to the snapshot engine.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "database/account_store.h"
#include "database/snapshot_schedule_store.h"
#include "database/uuid.h"
#include "handlers/snapshots.h"
#include "http/json.h"
#include "snapshot/engine.h"
#include "snapshot/manifest.h"
#include "system/cronexpr.h"

namespace korvel::handlers {
namespace {

constexpr std::int64_t kScheduleKeepMax = 3650;
// Counted in bytes, since it is compared with std::string::size().
constexpr std::size_t kScheduleNameMax = 100;

// A schedule as a request carries it; lastRun and lastStatus are echoed, never stored.
struct ScheduleBodyInput {
  database::SnapshotScheduleEntry row;
  std::vector<std::string> accountIds;
  // JSON null stands for a schedule without a last run.
  nlohmann::json lastRun = nullptr;
  std::string lastStatus;
};

// Stops at the first field that fails to bind and returns that error. Only the shape of the body
// is settled here; the cron text, destination, accounts and keep counts are checked or clamped in
// SaveSchedule.
Result<ScheduleBodyInput> bindScheduleBody(const http::Context& ctx) {
  const http::JsonInput in = TRY(http::bindJson(ctx));
  ScheduleBodyInput s;
  s.row.ID = TRY(in.text("id"));
  s.row.Name = TRY(in.text("name", http::Required));
  s.row.DestinationID = TRY(in.text("destinationId", http::Required));
  s.accountIds = TRY(in.textList("accountIds"));
  s.row.Schedule = TRY(in.text("schedule", http::Required));
  s.row.IncludeServer = TRY(in.boolean("includeServer"));
  s.row.KeepLast = TRY(in.integer("keepLast"));
  s.row.KeepDaily = TRY(in.integer("keepDaily"));
  s.row.KeepWeekly = TRY(in.integer("keepWeekly"));
  s.row.KeepMonthly = TRY(in.integer("keepMonthly"));
  s.row.Enabled = TRY(in.boolean("enabled"));
  // Without the key, lastRun stays null, so the echoed answer carries null too.
  if (in.has("lastRun")) s.lastRun = TRY(in.text("lastRun"));
  s.lastStatus = TRY(in.text("lastStatus"));
  return s;
}

// An empty name fails as well as a blank one, because find_first_not_of then returns npos. Longer
// scripts reach the limit sooner: 34 characters of three UTF-8 bytes make 102 and are refused.
bool scheduleNameUsable(const std::string& name) {
  return name.size() <= kScheduleNameMax && name.find_first_not_of(" \t\n\v\f\r") != std::string::npos;
}

// Reverses joinScheduleAccounts. An empty result means all accounts, which is how both "" and
// "all" come out; "a1,b2" gives "a1" and "b2". Empty parts are kept, so "a1," gives "a1" and "".
std::vector<std::string> splitScheduleAccounts(const std::string& accounts) {
  std::vector<std::string> ids;
  if (accounts.empty() || accounts == "all") return ids;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = accounts.find(',', start);
    // After the last comma the length must be npos, which takes the rest of the text.
    ids.push_back(accounts.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return ids;
}

// Stores an empty selection as the word "all". Ids are joined without escaping, so the round trip
// through splitScheduleAccounts relies on ids that contain no comma.
std::string joinScheduleAccounts(const std::vector<std::string>& ids) {
  return ids.empty() ? "all" : text::join(ids, ",");
}

// Shared by the list and the save route so that both answer the same shape; ordered_json keeps the
// keys in the order they are set here. An empty accountIds array means all accounts.
nlohmann::ordered_json scheduleBodyJson(const database::SnapshotScheduleEntry& s,
                                        const std::vector<std::string>& accountIds, const nlohmann::json& lastRun,
                                        const std::string& lastStatus) {
  nlohmann::ordered_json out;
  out["id"] = s.ID;
  out["name"] = s.Name;
  out["destinationId"] = s.DestinationID;
  out["accountIds"] = accountIds;
  out["schedule"] = s.Schedule;
  out["includeServer"] = s.IncludeServer;
  out["keepLast"] = s.KeepLast;
  out["keepDaily"] = s.KeepDaily;
  out["keepWeekly"] = s.KeepWeekly;
  out["keepMonthly"] = s.KeepMonthly;
  out["enabled"] = s.Enabled;
  out["lastRun"] = lastRun;
  out["lastStatus"] = lastStatus;
  return out;
}

// Brings a count into range instead of refusing it: -1 becomes 0 and 5000 becomes 3650.
std::int64_t clampScheduleKeep(std::int64_t count) { return std::clamp<std::int64_t>(count, 0, kScheduleKeepMax); }

}  // namespace

Result<void> SnapshotHandler::Schedules(http::Context& ctx) {
  // Created as an array so that no schedules answer [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  const std::vector<database::SnapshotScheduleEntry> rows = TRY(database::SnapshotScheduleStore(db_).List());
  for (const database::SnapshotScheduleEntry& s : rows) {
    nlohmann::json lastRun = nullptr;
    if (s.LastRun)
      lastRun = snapshot::snapshotRfc3339(std::chrono::time_point_cast<snapshot::SnapshotClock::duration>(*s.LastRun));
    out.push_back(scheduleBodyJson(s, splitScheduleAccounts(s.Accounts), lastRun, s.LastStatus));
  }
  ctx.json(200, out);
  return {};
}

// Creates or changes a schedule, depending on whether an id is known once the body and route are
// combined. All checks come before the first write, and the answer shows the clamped counts, which
// may differ from those sent.
Result<void> SnapshotHandler::SaveSchedule(http::Context& ctx) {
  ScheduleBodyInput s = TRY(bindScheduleBody(ctx));
  // An id in the path wins over one in the body. The POST route has no such parameter, so there a
  // body id selects an update.
  if (const std::string_view routeId = ctx.param("id"); !routeId.empty()) s.row.ID = std::string(routeId);
  if (!system::ValidCronExpr(s.row.Schedule)) return badInput("Invalid schedule: use 5 cron fields");
  if (!scheduleNameUsable(s.row.Name)) return badInput("Name is required");
  if (auto dest = snapshot::loadSnapDest(db_, s.row.DestinationID); !dest) return badInput(dest.error().message());
  database::AccountStore accounts(db_);
  // One unknown account refuses the whole request. A failed lookup gets the same answer as an
  // account that is not found.
  for (const std::string& id : s.accountIds) {
    auto status = accounts.Status(id);
    if (!status || !*status) return badInput("Account not found: " + id);
  }
  s.row.KeepLast = clampScheduleKeep(s.row.KeepLast);
  s.row.KeepDaily = clampScheduleKeep(s.row.KeepDaily);
  s.row.KeepWeekly = clampScheduleKeep(s.row.KeepWeekly);
  s.row.KeepMonthly = clampScheduleKeep(s.row.KeepMonthly);
  // Done only after each id has been checked, since the row holds the joined text and not the
  // list.
  s.row.Accounts = joinScheduleAccounts(s.accountIds);

  database::SnapshotScheduleStore store(db_);
  Result<void> saved;
  if (!s.row.ID.empty()) {
    saved = store.Update(s.row);
  } else {
    // The new id is set on the row before the insert, so the answer below can return it.
    s.row.ID = database::newUUID();
    saved = store.Insert(s.row);
  }
  if (!saved) return internal("Failed to save schedule");
  ctx.json(200, scheduleBodyJson(s.row, s.accountIds, s.lastRun, s.lastStatus));
  return {};
}

Result<void> SnapshotHandler::DeleteSchedule(http::Context& ctx) {
  (void)database::SnapshotScheduleStore(db_).Delete(ctx.param("id"));
  ctx.message("Schedule deleted");
  return {};
}

// Copies the stored schedule into a run target and starts it at once, without consulting the cron
// expression. Unlike SnapshotHandler::Run, it also passes on the schedule's id and retention
// policy.
Result<void> SnapshotHandler::RunSchedule(http::Context& ctx) {
  // Any failure to load the schedule is answered as not found.
  auto schedule = snapshot::loadSnapSchedule(db_, ctx.param("id"));
  if (!schedule) return notFound("Schedule not found");
  snapshot::SnapRunTarget target;
  target.ScheduleID = schedule->ID;
  target.DestinationID = schedule->DestinationID;
  target.AccountIDs = splitScheduleAccounts(schedule->Accounts);
  // An empty list alone would select no account, so the "all" meaning has to be passed on
  // explicitly.
  target.All = target.AccountIDs.empty();
  target.IncludeServer = schedule->IncludeServer;
  target.Policy = schedule->Policy;
  target.Trigger = "manual";
  // Chosen before the start so that the answer can name the run.
  target.RunID = database::newUUID();
  snapshot::StartSnapshotRun(db_, target);
  ctx.json(200, nlohmann::ordered_json{{"message", "Backup started"}, {"runId", target.RunID}});
  return {};
}

}  // namespace korvel::handlers
