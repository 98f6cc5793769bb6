// Direct access to the panel database of a running test panel, for the rows that no API creates
// yet (hosting accounts, clients, resellers) and for reading what the API left behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/db.h"
#include "support/panel.h"

namespace korvel::testing {

// The panel's database file, opened beside the running process (WAL lets both use it).
std::unique_ptr<database::DB> openPanelDb(const PanelProcess& panel);

// The seeded administrator's password from <data dir>/initial_admin_password, line break removed.
std::string initialAdminPassword(const PanelProcess& panel);

// A hosting account row (with a package to hang it on).
void addAccount(database::DB& db, const std::string& id, const std::string& status);

// A user row. An empty accountId stores NULL; a non-empty totpSecret (plain base32) turns codes on.
void addUser(database::DB& db, const std::string& id, const std::string& username, const std::string& role,
             const std::string& passwordHash, const std::string& accountId = "", const std::string& totpSecret = "");

// A snapshot and backup destination of kind "local" named "local", whose store is the folder.
void addLocalDestination(database::DB& db, const std::string& id, const std::string& folder);

std::int64_t countRows(database::DB& db, std::string_view sql);

// One audit row, in insertion order.
struct AuditRow {
  std::string userId;  // "" for NULL
  std::string action;
  std::string targetType;
  std::string details;
};
std::vector<AuditRow> auditRows(database::DB& db, std::string_view action);

// The six-digit code of a base32 secret at now + offset, computed by oathtool.
std::string totpCode(const std::string& secret, std::chrono::seconds offset = std::chrono::seconds(0));

}  // namespace korvel::testing
