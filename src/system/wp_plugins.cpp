#include "system/wp_plugins.h"

namespace korvel::system {

Result<void> ExtractPlugins(const std::string& targetFolder) {
  (void)targetFolder;
  return internal("the WordPress plugins are not part of this build");
}

}  // namespace korvel::system
