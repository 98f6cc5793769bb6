/*
 * Copies a command-line event into an audit entry under one fixed user name and passes it to
 * audit::Record.
 */
#include "cli/cli_audit.h"

#include "audit/audit.h"

namespace korvel::cli {

void auditCommand(database::DB& db, const CliEvent& event) {
  audit::Event entry;
  entry.Username = kCliUser;
  entry.Action = event.action;
  entry.TargetType = event.targetType;
  entry.TargetID = event.targetId;
  entry.Result = event.result;
  audit::Record(db, std::move(entry));
}

}  // namespace korvel::cli
