// The panel schema. There are no versioned migration files: every start states the whole schema
// with idempotent statements and then repairs layouts left by earlier releases.
#pragma once

#include <SQLiteCpp/Database.h>

#include "common/error.h"

namespace korvel::database {

// Brings the database on `conn` to the current layout. Only the first group of statements (the
// core tables and their indexes) must succeed; every later step is best effort, so a database
// on which one fails keeps working with what it has.
Result<void> migrate(SQLite::Database& conn);

}  // namespace korvel::database
