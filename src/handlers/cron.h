// The cron jobs of a hosting account: the crontab of its system user, listed, added to and
// deleted from line by line, for clients (their own account) and administrators (any account).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "database/db.h"
#include "http/context.h"

namespace korvel::handlers {

class CronHandler {
 public:
  explicit CronHandler(database::DB& db) : db_(db) {}

  // GET /cron: {"username", "jobs": [lines]}.
  Result<void> List(http::Context& ctx);
  // POST /cron {"schedule", "command"}: 201 {"job": line}.
  Result<void> Create(http::Context& ctx);
  // DELETE /cron {"job": line}.
  Result<void> Delete(http::Context& ctx);

  // The system user of the account the request works on: the client's own, or for an
  // administrator the accountId of the query or, failing that, of the JSON body.
  Result<std::string> getUsernameForUser(const http::Context& ctx);

 private:
  database::DB& db_;
};

std::unique_ptr<CronHandler> NewCronHandler(database::DB& db);

// One crontab line's character check: five schedule fields of 1 to 40 characters of digits,
// letters, * / , - and a single-line command of at most 2000 bytes that is not blank.
bool validCronLine(std::string_view schedule, std::string_view command);

struct RouteGroups;
struct Deps;
void registerCronRoutes(RouteGroups& groups, Deps& deps);

}  // namespace korvel::handlers
