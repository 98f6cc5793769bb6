#include "snapshot/retention.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <unordered_set>

#include "common/log.h"
#include "snapshot/repo.h"

namespace korvel::snapshot {
namespace {

struct RetentionItem {
  std::string id;
  SnapshotClock::time_point time;
  std::chrono::year_month_day date;
};

std::string retentionDailyKey(const RetentionItem& item) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(item.date.year()), static_cast<unsigned>(item.date.month()),
                     static_cast<unsigned>(item.date.day()));
}

// ISO 8601: weeks begin on Monday, and a week belongs to the year that holds its Thursday.
std::string retentionWeeklyKey(const RetentionItem& item) {
  const std::chrono::sys_days day(item.date);
  const unsigned isoWeekday = std::chrono::weekday(day).iso_encoding();
  const std::chrono::sys_days thursday = day + std::chrono::days(4 - static_cast<int>(isoWeekday));
  const std::chrono::year isoYear = std::chrono::year_month_day(thursday).year();
  const std::chrono::sys_days firstOfYear(isoYear / std::chrono::January / 1);
  const auto week = (thursday - firstOfYear).count() / 7 + 1;
  return fmt::format("{}-W{:02}", static_cast<int>(isoYear), week);
}

std::string retentionMonthlyKey(const RetentionItem& item) {
  return fmt::format("{:04}-{:02}", static_cast<int>(item.date.year()), static_cast<unsigned>(item.date.month()));
}

// Removes the files that uploads killed before they finished left under their temporary names.
// Only those untouched for the whole grace period go: an upload still running (in this or another
// process) keeps writing to its file, and no run of this server holds the destination while the
// collection does. A file whose time the store cannot tell is left alone.
void gcSweepUnfinished(Store& store, const std::vector<std::string>& folders, SnapshotClock::time_point cutoff) {
  for (const std::string& folder : folders) {
    const Result<std::vector<StoreEntry>> listed = store.ListUnfinished(folder);
    if (!listed) {
      log::printf("snapshot cleanup: {}", listed.error().message());
      continue;
    }
    for (const StoreEntry& entry : *listed) {
      if (entry.Dir || entry.ModTime == SnapshotClock::time_point{} || entry.ModTime >= cutoff) continue;
      if (const Result<void> removed = store.Remove(folder + "/" + entry.Name); !removed) {
        log::printf("snapshot cleanup: {}", removed.error().message());
      }
    }
  }
}

}  // namespace

std::tm RetentionZone::civil(std::chrono::system_clock::time_point time) const {
  std::tm out{};
  const std::time_t whole = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  if (local_) {
    localtime_r(&whole, &out);
  } else {
    const std::time_t shifted = whole + offset_.count();
    gmtime_r(&shifted, &out);
  }
  return out;
}

std::vector<std::string> Forget(const std::vector<std::string>& ids, const Policy& policy, const RetentionZone& zone) {
  if (policy.Empty()) return {};
  std::vector<RetentionItem> items;
  for (const std::string& id : ids) {
    const auto time = SnapshotTime(id);
    if (!time) continue;  // never returned, so always kept
    const std::tm civil = zone.civil(*time);
    items.push_back({id, *time,
                     std::chrono::year_month_day(std::chrono::year(civil.tm_year + 1900),
                                                 std::chrono::month(static_cast<unsigned>(civil.tm_mon + 1)),
                                                 std::chrono::day(static_cast<unsigned>(civil.tm_mday)))});
  }
  std::sort(items.begin(), items.end(), [](const RetentionItem& a, const RetentionItem& b) {
    return a.time != b.time ? a.time > b.time : a.id > b.id;
  });
  std::vector<bool> kept(items.size(), false);
  for (std::size_t i = 0; i < items.size() && static_cast<std::int64_t>(i) < policy.KeepLast; ++i) kept[i] = true;
  const auto bucketRule = [&](std::int64_t count, const std::function<std::string(const RetentionItem&)>& key) {
    std::set<std::string> seen;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (static_cast<std::int64_t>(seen.size()) >= count) return;
      if (seen.insert(key(items[i])).second) kept[i] = true;
    }
  };
  bucketRule(policy.KeepDaily, retentionDailyKey);
  bucketRule(policy.KeepWeekly, retentionWeeklyKey);
  bucketRule(policy.KeepMonthly, retentionMonthlyKey);
  std::vector<std::string> forgotten;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!kept[i]) forgotten.push_back(items[i].id);
  }
  return forgotten;
}

