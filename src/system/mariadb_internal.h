// Pieces shared by the files of the MariaDB layer; not for use outside it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace korvel::system::mariadb_detail {

// Unicode white space removed from both ends.
std::string_view trimSpace(std::string_view s);

// Runs one batch through the mysql client. optionFileArgs come first (the client only honours
// --defaults-extra-file there), then the configured connection arguments, then authArgs.
Result<std::string> runClient(const std::vector<std::string>& optionFileArgs, const std::vector<std::string>& authArgs,
                              std::string_view sql);

}  // namespace korvel::system::mariadb_detail
