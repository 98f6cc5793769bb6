// One site's host files: the administrators' raw editor of a site's virtual host, and the
// certificate request of administrators and clients.
#pragma once

#include <memory>
#include <string_view>

#include "common/error.h"
#include "config/config.h"
#include "database/db.h"
#include "http/context.h"

namespace korvel::handlers {

// The largest virtual-host text the editor stores.
inline constexpr std::size_t kMaxVhostText = 200000;

class VhostHandler {
 public:
  VhostHandler(database::DB& db, const config::Config& cfg) : db_(db), cfg_(cfg) {}

  // GET /api/admin/domains/:id/nginx-config: {"config": the site's file}.
  Result<void> GetNginxConfig(http::Context& ctx);
  // POST /api/admin/domains/:id/nginx-config {"config": text}: stored as the site's file once
  // nginx accepts it; a refused text leaves the previous file in force.
  Result<void> SaveNginxConfig(http::Context& ctx);
  // POST /api/admin/domains/:id/ssl and /api/domains/:id/ssl: obtains the site's certificate and
  // stores the status it then has.
  Result<void> IssueSSL(http::Context& ctx);

 private:
  database::DB& db_;
  const config::Config& cfg_;
};

std::unique_ptr<VhostHandler> NewVhostHandler(database::DB& db, const config::Config& cfg);

struct RouteGroups;
struct Deps;
void registerVhostRoutes(RouteGroups& groups, Deps& deps);

}  // namespace korvel::handlers
