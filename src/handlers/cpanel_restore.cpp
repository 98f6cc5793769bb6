/*
 * Answers every call with an internal error, without touching the database, configuration or
 * archive path.
 */
#include "handlers/cpanel_restore.h"

namespace korvel::handlers {

Result<std::string> RestoreCpmoveCommand(database::DB& /*db*/, const config::Config& /*cfg*/,
                                         std::string_view /*archivePath*/) {
  return internal("restores only run on the server");
}

}  // namespace korvel::handlers
