// The packages table: the named limits and price every hosting account points to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/db.h"

namespace korvel::database {

struct PackageRecord {
  std::string ID;
  std::string Name;
  std::int64_t DiskQuotaMB = 0;
  std::int64_t BandwidthMB = 0;
  std::int64_t MaxDomains = 0;
  std::int64_t MaxSubdomains = 0;
  std::int64_t MaxDNSRecords = 0;
  std::int64_t MaxEmails = 0;
  double Price = 0;
  std::optional<TimePoint> CreatedAt;
  std::optional<TimePoint> UpdatedAt;
  // Accounts of any status on the package; filled by List only.
  std::int64_t AccountCount = 0;

  friend bool operator==(const PackageRecord&, const PackageRecord&) = default;
};

class PackageStore {
 public:
  explicit PackageStore(DB& db) : db_(db) {}

  // Every package with its account count, cheapest first.
  Result<std::vector<PackageRecord>> List();
  // Inserts every column but AccountCount (a taken name is a Conflict).
  Result<void> Insert(const PackageRecord& p);
  // Writes name, limits and price of the package p.ID and sets updated_at; the number of rows
  // changed (0: no such package).
  Result<int> Update(const PackageRecord& p, TimePoint updatedAt);
  // The number of rows deleted.
  Result<int> Delete(std::string_view id);
  Result<std::int64_t> Count();
  Result<std::int64_t> CountAccounts(std::string_view id);
  Result<bool> Exists(std::string_view id);
  // The id of the package whose id or name is idOrName.
  Result<std::optional<std::string>> FindIDByIDOrName(std::string_view idOrName);
  // The id of the cheapest package; nothing when there is none.
  Result<std::optional<std::string>> CheapestID();

 private:
  DB& db_;
};

}  // namespace korvel::database
