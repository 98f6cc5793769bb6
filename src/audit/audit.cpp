/*
 * Writes one audit event in two forms, a database row and a JSON line. A wrapped request first
 * runs to its end; then its context is turned into an event and handed on for recording, with a
 * result taken from the answer's status or from an exception. Recording stamps the time and
 * repairs the text before either form is built, so both carry the same values. The row goes first,
 * and its failure is logged without holding back the line.
 */
#include "audit/audit.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <vector>

#include "common/escape.h"
#include "common/log.h"
#include "common/time_text.h"
#include "database/audit_store.h"
#include "database/uuid.h"

namespace korvel::audit {
namespace {

// Limits the query value alone, before the ellipsis is added; route parameters keep their full
// length.
constexpr std::size_t kQueryValueBytes = 200;

void appendMember(std::string& out, std::string_view name, std::string_view value) {
  // Needs a non-empty `out`. A comma goes in unless the object was just opened; a finished member
  // ends in a quote, so a value ending in a brace cannot mislead the check.
  if (out.back() != '{') out += ',';
  text::appendJsonString(out, name);
  out += ':';
  text::appendJsonString(out, value);
}

void appendOptional(std::string& out, std::string_view name, std::string_view value) {
  if (!value.empty()) appendMember(out, name, value);
}

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kSpace);
  // Blank text ends here, because substr would throw when given npos as its start.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

void repair(Event& event) {
  // A new text field of Event has to join this list, or its malformed bytes reach the row and the
  // line.
  for (std::string* field : {&event.UserID, &event.Username, &event.Impersonator, &event.IP, &event.Action,
                             &event.TargetType, &event.TargetID, &event.Result, &event.Details}) {
    *field = text::sanitizeUtf8(*field);
  }
}

bool isReadingMethod(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

std::string targetOf(const http::Context& ctx) {
  std::vector<std::string> items;
  for (const auto& [key, value] : ctx.params()) items.push_back(fmt::format("{}={}", key, value));
  for (const std::string_view key : {std::string_view("accountId"), std::string_view("path")}) {
    auto value = ctx.request().query(key);
    if (value && !value->empty()) items.push_back(fmt::format("{}={}", key, truncate(*value, kQueryValueBytes)));
  }
  // Sorting makes the text independent of the order in which parameters arrive: id=7 and
  // accountId=3 give "accountId=3 id=7".
  std::ranges::sort(items);
  return fmt::format("{}", fmt::join(items, " "));
}

// Leaves Result for the caller to fill in and Time for Record to stamp.
Event requestEvent(const http::Context& ctx) {
  Event event = FromContext(ctx);
  const std::string& pattern = ctx.routePattern();
  // With an empty route pattern the raw request path stands in.
  event.Action = ctx.request().method + " " + (pattern.empty() ? ctx.request().path : pattern);
  event.TargetID = targetOf(ctx);
  event.Details = std::string(ctx.text(http::ctxkey::auditDetails));
  return event;
}

}  // namespace

std::string formatRFC3339(database::TimePoint t) { return text::rfc3339(t, text::Zone::Local); }

std::string encodeLine(const Event& event) {
  std::string out = "{\"audit\":{";
  appendMember(out, "time", formatRFC3339(event.Time.value_or(database::TimePoint{})));
  appendOptional(out, "userId", event.UserID);
  appendOptional(out, "username", event.Username);
  appendOptional(out, "impersonatorId", event.Impersonator);
  appendMember(out, "ip", event.IP);
  appendMember(out, "action", event.Action);
  appendOptional(out, "targetType", event.TargetType);
  appendOptional(out, "targetId", event.TargetID);
  appendMember(out, "result", event.Result);
  appendOptional(out, "details", event.Details);
  out += "}}";
  return out;
}

std::string summaryText(const Event& event) {
  // Empty details would leave a blank at the end, so the text stops at "impersonator=" or the id
  // after it. The copy is made while the formatted text behind the view still exists.
  return std::string(trimSpace(fmt::format("result={} user={} impersonator={} {}", event.Result, event.Username,
                                           event.Impersonator, event.Details)));
}

void Record(database::DB& db, Event event, const LineSink& out) {
  if (!event.Time) event.Time = database::now();
  repair(event);
  auto stored = database::AuditStore(db).Insert({
      .ID = database::newUUID(),
      .UserID = event.UserID.empty() ? std::nullopt : std::optional<std::string>(event.UserID),
      .Action = event.Action,
      .TargetType = event.TargetType,
      .TargetID = event.TargetID,
      .Details = summaryText(event),
      .IP = event.IP,
      .CreatedAt = event.Time,
  });
  if (!stored) log::printf("audit: write failed: {}", stored.error().message());
  const std::string line = encodeLine(event);
  if (out) {
    out(line);
  } else {
    log::stdoutLine(line);
  }
}

Event FromContext(const http::Context& ctx) {
  Event event;
  event.UserID = std::string(ctx.text(http::ctxkey::userId));
  event.Username = std::string(ctx.text(http::ctxkey::username));
  event.Impersonator = std::string(ctx.text(http::ctxkey::impersonatorId));
  event.IP = ctx.clientIp();
  return event;
}

std::string truncate(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  return std::string(text::cutAtCharBoundary(text, n)) + "\xE2\x80\xA6";
}

// The handler owns the sink but keeps only a reference to `db`, which must outlive it.
http::Handler Middleware(database::DB& db, LineSink out) {
  return [&db, out = std::move(out)](http::Context& ctx) {
    try {
      ctx.next();
    } catch (...) {
      // The change may have happened before the failure: record it before recovery answers 500.
      if (!isReadingMethod(ctx.request().method)) {
        Event event = requestEvent(ctx);
        event.Result = "error 500";
        Record(db, std::move(event), out);
      }
      throw;
    }
    if (isReadingMethod(ctx.request().method) || ctx.deferredToBody()) return;
    Event event = requestEvent(ctx);
    // A 404 becomes "error 404", while a redirect such as 302 counts as "ok".
    event.Result = ctx.status() >= 400 ? fmt::format("error {}", ctx.status()) : "ok";
    Record(db, std::move(event), out);
  };
}

}  // namespace korvel::audit
