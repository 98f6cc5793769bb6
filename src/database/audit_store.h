// The audit_logs table: one row per audited event, newest listed first.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/db.h"

namespace korvel::database {

struct AuditRecord {
  std::string ID;
  std::optional<std::string> UserID;  // NULL for events without a known user
  std::string Action;
  std::string TargetType;
  std::string TargetID;
  std::string Details;
  std::string IP;
  // Nothing when the stored text cannot be read as a time.
  std::optional<TimePoint> CreatedAt;

  friend bool operator==(const AuditRecord&, const AuditRecord&) = default;
};

class AuditStore {
 public:
  explicit AuditStore(DB& db) : db_(db) {}

  // The record's ID and CreatedAt must be set.
  Result<void> Insert(const AuditRecord& record);
  // The newest entries first, at most limit of them; NULL texts read as "".
  Result<std::vector<AuditRecord>> ListRecent(std::size_t limit);

 private:
  DB& db_;
};

}  // namespace korvel::database
