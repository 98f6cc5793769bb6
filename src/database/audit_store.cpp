/*
 * Writes audit events to audit_logs and reads the latest ones back, each with a single statement.
 * Values are bound by position, so the column list in Insert and its arguments must keep the same
 * order.
 */
#include "database/audit_store.h"

namespace korvel::database {

Result<void> AuditStore::Insert(const AuditRecord& r) {
  TRY(
      db_.exec("INSERT INTO audit_logs (id, user_id, action, target_type, target_id, details, ip_address, created_at)\n"
               "\t\tVALUES (?, ?, ?, ?, ?, ?, ?, ?)",
               r.ID, r.UserID, r.Action, r.TargetType, r.TargetID, r.Details, r.IP, r.CreatedAt));
  return {};
}

Result<std::vector<AuditRecord>> AuditStore::ListRecent(std::size_t limit) {
  // The text columns turn NULL into "", but user_id is left as it is, so that optText can tell an
  // event without a known user from one with an empty id. A limit of 0 gives an empty list.
  const std::vector<Row> rows = TRY(
      db_.query("SELECT id, user_id, COALESCE(action, '') AS action, COALESCE(target_type, '') AS target_type, "
                "COALESCE(target_id, '') AS target_id, COALESCE(details, '') AS details, "
                "COALESCE(ip_address, '') AS ip_address, created_at FROM audit_logs ORDER BY created_at DESC LIMIT ?",
                limit));
  std::vector<AuditRecord> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    out.push_back(AuditRecord{
        .ID = row.text("id"),
        .UserID = row.optText("user_id"),
        .Action = row.text("action"),
        .TargetType = row.text("target_type"),
        .TargetID = row.text("target_id"),
        .Details = row.text("details"),
        .IP = row.text("ip_address"),
        .CreatedAt = row.time("created_at"),
    });
  }
  return out;
}

}  // namespace korvel::database