Result<void> Repo::GC(std::chrono::seconds grace, GCResult& result) {
  result = GCResult{};
  // Mark: every manifest is read before anything is deleted, so one that cannot be read keeps
  // every blob it might reference.
  std::unordered_set<std::string> referenced;
  const auto mark = [&](std::string_view kind, std::string_view username) -> Result<void> {
    for (const std::string& id : TRY(ListSnapshots(kind, username))) {
      const Result<Manifest> manifest = LoadManifest(kind, username, id);
      if (!manifest) return fail(manifest.error().kind(), "GC stopped, " + manifest.error().message());
      for (const Node& node : manifest->Nodes) {
        if (!node.Blob.empty()) referenced.insert(node.Blob);
      }
      for (const DBDump& dump : manifest->Databases) {
        if (!dump.Blob.empty()) referenced.insert(dump.Blob);
      }
      ++result.Snapshots;
    }
    return {};
  };
  TRY_VOID(mark("server", ""));
  const std::vector<std::string> accounts = TRY(ListAccounts());
  for (const std::string& account : accounts) TRY_VOID(mark("account", account));

  const SnapshotClock::time_point cutoff = SnapshotClock::now() - grace;

  // Sweep. A blob written within the grace period stays whether or not a manifest names it yet: a
  // capture in another process writes its blobs before its manifest.
  std::unordered_set<std::string> present;
  std::vector<std::string> unfinishedIn = {p({}), p({"snapshots", "server"})};
  for (const StoreEntry& folder : TRY(st_->List(p({"blobs"})))) {
    if (!folder.Dir) continue;
    unfinishedIn.push_back(p({"blobs", folder.Name}));
    for (const StoreEntry& entry : TRY(st_->List(p({"blobs", folder.Name})))) {
      // Only a blob where reading looks for it counts as present (a copy in another folder would
      // hide a missing one); anything else there is neither counted nor removed.
      if (entry.Dir || !validBlobID(entry.Name) || !entry.Name.starts_with(folder.Name) || folder.Name.size() != 2) {
        continue;
      }
      present.insert(entry.Name);
      if (referenced.contains(entry.Name) || entry.ModTime > cutoff) {
        ++result.BlobsKept;
        continue;
      }
      if (st_->Remove(p({"blobs", folder.Name, entry.Name}))) {
        ++result.BlobsRemoved;
        result.BytesFreed += entry.Size;
      }
    }
  }
  for (const std::string& id : referenced) {
    if (!present.contains(id)) ++result.Missing;
  }

  for (const std::string& account : accounts) unfinishedIn.push_back(p({"snapshots", "accounts", account}));
  gcSweepUnfinished(*st_, unfinishedIn, cutoff);

  if (const Result<std::vector<StoreEntry>> scratch = st_->List(p({"tmp"}))) {
    for (const StoreEntry& entry : *scratch) {
      if (entry.ModTime >= cutoff) continue;
      const std::string path = p({"tmp", entry.Name});
      if (const Result<void> removed = entry.Dir ? st_->RemoveAll(path) : st_->Remove(path); !removed) {
        log::printf("snapshot cleanup: {}", removed.error().message());
      }
    }
  } else {
    log::printf("snapshot cleanup: {}", scratch.error().message());
  }

  const std::lock_guard lock(mu_);
  known_.reset();
  return {};
}

}  // namespace korvel::snapshot
