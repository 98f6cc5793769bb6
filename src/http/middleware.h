// The first two links of every chain: the request log and the safety net for handler failures.
#pragma once

#include <functional>
#include <string_view>

#include "http/context.h"

namespace korvel::http {

using LineSink = std::function<void(std::string_view)>;

// One line per request, written after the rest of the chain ran: date and time, status, time
// taken, client address, method and the path with its query. Standard output unless a sink
// is given.
Handler requestLogger(LineSink sink = {});

// Catches whatever a later handler throws: the text goes to the process log with the request
// it came from, the client gets 500 with an empty body, and the process goes on.
Handler recovery(LineSink sink = {});

}  // namespace korvel::http
