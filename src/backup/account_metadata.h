// The account metadata document: the one JSON text that describes a hosting account apart from
// its files and database contents (the account row, its panel logins, domains, DNS records,
// database names, database users with their MariaDB password hashes, and its crontab). Classic
// backups store it as the archive's "metadata.json" and as the encrypted sidecar; account
// snapshots keep it in their manifest; every restore reads it back.
//
// Format 2: two-space indentation, no trailing line feed, the members of every object in
// ascending byte order of their names, <, > and & written as \u003c, \u003e and \u0026, empty
// lists written as null (never []), date-time columns as RFC 3339 text in UTC.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"

namespace korvel::database {
class DB;
}

namespace korvel::backup {

inline constexpr int kMetadataFormat = 2;

// The encoded document of the account with this id. username names the account's system user,
// whose crontab is read; databases are listed under "databases" in the order given (callers pass
// the account's MariaDB databases, or nothing). A missing account, or a failed read of its row,
// is "account not found"; any other failed list read leaves that list null, and a failed password
// hash lookup only drops that database user's "password_hash" member. Bytes of the crontab that
// are not UTF-8 are replaced, never an error.
Result<std::string> buildMetadata(database::DB& db, std::string_view accountID, std::string_view username,
                                  const std::vector<std::string>& databases);

// Removes the secrets from a decoded document before it is shown: in each of the lists "users",
// "dbUsers" and "databases", every element that is an object loses its "password" and
// "password_hash" members. Anything else (other members, elements that are not objects, members
// that are not lists, the "account" object) is left as it is.
void stripSecrets(nlohmann::json& document);

}  // namespace korvel::backup
