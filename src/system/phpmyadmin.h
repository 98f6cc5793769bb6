// phpMyAdmin single sign-on: temporary database users and one-shot sign-on files.
#pragma once

#include <string_view>

#include "common/error.h"
#include "database/db.h"

namespace korvel::system {

// Drops every expired sign-on: its temporary "PMA_" database user, its phpmyadmin_sessions row
// and the stale sign-on files. Failures are skipped. The cleanup ticker calls it every ten
// minutes, after the expired login sessions are purged.
void CleanupPhpMyAdminUsers(database::DB& db);

// Prepares the host's phpMyAdmin site on port 8090: its pool user and folders, the sign-on
// script, phpMyAdmin's sign-on configuration, a PHP-FPM pool and the nginx site (with TLS when a
// certificate and key are given). A host without the phpmyadmin package gets a warning in the
// log and success. Development form: prints what it would do and succeeds.
Result<void> SetupPhpMyAdmin(std::string_view certFile, std::string_view keyFile);

}  // namespace korvel::system
