/*
 * Builds the two handlers that wrap the rest of a request's chain: one times it and writes a log
 * line, the other turns an exception into an empty 500. Both call ctx.next() and do their own work
 * once it returns or throws. The logger has no catch, so an exception that reaches it skips its
 * line; with recovery placed inside it, the logger sees a normal return and still writes one.
 */
#include "http/middleware.h"

#include <chrono>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "common/escape.h"
#include "common/log.h"

namespace korvel::http {

namespace {

// The unit follows the size: 850 µs gives "850.0µs", 1500 µs gives "1.500ms" and 2500000 µs gives
// "2.500s".
std::string formatDuration(std::chrono::steady_clock::duration elapsed) {
  const double micros = std::chrono::duration<double, std::micro>(elapsed).count();
  if (micros < 1000) return fmt::format("{:.1f}µs", micros);
  if (micros < 1e6) return fmt::format("{:.3f}ms", micros / 1e3);
  return fmt::format("{:.3f}s", micros / 1e6);
}

// Request text comes from the client: escape what could split or forge a log line or drive the
// terminal that shows it.
std::string printable(std::string_view text) { return text::logSafe(text); }

// Drops what a handler may have set before it threw: fields that describe its body would not fit
// the empty one sent instead. Other fields stay.
void clearForError(Response& response) {
  for (std::string_view name : {"Content-Type", "Content-Length", "Content-Range", "Content-Disposition",
                                "Content-Encoding", "Transfer-Encoding"}) {
    response.headers.remove(name);
  }
  response.streamLength.reset();
  response.status = 500;
  response.body = std::string();
}

}  // namespace

Handler requestLogger(LineSink sink) {
  if (!sink) sink = [](std::string_view text) { log::requestLine(text); };
  return [sink = std::move(sink)](Context& ctx) {
    const auto started = std::chrono::steady_clock::now();
    ctx.next();
    if (ctx.deferredToBody()) return;  // logged when it runs with its body
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const Request& request = ctx.request();
    std::string target = request.rawPath.empty() ? request.path : request.rawPath;
    if (!request.rawQuery.empty()) target += "?" + request.rawQuery;
    sink(fmt::format("[KORVEL] {} | {:3d} | {:>12} | {:>15} | {:<7} {}", log::localTimestamp(), ctx.status(),
                     formatDuration(elapsed), printable(ctx.clientIp()), printable(request.method), printable(target)));
  };
}

Handler recovery(LineSink sink) {
  if (!sink) sink = [](std::string_view text) { log::line(text); };
  return [sink = std::move(sink)](Context& ctx) {
    // The text is copied out because the exception ends with its catch block, while the report is
    // written after it.
    std::string what;
    try {
      ctx.next();
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    const Request& request = ctx.request();
    sink(fmt::format("[Recovery] panic recovered: {} {} (route {}, client {}): {}", printable(request.method),
                     printable(request.path), ctx.routePattern().empty() ? "none" : ctx.routePattern(),
                     printable(ctx.clientIp()), printable(what)));
    clearForError(ctx.response());
    ctx.abort();
  };
}

}  // namespace korvel::http
