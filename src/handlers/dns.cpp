// The DNS records the panel keeps for each domain: stored data (no name server is configured from
// them) that travel with the account in backups and come back with restores.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "audit/audit.h"
#include "common/escape.h"
#include "database/dns_store.h"
#include "database/uuid.h"
#include "handlers/domains.h"
#include "http/json.h"
#include "system/dns_rules.h"

namespace korvel::handlers {
namespace {

constexpr std::string_view kDnsBadBody = "Valid type, name, and content are required";
constexpr std::string_view kDnsNotFound = "DNS record not found";
constexpr std::int64_t kDnsDefaultTTL = 3600;

std::string dnsUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The body of an addition or a change in its stored form: the type in upper case, the name and
// content as sent, ttl 3600 unless positive, the priority nothing when absent or null. Members of
// another JSON type (a ttl of "3600" or 3600.5 above all) refuse the body like a failed check.
Result<database::DNSRecord> dnsRecordFromBody(const http::Context& ctx) {
  auto in = http::bindJson(ctx);
  if (!in) return badInput(std::string(kDnsBadBody));
  auto type = in->text("type", http::Required);
  auto name = in->text("name", http::Required);
  auto content = in->text("content", http::Required);
  auto ttl = in->integer("ttl");
  auto priority = in->optionalInteger("priority");
  if (!type || !name || !content || !ttl || !priority) return badInput(std::string(kDnsBadBody));

  database::DNSRecord r;
  r.Type = dnsUpper(*type);
  if (!system::AllowedDNSType(r.Type) || !system::DNSRecordTextFits(*name, *content)) {
    return badInput(std::string(kDnsBadBody));
  }
  r.Name = std::move(*name);
  r.Content = std::move(*content);
  r.TTL = *ttl > 0 ? *ttl : kDnsDefaultTTL;
  r.Priority = *priority;
  return r;
}

nlohmann::ordered_json dnsEntry(const database::DNSRecord& r) {
  nlohmann::ordered_json out{{"id", r.ID},     {"domainId", r.DomainID}, {"type", r.Type},
                             {"name", r.Name}, {"content", r.Content},   {"ttl", r.TTL}};
  if (r.Priority) out["priority"] = *r.Priority;
  out["createdAt"] = r.CreatedAt ? audit::formatRFC3339(*r.CreatedAt) : std::string();
  return out;
}

}  // namespace

Result<void> DomainHandler::ListDNSRecords(http::Context& ctx) {
  const database::DomainSite site = TRY(LoadDomain(db_, ctx));
  auto records = database::DNSStore(db_).OfDomain(site.ID);
  if (!records) return internal("Failed to fetch DNS records");
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const database::DNSRecord& r : *records) out.push_back(dnsEntry(r));
  ctx.json(200, out);
  return {};
}

Result<void> DomainHandler::AddDNSRecord(http::Context& ctx) {
  const database::DomainSite site = TRY(LoadDomain(db_, ctx));
  database::DNSRecord r = TRY(dnsRecordFromBody(ctx));
  r.ID = database::newUUID();
  r.DomainID = site.ID;
  r.CreatedAt = database::now();
  if (!database::DNSStore(db_).Insert(r)) return internal("Failed to add DNS record");
  // The answer of an addition carries no priority, even when the record has one.
  ctx.json(201, nlohmann::json{{"id", r.ID},
                               {"domainId", r.DomainID},
                               {"type", r.Type},
                               {"name", r.Name},
                               {"content", r.Content},
                               {"ttl", r.TTL},
                               {"createdAt", audit::formatRFC3339(*r.CreatedAt)}});
  return {};
}

Result<void> DomainHandler::UpdateDNSRecord(http::Context& ctx) {
  const database::DomainSite site = TRY(LoadDomain(db_, ctx));
  database::DNSRecord r = TRY(dnsRecordFromBody(ctx));
  r.ID = std::string(ctx.param("recordId"));
  r.DomainID = site.ID;
  auto changed = database::DNSStore(db_).Update(r, database::now());
  if (!changed) return internal("Failed to update DNS record: " + changed.error().message());
  if (*changed == 0) return notFound(std::string(kDnsNotFound));
  ctx.message("DNS record updated");
  return {};
}

Result<void> DomainHandler::DeleteDNSRecord(http::Context& ctx) {
  const database::DomainSite site = TRY(LoadDomain(db_, ctx));
  auto removed = database::DNSStore(db_).Delete(ctx.param("recordId"), site.ID);
  if (!removed) return internal("Failed to delete DNS record: " + removed.error().message());
  if (*removed == 0) return notFound(std::string(kDnsNotFound));
  ctx.message("DNS record deleted");
  return {};
}

}  // namespace korvel::handlers
