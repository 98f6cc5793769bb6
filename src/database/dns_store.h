// The dns_records table: the DNS records the panel keeps for each domain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/db.h"

namespace korvel::database {

struct DNSRecord {
  std::string ID;
  std::string DomainID;
  std::string Type;
  std::string Name;
  std::string Content;
  std::int64_t TTL = 0;
  std::optional<std::int64_t> Priority;
  std::optional<TimePoint> CreatedAt;  // nothing when the stored text cannot be read as a time
};

// The query that reads one domain's records from another server's copy of this database (a
// migration source), as one statement for the sqlite3 tool there: type, name, content, ttl and
// priority, ordered by type, then name. The domain goes in as an SQL literal.
std::string DNSRecordsOfDomainNameQuery(std::string_view domainName);

class DNSStore {
 public:
  explicit DNSStore(DB& db) : db_(db) {}

  // The domain's records ordered by type, then name.
  Result<std::vector<DNSRecord>> OfDomain(std::string_view domainID);
  // Stores the record with CreatedAt (which must be set) as its creation and change time.
  Result<void> Insert(const DNSRecord& r);
  // Replaces every field of the record r.ID of the domain r.DomainID; the number of rows changed.
  Result<int> Update(const DNSRecord& r, TimePoint at);
  // The number of rows removed.
  Result<int> Delete(std::string_view id, std::string_view domainID);

 private:
  DB& db_;
};

}  // namespace korvel::database
