// Cross-origin handling for a separately served front end. Installed only when an origin is
// configured; then every request that names a third origin is refused outright.
#pragma once

#include <string_view>

#include "common/error.h"
#include "http/context.h"

namespace korvel::http {

// Builds the layer for the one allowed origin. Fails (BadInput) for an origin that is not
// "*" and neither starts with "http://" or "https://" nor holds a "*".
Result<Handler> corsMiddleware(std::string_view allowedOrigin);

}  // namespace korvel::http
