#include "handlers/files.h"

namespace korvel::handlers {

Result<void> FileHandler::Unzip(http::Context&) { return internal("not available"); }
Result<void> FileHandler::Zip(http::Context&) { return internal("not available"); }

}  // namespace korvel::handlers
