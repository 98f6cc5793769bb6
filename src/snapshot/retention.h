// Which snapshots of one place a retention policy lets go (Forget), and what garbage collection
// reports (GCResult; the collection itself is Repo::GC in snapshot/repo.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace korvel::snapshot {

struct Policy {
  std::int64_t KeepLast = 0;
  std::int64_t KeepDaily = 0;
  std::int64_t KeepWeekly = 0;
  std::int64_t KeepMonthly = 0;

  // True when all four counts are below 1: such a policy deletes nothing.
  bool Empty() const { return KeepLast < 1 && KeepDaily < 1 && KeepWeekly < 1 && KeepMonthly < 1; }
};

// The zone in which days, weeks and months are counted.
class RetentionZone {
 public:
  // The server's own local zone (the host's configured zone, as the C library reads it).
  static RetentionZone Local() { return RetentionZone(true, std::chrono::seconds(0)); }
  // A fixed offset east of UTC.
  static RetentionZone Fixed(std::chrono::seconds offsetEast) { return RetentionZone(false, offsetEast); }
  // The civil date and time of a moment in this zone.
  std::tm civil(std::chrono::system_clock::time_point time) const;

 private:
  RetentionZone(bool local, std::chrono::seconds offset) : local_(local), offset_(offset) {}
  bool local_;
  std::chrono::seconds offset_;
};

// The ids that no rule of the policy keeps, newest first. Ids whose time does not parse are never
// returned.
std::vector<std::string> Forget(const std::vector<std::string>& ids, const Policy& policy, const RetentionZone& zone);

struct GCResult {
  std::int64_t Snapshots = 0;     // manifests read
  std::int64_t BlobsKept = 0;     // referenced or within the grace period
  std::int64_t BlobsRemoved = 0;  // removed
  std::int64_t BytesFreed = 0;    // stored sizes of the removed blobs
  std::int64_t Missing = 0;       // referenced but absent
};

}  // namespace korvel::snapshot
