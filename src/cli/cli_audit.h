// Audit entries of the command-line tasks: they carry the user name "root (cli)" and no user
// id, impersonator or client address.
#pragma once

#include <string>

#include "database/db.h"

namespace korvel::cli {

inline constexpr const char* kCliUser = "root (cli)";

struct CliEvent {
  std::string action;      // "CLI issue-ssl"
  std::string targetType;  // "domain"
  std::string targetId;
  std::string result;  // "ok" or "error"
};

// Records the event in the audit trail (a row of audit_logs and one JSON line on standard
// output).
void auditCommand(database::DB& db, const CliEvent& event);

}  // namespace korvel::cli
