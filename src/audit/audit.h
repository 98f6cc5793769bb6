// The audit trail. Every change made through the API and every security event leaves one entry,
// written twice: a row of audit_logs (read by the audit-log listing) and one JSON line
// {"audit": {...}} on standard output (kept by the host's service log). Losing the row to a
// database failure never loses the line, and nothing here fails a request.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "database/db.h"
#include "database/values.h"
#include "http/context.h"

namespace korvel::audit {

using LineSink = std::function<void(std::string_view)>;

// One audit entry. Text from outside may be malformed UTF-8: Record repairs it.
struct Event {
  // When it happened; Record stamps the current time when unset.
  std::optional<database::TimePoint> Time;
  std::string UserID;        // acting user; empty: stored as NULL
  std::string Username;      // "root (cli)" for command-line actions
  std::string Impersonator;  // user id of an administrator acting as a client
  std::string IP;
  std::string Action;  // "POST /api/admin/packages", "LOGIN", ...
  std::string TargetType;
  std::string TargetID;
  std::string Result;  // "ok", "error", "error 403", "failed (password)", ...
  std::string Details;
};

// Stores the row (on failure, "audit: write failed: <error>" goes to the process log) and
// writes the line to standard output, or to `out` when given.
void Record(database::DB& db, Event event, const LineSink& out = {});

// An event with the acting user (userId, username, impersonatorId of the request context) and
// the client address filled in; everything else empty and Time unset.
Event FromContext(const http::Context& ctx);

// The text when it has at most n bytes, else its longest prefix of at most n bytes that ends on
// a character boundary, followed by "…".
std::string truncate(std::string_view text, std::size_t n);

// Records every request of its group whose method is not GET, HEAD or OPTIONS, after the rest of
// the chain ran: action "<method> <route pattern>", target the route parameters and the
// accountId/path query values as sorted "key=value" items, result "ok" or "error <status>",
// details the context's auditDetails. Lines go to `out` when given.
http::Handler Middleware(database::DB& db, LineSink out = {});

// The standard-output form of an event (without the line break); Time must be set.
std::string encodeLine(const Event& event);

// The details column: "result=%s user=%s impersonator=%s %s", trimmed.
std::string summaryText(const Event& event);

// RFC 3339 in local time, fraction with trailing zeros dropped, zone "Z" or "+hh:mm".
std::string formatRFC3339(database::TimePoint t);

}  // namespace korvel::audit
