// How the nginx operations make a configuration change live. Used by nginx.cpp only.
#pragma once

#include "common/error.h"

namespace korvel::system {

// Makes the running nginx load its configuration (NginxSettings::reloadCommand, or the host's
// service manager's reload of the nginx service) and returns once a request on a new connection
// can only be answered under the new configuration; the error says why when it cannot be.
Result<void> signalNginxReload();

}  // namespace korvel::system
