// Restore of a cPanel cpmove archive onto this server, and the account pieces both it and the
// transfer of accounts from other servers read out of such a source: the account file's domain
// and contact address, the DNS zones, the crontab, the home folder and the database dumps.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "database/db.h"

namespace korvel::backup {

// The restore-cpmove command: restores the cpmove archive at the path and gives a summary
// text. Restores only run on the panel server itself.
Result<std::string> RestoreCpmoveCommand(database::DB& db, const config::Config& cfg, std::string_view archivePath);

// The records of one BIND zone file that the panel keeps (A, AAAA, CNAME, MX, TXT, NS, SRV,
// CAA), as account-metadata DNS records of the domain id given: names relative to the zone ("@"
// for the zone itself), TXT text without its quotes, MX priority apart. Anything else is skipped.
nlohmann::json zoneFileRecords(std::string_view zoneText, std::string_view zone, std::string_view domainID);

// "KEY=value" lines of a cPanel account file: the value of the first line with that key.
std::string cpanelAccountValue(std::string_view accountFile, std::string_view key);

// The database users a dump of MariaDB grants names (cPanel's mysql.sql: "GRANT USAGE ON *.* TO
// 'bob_wp'@'localhost' IDENTIFIED BY PASSWORD '*...'", or CREATE USER ... AS '*...'), each once in
// the order first named, with the native password hash ("*" and 40 hex digits) given for it, or
// "" when none is. Users named with a quote or a backtick inside are left out.
struct GrantUser {
  std::string user;
  std::string hash;
};
std::vector<GrantUser> mysqlGrantUsers(std::string_view grants);

// What a cpmove archive states in its headers: its regular files whose names begin with
// filesPrefix, and its database dumps ("<top>/mysql/<database>.sql"). libarchive gives no more of
// an entry than it states, so this bounds what a restore of it writes.
struct CpmoveSizes {
  std::uint64_t files = 0;
  std::uint64_t dumps = 0;
};
Result<CpmoveSizes> cpmoveStatedSizes(const std::string& archivePath, std::string_view filesPrefix);

// Refuses (Quota), before anything is restored, files and dumps that together pass sizeCap bytes
// (0: no cap) or dumps that do not fit the free space of the database server's disk less the reserve.
Result<void> checkCpmoveRoom(const CpmoveSizes& sizes, std::uint64_t sizeCap);

// Restores one account from a cpmove-format archive through the account recreation: `username`
// is the new account's name, `targetPassword` its client password when not empty, `sizeCap` the
// bytes its home files may take (0: no cap; see ExtractForeignTree). The summary, or the
// recreation's error. What the archive states must fit sizeCap, the new package's quota and the
// disk before anything is changed.
Result<std::string> restoreCpmoveArchive(database::DB& db, const config::Config& cfg, const std::string& archivePath,
                                         std::string_view username, std::string_view targetPassword,
                                         std::uint64_t sizeCap = 0);

}  // namespace korvel::backup
