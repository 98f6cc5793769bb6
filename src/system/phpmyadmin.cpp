#include "system/phpmyadmin.h"

namespace korvel::system {

// No sign-on makes temporary users or files yet, so there is nothing to clean.
void CleanupPhpMyAdminUsers(database::DB& /*db*/) {}

}  // namespace korvel::system
