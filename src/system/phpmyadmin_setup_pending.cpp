// Stand-in for the phpMyAdmin site set-up until the databases area brings the real one: a host
// without phpMyAdmin is told so and the caller goes on; with phpMyAdmin installed nothing is set
// up yet, which is said as well.
#include <filesystem>

#include "common/log.h"
#include "system/host_form.h"
#include "system/phpmyadmin.h"

namespace korvel::system {

Result<void> SetupPhpMyAdmin(std::string_view /*certFile*/, std::string_view /*keyFile*/) {
  if (devMode()) {
    log::stdoutLine("[MOCK] phpMyAdmin site set up on port 8090");
    return {};
  }
  std::error_code ec;
  if (!std::filesystem::exists("/usr/share/phpmyadmin", ec)) {
    log::line("Warning: phpMyAdmin is not installed; its sign-on site was not set up");
  } else {
    log::line("Warning: phpMyAdmin's sign-on site is not set up by this build");
  }
  return {};
}

}  // namespace korvel::system
