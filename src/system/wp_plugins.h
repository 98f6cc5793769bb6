// The panel's own WordPress plugins, built into the executable as the tree custom_plugins (one
// folder per plugin slug) and copied into a site by the WordPress installer.
#pragma once
#include <string>
#include "common/error.h"

namespace korvel::system {

// Copies the custom_plugins tree into targetFolder (the site's wp-content/plugins, which must
// exist): folders 0755, files 0644. It runs with the caller's identity; the installer calls it as
// the account's user, so nothing is created through a link the account planted.
Result<void> ExtractPlugins(const std::string& targetFolder);

}  // namespace korvel::system
