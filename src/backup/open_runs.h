// Runs that a previous panel process left open.
#pragma once

#include "database/db.h"

namespace korvel::backup {

// Closes, as failed, every backup log and every snapshot run (except those started from the
// command line, which may still be going in their own process) that is still "running", and
// removes the database dump scratch files those runs left behind, with the decrypted archive
// copies and temporary database loaders of restores a killed process left. Start-up calls it once,
// before any ticker or request can start a run, and only while it holds the data-directory lock
// (config/datadir_lock.h): otherwise the runs belong to the process that is serving. Errors are
// ignored: a row left "running" is only cosmetic.
void MarkInterruptedBackups(database::DB& db);

}  // namespace korvel::backup
