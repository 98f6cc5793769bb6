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

// What a database holds beyond tables (what a table rename cannot carry to another database).
struct DatabaseObjects {
  bool exists = true;
  long views = 0;
  long triggers = 0;
  long routines = 0;
  long events = 0;

  long total() const { return views + triggers + routines + events; }
};
// Read from the server; with definers ('user@host' as the server spells them), only the objects
// one of them defines. The development form reads an existing, empty database.
Result<DatabaseObjects> databaseObjects(std::string_view db, const std::vector<std::string>& definers = {});

// The loader user of a database (ImportDatabaseDump): the loader prefix and the database's name.
std::string dumpLoaderName(std::string_view database);
// The statements that drop that user on every host it may exist on; a missing user is no error.
std::string dropDumpLoaderStatements(std::string_view user);

}  // namespace korvel::system::mariadb_detail
