/*
 * Builds and runs the SQL for DNS records. The store's methods go through the shared database
 * handle with bound parameters, while the free function only returns statement text, with the name
 * quoted in place because that text runs elsewhere. Update and Delete match on record id and
 * domain id together, so an id paired with another domain changes nothing and yields 0.
 */
#include "database/dns_store.h"

namespace korvel::database {

std::string DNSRecordsOfDomainNameQuery(std::string_view domainName) {
  std::string literal = "'";
  // Inside an SQL literal a single quote is written twice: a'b becomes 'a''b'. A quote left single
  // would end the literal early.
  for (const char c : domainName) literal += c == '\'' ? std::string("''") : std::string(1, c);
  literal += "'";
  return "SELECT r.type, r.name, r.content, r.ttl, r.priority FROM dns_records r JOIN domains d ON d.id = r.domain_id "
         "WHERE d.name = " +
         literal + " ORDER BY r.type, r.name";
}

Result<std::vector<DNSRecord>> DNSStore::OfDomain(std::string_view domainID) {
  const std::vector<Row> rows =
      TRY(db_.query("SELECT id, domain_id, type, name, content, ttl, priority, created_at FROM dns_records "
                    "WHERE domain_id = ? ORDER BY type ASC, name ASC",
                    domainID));
  std::vector<DNSRecord> out;
  out.reserve(rows.size());
  for (const Row& r : rows) {
    out.push_back(DNSRecord{r.text("id"), r.text("domain_id"), r.text("type"), r.text("name"), r.text("content"),
                            r.int64("ttl"), r.optInt64("priority"), r.time("created_at")});
  }
  return out;
}

Result<void> DNSStore::Insert(const DNSRecord& r) {
  // One value fills both created_at and updated_at, so a new row starts with equal times; an unset
  // CreatedAt falls back to the current time.
  const TimePoint at = r.CreatedAt.value_or(now());
  TRY(
      db_.exec("INSERT INTO dns_records (id, domain_id, type, name, content, ttl, priority, created_at, updated_at) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
               r.ID, r.DomainID, r.Type, r.Name, r.Content, r.TTL, r.Priority, at, at));
  return {};
}

Result<int> DNSStore::Update(const DNSRecord& r, TimePoint at) {
  return db_.exec(
      "UPDATE dns_records SET type = ?, name = ?, content = ?, ttl = ?, priority = ?, updated_at = ? "
      "WHERE id = ? AND domain_id = ?",
      r.Type, r.Name, r.Content, r.TTL, r.Priority, at, r.ID, r.DomainID);
}

Result<int> DNSStore::Delete(std::string_view id, std::string_view domainID) {
  return db_.exec("DELETE FROM dns_records WHERE id = ? AND domain_id = ?", id, domainID);
}

}  // namespace korvel::database
