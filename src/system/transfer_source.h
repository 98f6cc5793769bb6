// What the panel asks of a migration source (another Korvel server, a Centmin Mod server, a
// cPanel server) over its confirmed SSH connection: the shell commands and the MariaDB statements
// sent there, and the reading of what comes back. The source is another machine and may be
// hostile: every line it prints is checked against the name rules before anything here uses it,
// and every value put into a command passes SQLString and then ShellQuote. These functions are
// the same in both host forms, since they act on the source and never on this host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "system/remote_ssh.h"

namespace korvel::system {

// At most this many database users and DNS records are taken from one source account.
inline constexpr std::size_t kSourceDbUserLimit = 500;
inline constexpr std::size_t kSourceDNSLimit = 1000;

// --- Listings ---

// A site of another Korvel server: the account user whose public_html a virtual host serves, and
// that host's domain.
struct KorvelSourceSite {
  std::string user;
  std::string domain;
};

// The sites of a Korvel source, one per account user (its first virtual host).
Result<std::vector<KorvelSourceSite>> ListKorvelSourceSites(const RemoteSSH& source);
// "user domain" lines: exactly two fields, a valid user and domain, the first line of each user.
std::vector<KorvelSourceSite> ParseKorvelSourceSites(std::string_view output);

// The site domains (lower-cased) and the databases of a Centmin Mod source.
struct CentminSource {
  std::vector<std::string> domains;
  std::vector<std::string> databases;
};

// A failing domain listing fails; a failing database listing still gives whatever it printed
// (the database client may be refused while the sites are there to move).
Result<CentminSource> ListCentminSource(const RemoteSSH& source);
// One name a line, blanks around it trimmed; domains lower-cased; invalid names left out.
std::vector<std::string> ParseSourceDomains(std::string_view output);
std::vector<std::string> ParseSourceDatabases(std::string_view output);

// --- One account's parts ---

// A database user of the source with its native password hash ("" when it had none usable).
struct SourceDbUser {
  std::string name;
  std::string hash;
};

// "user<TAB>hash" lines of a mysql -N query: valid user names, each once, at most
// kSourceDbUserLimit; a hash kept only when it is a native password hash ("*" and 40 hex digits).
std::vector<SourceDbUser> ParseSourceDbUsers(std::string_view output);

// The statement that lists a Korvel account's databases: its name followed by "_" and anything,
// the account name's own LIKE wildcards escaped.
std::string KorvelSourceDatabasesQuery(std::string_view account);
// The statements that list database users with their hashes: a Korvel account's (its name, or
// its name followed by "_"), or those granted on one Centmin Mod database.
std::string KorvelSourceDbUsersQuery(std::string_view account);
std::string CentminSourceDbUsersQuery(std::string_view database);

// The lines of those listings that name something of the account: the account's own name, or
// that name followed by "_" and more (a hostile source may print any name).
std::vector<std::string> ParseKorvelSourceDatabases(std::string_view output, std::string_view account);
std::vector<SourceDbUser> ParseKorvelSourceDbUsers(std::string_view output, std::string_view account);

// The valid database names of a Korvel account on the source; a failing listing gives whatever
// it printed.
std::vector<std::string> ListKorvelSourceDatabases(const RemoteSSH& source, std::string_view account);
// The database users of a Korvel account (ParseKorvelSourceDbUsers).
Result<std::vector<SourceDbUser>> ReadKorvelSourceDbUsers(const RemoteSSH& source, std::string_view account);
// The database users granted on a Centmin Mod database (ParseSourceDbUsers).
Result<std::vector<SourceDbUser>> ReadCentminSourceDbUsers(const RemoteSSH& source, std::string_view database);
// The account user's crontab; "" when it has none (crontab then fails with "no crontab for").
std::string ReadKorvelSourceCrontab(const RemoteSSH& source, std::string_view account);
// The DNS records a Korvel source keeps for one domain, read from its panel database: a JSON
// array (empty when the source printed nothing) of at most kSourceDNSLimit entries, unchecked.
Result<nlohmann::json> ReadKorvelSourceDNS(const RemoteSSH& source, std::string_view domain);
// A DNS reading of the source's answer as above.
Result<nlohmann::json> ParseKorvelSourceDNS(std::string_view output, std::string_view domain);

// A tar stream of a folder of the source written to localPath, cut off past cap bytes (Quota).
Result<void> StreamSourceFolder(const RemoteSSH& source, std::string_view folder, const std::string& localPath,
                                std::uint64_t cap);
// The mysqldump of one database of the source written to localPath, cut off past cap bytes.
Result<void> DumpSourceDatabase(const RemoteSSH& source, std::string_view database, const std::string& localPath,
                                std::uint64_t cap);

// cPanel: pkgacct packs the account into a private folder of the source; the folder's path.
Result<std::string> PackWhmSourceAccount(const RemoteSSH& source, std::string_view user);
// The folder pkgacct's command printed: "/root/korvel-transfer." and a single name element, no
// control or space; anything else is refused.
Result<std::string> ParsePackedFolder(std::string_view output);
// The packed archive of the account in that folder written to localPath, cut off past cap bytes.
Result<void> FetchWhmSourceArchive(const RemoteSSH& source, std::string_view folder, std::string_view user,
                                   const std::string& localPath, std::uint64_t cap);
// Removes the folder again; a failure leaves it there and is not reported.
void RemovePackedFolder(const RemoteSSH& source, std::string_view folder);

}  // namespace korvel::system
