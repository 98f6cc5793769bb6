/*
 * Lets administrators list, create, change and delete hosting packages, and gives an empty package
 * table its starting set. A request body goes through one binder into a PackageRecord, the store
 * writes it, and one formatter turns records into JSON for both the list and the create answer.
 * Each method builds its own PackageStore on the shared database, so nothing is cached between
 * calls. Update and delete learn from the store's row count whether the id existed.
 */
#include <nlohmann/json.hpp>

#include "audit/audit.h"
#include "database/package_store.h"
#include "database/uuid.h"
#include "handlers/accounts.h"
#include "handlers/routes.h"
#include "http/json.h"

namespace korvel::handlers {
namespace {

// An unset time becomes an empty string, so its key stays in the answer as "" and not as null.
std::string timeText(const std::optional<database::TimePoint>& t) {
  return t ? audit::formatRFC3339(*t) : std::string();
}

// ordered_json keeps the keys in the order written here; plain json would sort them by name.
nlohmann::ordered_json packageJson(const database::PackageRecord& p) {
  return nlohmann::ordered_json{{"id", p.ID},
                                {"name", p.Name},
                                {"diskQuotaMB", p.DiskQuotaMB},
                                {"bandwidthMB", p.BandwidthMB},
                                {"maxDomains", p.MaxDomains},
                                {"maxSubdomains", p.MaxSubdomains},
                                {"maxDNSRecords", p.MaxDNSRecords},
                                {"maxEmails", p.MaxEmails},
                                {"price", p.Price},
                                {"createdAt", timeText(p.CreatedAt)},
                                {"updatedAt", timeText(p.UpdatedAt)},
                                {"accountCount", p.AccountCount}};
}

// The package members of a create or update body; a member left out reads as 0.
Result<database::PackageRecord> bindPackage(const http::Context& ctx, std::string_view whenBad) {
  // TRY returns from the function around it, so inside this lambda a failed step ends only the
  // lambda. That gathers all the binding errors in bound, where one check can replace them.
  auto bound = [&ctx]() -> Result<database::PackageRecord> {
    http::JsonInput in = TRY(http::bindJson(ctx));
    database::PackageRecord p;
    p.Name = TRY(in.text("name", http::Required));
    p.DiskQuotaMB = TRY(in.integer("diskQuotaMB"));
    p.BandwidthMB = TRY(in.integer("bandwidthMB"));
    p.MaxDomains = TRY(in.integer("maxDomains"));
    p.MaxSubdomains = TRY(in.integer("maxSubdomains"));
    p.MaxDNSRecords = TRY(in.integer("maxDNSRecords"));
    p.MaxEmails = TRY(in.integer("maxEmails"));
    p.Price = TRY(in.number("price"));
    return p;
  }();
  // The binder's own reason is dropped: malformed JSON and a missing name both answer with the
  // caller's sentence.
  if (!bound) return badInput(std::string(whenBad));
  return bound;
}

// The name is a string_view so that the table can be constexpr; Seed copies it into the record's
// own string.
struct DefaultPackage {
  std::string_view name;
  std::int64_t diskMB, bandwidthMB, domains, subdomains, dnsRecords, emails;
  double price;
};
// Values follow the field order above, with sizes in MB: Starter's 5120 is 5 * 1024, and
// Enterprise's bandwidth of 1048576 is 1024 * 1024.
constexpr std::array<DefaultPackage, 3> kDefaultPackages{{
    {"Starter", 5120, 51200, 1, 5, 50, 5, 4.99},
    {"Business", 20480, 204800, 10, 25, 200, 50, 12.99},
    {"Enterprise", 102400, 1048576, -1, -1, -1, -1, 29.99},
}};

}  // namespace

std::unique_ptr<PackageHandler> NewPackageHandler(database::DB& db) { return std::make_unique<PackageHandler>(db); }

void registerPackageRoutes(RouteGroups& g, Deps& deps) {
  // deps.packages is dereferenced here, so the handler must exist before the routes are
  // registered.
  PackageHandler& p = *deps.packages;
  g.admin.get("/packages", route(p, &PackageHandler::List));
  g.admin.post("/packages", route(p, &PackageHandler::Create));
  g.admin.put("/packages/:id", route(p, &PackageHandler::Update));
  g.admin.del("/packages/:id", route(p, &PackageHandler::Delete));
}

Result<void> PackageHandler::List(http::Context& ctx) {
  auto packages = database::PackageStore(db_).List();
  if (!packages) return internal("Failed to fetch packages");
  // Starting from an explicit array makes an empty table answer [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const database::PackageRecord& p : *packages) out.push_back(packageJson(p));
  ctx.json(200, out);
  return {};
}

Result<void> PackageHandler::Create(http::Context& ctx) {
  database::PackageRecord p = TRY(bindPackage(ctx, "Package name is required"));
  // The id and times are set after binding, and the binder doesn't read them, so a client cannot
  // choose them.
  p.ID = database::newUUID();
  // One clock reading serves both fields, so a new package has equal createdAt and updatedAt.
  p.CreatedAt = p.UpdatedAt = database::now();
  if (auto inserted = database::PackageStore(db_).Insert(p); !inserted) {
    return internal("Failed to create package: " + inserted.error().message());
  }
  ctx.json(201, packageJson(p));
  return {};
}

Result<void> PackageHandler::Update(http::Context& ctx) {
  // The record is built afresh from the body, not merged with the stored package: a body of only
  // {"name": "Basic"} hands the store 0 for the price and for each limit.
  database::PackageRecord p = TRY(bindPackage(ctx, "Invalid request body"));
  p.ID = std::string(ctx.param("id"));
  auto changed = database::PackageStore(db_).Update(p, database::now());
  if (!changed) return internal("Failed to update package");
  // The update itself serves as the existence check: zero changed rows means that no package has
  // this id.
  if (*changed == 0) return notFound("Package not found");
  ctx.message("Package updated successfully");
  return {};
}

Result<void> PackageHandler::Delete(http::Context& ctx) {
  const std::string id(ctx.param("id"));
  database::PackageStore store(db_);
  // A package in use must not vanish from under its accounts (the foreign key would refuse it
  // too, with a less helpful message). A failed count must not let the delete through.
  auto inUse = store.CountAccounts(id);
  if (!inUse) return internal("Failed to delete package");
  if (*inUse > 0) return conflict("Cannot delete package with active accounts");
  auto deleted = store.Delete(id);
  if (!deleted) return internal("Failed to delete package");
  // An id that matches nothing has no accounts to count, so it passes the check above and is told
  // apart only here.
  if (*deleted == 0) return notFound("Package not found");
  ctx.message("Package deleted successfully");
  return {};
}

Result<void> PackageHandler::Seed() {
  database::PackageStore store(db_);
  // Any existing package stops the seeding, so repeated calls add no duplicates and leave edited
  // packages alone. Once the last package is deleted, the next call seeds again. A failed count
  // returns before anything is inserted.
  if (TRY(store.Count()) > 0) return {};
  for (const DefaultPackage& d : kDefaultPackages) {
    database::PackageRecord p;
    p.ID = database::newUUID();
    p.Name = std::string(d.name);
    p.DiskQuotaMB = d.diskMB;
    p.BandwidthMB = d.bandwidthMB;
    p.MaxDomains = d.domains;
    p.MaxSubdomains = d.subdomains;
    p.MaxDNSRecords = d.dnsRecords;
    p.MaxEmails = d.emails;
    p.Price = d.price;
    p.CreatedAt = p.UpdatedAt = database::now();
    (void)store.Insert(p);
  }
  return {};
}

}  // namespace korvel::handlers
