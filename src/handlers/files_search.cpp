#include "handlers/files.h"

namespace korvel::handlers {

Result<void> FileHandler::Search(http::Context&) { return internal("not available"); }
Result<void> FileHandler::ReplaceInFiles(http::Context&) { return internal("not available"); }

}  // namespace korvel::handlers
