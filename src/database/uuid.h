// Row identifiers: random version-4 UUIDs in their 36-character text form.
#pragma once

#include <string>

namespace korvel::database {

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" from the cryptographic random source. Throws
// std::runtime_error when that source fails (the request or task edge turns it into a 500).
std::string newUUID();

}  // namespace korvel::database
