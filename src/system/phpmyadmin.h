// phpMyAdmin single sign-on: temporary database users and one-shot sign-on files.
#pragma once

#include "database/db.h"

namespace korvel::system {

// Drops every expired sign-on: its temporary "PMA_" database user, its phpmyadmin_sessions row
// and the stale sign-on files. Failures are skipped. The cleanup ticker calls it every ten
// minutes, after the expired login sessions are purged.
void CleanupPhpMyAdminUsers(database::DB& db);

}  // namespace korvel::system
