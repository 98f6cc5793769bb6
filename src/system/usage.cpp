#include "system/usage.h"

namespace korvel::system {

// Accounts are not measured yet: the stored figures stay as they are.
Result<void> SyncAllAccountsUsage(database::DB& /*db*/) { return {}; }

}  // namespace korvel::system
