/*
 * Shortens long lists for display and gives fixed answers at the snapshot, retention and schedule
 * entry points. Nothing here uses its database argument or keeps state, so no order of calls is
 * needed. Account ids pass through unchanged.
 */
#include "handlers/snapshot_engine.h"

namespace korvel::handlers {

// Keeps the first n entries and adds one line counting the rest, so a shortened list has n + 1
// entries: five names with n = 3 give three names and "… and 2 more".
std::vector<std::string> firstN(const std::vector<std::string>& list, std::size_t n) {
  if (list.size() <= n) return list;
  // The early return above ensures that begin() + n stays inside the list.
  std::vector<std::string> out(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
  out.push_back("… and " + std::to_string(list.size() - n) + " more");
  return out;
}

Result<system::Manifest> createAccountSnapshot(database::DB& /*db*/, system::Repo& /*repo*/,
                                               std::string_view /*destinationId*/, std::string_view /*accountId*/) {
  return internal("not yet");
}

Result<system::Manifest> createServerSnapshot(database::DB& /*db*/, system::Repo& /*repo*/,
                                              std::string_view /*destinationId*/) {
  return internal("not yet");
}

void indexSnapshot(database::DB& /*db*/, std::string_view /*destinationId*/, const system::Manifest& /*manifest*/) {}

SnapRunResult runSnapshots(database::DB& /*db*/, const SnapRunTarget& /*target*/) { return {}; }

Result<SnapSchedule> loadSnapSchedule(database::DB& /*db*/, std::string_view /*scheduleId*/) {
  return notFound("not yet");
}

std::vector<std::string> accountNames(database::DB& /*db*/, const std::vector<std::string>& accountIds) {
  return accountIds;
}

RetentionOutcome applyRetention(database::DB& /*db*/, std::string_view /*destinationId*/,
                                const std::vector<std::string>& /*accountIds*/, bool /*includeServer*/,
                                const system::Policy& /*policy*/) {
  return {};
}

void RunDueSnapshotSchedules(database::DB& /*db*/, std::chrono::system_clock::time_point /*tick*/) {}

}  // namespace korvel::handlers
