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

// The loader user of a database (ImportDatabaseDump): the loader prefix and the database's name.
std::string dumpLoaderName(std::string_view database);
// The statements that drop that user on every host it may exist on; a missing user is no error.
std::string dropDumpLoaderStatements(std::string_view user);

}  // namespace korvel::system::mariadb_detail
