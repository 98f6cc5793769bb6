// Disk and bandwidth use of the hosting accounts, as shown in the account list and enforced by
// the file manager's quota check.
#pragma once

#include "common/error.h"
#include "database/db.h"

namespace korvel::system {

// Measures every hosting account that is not terminated and stores its disk_used_mb and
// bandwidth_used_mb. Fails only when the accounts cannot be listed; single accounts that fail
// are skipped. The usage ticker calls it 3 s after start and every 30 minutes.
Result<void> SyncAllAccountsUsage(database::DB& db);

}  // namespace korvel::system
