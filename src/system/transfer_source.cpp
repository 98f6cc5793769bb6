/*
 * Reads sites, databases, database users, cron tables and DNS records from another server over
 * SSH, and streams its folders, dumps and account archives to local files. The functions that run
 * a command hand its output to a separate parser, so parsing needs no connection. Parsers of names
 * skip lines that fail validation, while the DNS and packed-folder parsers fail as a whole. A WHM
 * account takes three calls in order: PackWhmSourceAccount gives a folder, FetchWhmSourceArchive
 * reads from it, and RemovePackedFolder deletes it.
 */
#include "system/transfer_source.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "common/escape.h"
#include "common/text.h"
#include "database/dns_store.h"
#include "system/nginx.h"
#include "system/safety.h"

namespace korvel::system {
namespace {

// The virtual hosts of another Korvel server whose document root is a public_html folder of a
// home under /home: "user domain" per line.
constexpr std::string_view kKorvelListCommand =
    R"cmd(for f in /etc/nginx/conf.d/*.conf; do r=$(awk '$1=="root"{gsub(";","",$2);print $2;exit}' "$f"); case "$r" in /home/*/public_html) echo "$(echo "$r" | cut -d/ -f3) $(basename "$f" .conf)";; esac; done)cmd";
// Without the folder the command prints nothing and still succeeds, so the result is an empty
// list, not an error. The minimum depth leaves out the domains folder itself.
constexpr std::string_view kCentminDomainsCommand =
    R"cmd(if [ -d /home/nginx/domains ]; then find /home/nginx/domains/ -mindepth 1 -maxdepth 1 -type d -printf "%f\n"; fi)cmd";
// The final grep ends with status 1 when it lets no line through, so a server with only the system
// schemas ends this pipeline with a failure status; ListCentminSource does not treat that as
// fatal.
constexpr std::string_view kCentminDatabasesCommand =
    R"cmd(mysql -N -e "SHOW DATABASES" 2>/dev/null | grep -v -E "^(information_schema|performance_schema|mysql|sys)$")cmd";

// Where a Korvel server keeps its panel database (the packaged service's TERVANE_DB_PATH).
constexpr std::string_view kSourceKorvelDatabase = "/var/lib/korvel/tervane.db";
// Used both to build the mktemp template and to check the path that comes back, so the two cannot
// drift apart.
constexpr std::string_view kPackedFolderPrefix = "/root/korvel-transfer.";

// Runs of blanks count as one separator, and a carriage return is a blank too, so CRLF output
// leaves nothing on the last field. The views point into line and must not outlive its text.
std::vector<std::string_view> sourceFields(std::string_view line) {
  constexpr std::string_view blank = " \t\n\r\v\f";
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while ((pos = line.find_first_not_of(blank, pos)) != std::string_view::npos) {
    const std::size_t end = line.find_first_of(blank, pos);
    fields.push_back(line.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    // After the last field this is npos; the next search from there finds nothing and ends the
    // loop.
    pos = end;
  }
  return fields;
}

// The mysql_native_password form: "*" and 40 hex digits, 41 characters in all. Hashes of other
// plugins and empty ones do not match.
bool sourceNativeHash(std::string_view hash) {
  return hash.size() == 41 && hash[0] == '*' &&
         hash.find_first_not_of("0123456789ABCDEFabcdef", 1) == std::string_view::npos;
}

// For account "bob" the names "bob" and "bob_wp" pass, while "bobby" and "bobby_wp" do not, since
// the character after the prefix must be "_". The length test keeps that index inside the name.
bool sourceAccountOwns(std::string_view account, std::string_view name) {
  return name == account || (name.size() > account.size() && name.starts_with(account) && name[account.size()] == '_');
}

// One mysql -N statement run on the source, quoted as one shell word.
std::string sourceMysqlCommand(std::string_view statement) { return "mysql -N -e " + ShellQuote(statement); }

}  // namespace

std::vector<KorvelSourceSite> ParseKorvelSourceSites(std::string_view output) {
  std::vector<KorvelSourceSite> sites;
  std::set<std::string, std::less<>> seen;
  for (const std::string_view line : text::lines(output)) {
    const std::vector<std::string_view> fields = sourceFields(line);
    // The first valid line of a user wins: "bob a.com" followed by "bob b.com" yields one site,
    // a.com. A line with a missing or extra field is skipped, not reported.
    if (fields.size() != 2 || !ValidLinuxUsername(fields[0]) || !ValidDomain(fields[1]) || seen.contains(fields[0])) {
      continue;
    }
    seen.emplace(fields[0]);
    sites.push_back({std::string(fields[0]), std::string(fields[1])});
  }
  return sites;
}

Result<std::vector<KorvelSourceSite>> ListKorvelSourceSites(const RemoteSSH& source) {
  return ParseKorvelSourceSites(TRY(source.Run(kKorvelListCommand)));
}

std::vector<std::string> ParseSourceDomains(std::string_view output) {
  std::vector<std::string> names;
  for (const std::string_view line : text::lines(output)) {
    // Lowered before validation, so a folder name with capitals is listed in lower case.
    std::string lower = text::asciiLower(text::trimAsciiSpace(line));
    if (ValidDomain(lower)) names.push_back(std::move(lower));
  }
  return names;
}

// Names keep their case here, unlike domains, because MySQL on Linux by default tells database
// names apart by case.
std::vector<std::string> ParseSourceDatabases(std::string_view output) {
  std::vector<std::string> names;
  for (const std::string_view line : text::lines(output)) {
    const std::string_view trimmed = text::trimAsciiSpace(line);
    if (ValidDBName(trimmed)) names.emplace_back(trimmed);
  }
  return names;
}

Result<CentminSource> ListCentminSource(const RemoteSSH& source) {
  const std::string domains = TRY(source.Run(kCentminDomainsCommand));
  std::string partial;
  // A failed domain listing ends the call, but a failed database listing falls back to the output
  // in partial, so the domains are still returned.
  const Result<std::string> databases = source.Run(kCentminDatabasesCommand, &partial);
  return CentminSource{ParseSourceDomains(domains), ParseSourceDatabases(databases ? *databases : partial)};
}

std::vector<SourceDbUser> ParseSourceDbUsers(std::string_view output) {
  std::vector<SourceDbUser> users;
  for (const std::string_view line : text::lines(output)) {
    // The limit counts accepted users, not lines; whatever follows is dropped without an error.
    if (users.size() >= kSourceDbUserLimit) break;
    const std::size_t tab = line.find('\t');
    // Without a tab the count is npos and the whole line is the name.
    const std::string_view name = line.substr(0, tab);
    if (!ValidDBUser(name)) continue;
    // The test for a missing tab is needed because npos + 1 wraps to 0, which would take the whole
    // line as the hash.
    const std::string_view hash = tab == std::string_view::npos ? "" : text::trimAsciiSpace(line.substr(tab + 1));
    if (std::any_of(users.begin(), users.end(), [&](const SourceDbUser& u) { return u.name == name; })) continue;
    // A user whose hash is in another form stays in the list with an empty hash, so callers must
    // expect one.
    users.push_back({std::string(name), sourceNativeHash(hash) ? std::string(hash) : std::string()});
  }
  return users;
}

// Narrows the listing on the server; ParseKorvelSourceDatabases still applies the exact ownership
// rule to the answer.
std::string KorvelSourceDatabasesQuery(std::string_view account) {
  return "SHOW DATABASES LIKE " + SQLLikePrefix(account);
}

// The parentheses matter: AND binds tighter than OR, so without them the LIKE branch would also
// return users of other hosts. The column order is the one ParseSourceDbUsers expects, name before
// hash.
std::string KorvelSourceDbUsersQuery(std::string_view account) {
  return "SELECT User, authentication_string FROM mysql.user WHERE Host = 'localhost' AND (User = " +
         SQLString(account) + " OR User LIKE " + SQLLikePrefix(account) + ")";
}

// A grant stored as "shop\_db" is compared as "shop_db". A user granted under both spellings joins
// twice, and DISTINCT folds the two equal rows into one.
std::string CentminSourceDbUsersQuery(std::string_view database) {
  // Centmin Mod's users are not named after a site: those granted on the database, whose name
  // mysql.db may keep with its "_" escaped.
  return "SELECT DISTINCT u.User, u.authentication_string FROM mysql.user u JOIN mysql.db d ON d.User = "
         "u.User AND d.Host = u.Host WHERE u.Host = 'localhost' AND REPLACE(d.Db, " +
         SQLString("\\_") + ", '_') = " + SQLString(database);
}

std::vector<std::string> ParseKorvelSourceDatabases(std::string_view output, std::string_view account) {
  std::vector<std::string> names = ParseSourceDatabases(output);
  std::erase_if(names, [&](const std::string& name) { return !sourceAccountOwns(account, name); });
  return names;
}

// The user limit is applied while parsing, before this filter, so rows of other accounts count
// towards it.
std::vector<SourceDbUser> ParseKorvelSourceDbUsers(std::string_view output, std::string_view account) {
  std::vector<SourceDbUser> users = ParseSourceDbUsers(output);
  std::erase_if(users, [&](const SourceDbUser& u) { return !sourceAccountOwns(account, u.name); });
  return users;
}

// Has no way to report an error: after a failed run the names found in partial are returned,
// possibly none.
std::vector<std::string> ListKorvelSourceDatabases(const RemoteSSH& source, std::string_view account) {
  std::string partial;
  const Result<std::string> listed = source.Run(sourceMysqlCommand(KorvelSourceDatabasesQuery(account)), &partial);
  return ParseKorvelSourceDatabases(listed ? *listed : partial, account);
}

// Unlike the database listing, a failed query is returned as an error and no partial list is used.
Result<std::vector<SourceDbUser>> ReadKorvelSourceDbUsers(const RemoteSSH& source, std::string_view account) {
  return ParseKorvelSourceDbUsers(TRY(source.Run(sourceMysqlCommand(KorvelSourceDbUsersQuery(account)))), account);
}

// No ownership filter follows, since these user names need not resemble the database; the join on
// the grants does the selecting.
Result<std::vector<SourceDbUser>> ReadCentminSourceDbUsers(const RemoteSSH& source, std::string_view database) {
  return ParseSourceDbUsers(TRY(source.Run(sourceMysqlCommand(CentminSourceDbUsersQuery(database)))));
}

// crontab also fails for a user who has no table, so a failure is read as empty text. Callers
// cannot tell that case from a lost connection.
std::string ReadKorvelSourceCrontab(const RemoteSSH& source, std::string_view account) {
  const Result<std::string> crontab = source.Run("crontab -l -u " + ShellQuote(account));
  return crontab ? *crontab : std::string();
}

Result<nlohmann::json> ParseKorvelSourceDNS(std::string_view output, std::string_view domain) {
  // sqlite3 in JSON mode prints nothing at all for zero rows, which is not valid JSON; it means no
  // records.
  if (text::trimAsciiSpace(output).empty()) return nlohmann::json::array();
  // With exceptions off, broken text gives a discarded value. That is not an array, so the next
  // test covers it together with valid JSON of another type.
  nlohmann::json records = nlohmann::json::parse(output, nullptr, false);
  if (!records.is_array()) return fail(ErrorKind::Remote, "the source's DNS records could not be read");
  if (records.size() > kSourceDNSLimit) {
    return fail(ErrorKind::Remote,
                fmt::format("the source lists more than {} DNS records for {}", kSourceDNSLimit, domain));
  }
  return records;
}

Result<nlohmann::json> ReadKorvelSourceDNS(const RemoteSSH& source, std::string_view domain) {
  const std::string sql = database::DNSRecordsOfDomainNameQuery(domain);
  // The path and the statement are quoted as one shell word each, and the read-only flag keeps the
  // query from changing the source's panel database.
  const std::string out =
      TRY(source.Run("sqlite3 -readonly -json " + ShellQuote(kSourceKorvelDatabase) + " " + ShellQuote(sql)));
  return ParseKorvelSourceDNS(out, domain);
}

Result<void> StreamSourceFolder(const RemoteSSH& source, std::string_view folder, const std::string& localPath,
                                std::uint64_t cap) {
  // Changing into the folder and packing "." makes the entry names relative, so the archive can be
  // unpacked under another path. The stream is uncompressed.
  return source.StreamToFile("tar -C " + ShellQuote(folder) + " -cf - .", localPath, cap);
}

Result<void> DumpSourceDatabase(const RemoteSSH& source, std::string_view database, const std::string& localPath,
                                std::uint64_t cap) {
  // One transaction gives a consistent view of InnoDB tables without locking them. Stored routines
  // are left out unless asked for, and "--" keeps a name that starts with a dash from being read
  // as an option.
  return source.StreamToFile("mysqldump --single-transaction --skip-lock-tables --routines -- " + ShellQuote(database),
                             localPath, cap);
}

Result<std::string> ParsePackedFolder(std::string_view output) {
  const std::string_view folder = text::trimAsciiSpace(output);
  // Accepts "/root/korvel-transfer.Ab12Cd34" but not the bare prefix or a path with a further "/"
  // or "." after it. This matters because the result is later handed to a recursive delete.
  if (!folder.starts_with(kPackedFolderPrefix) || folder.size() == kPackedFolderPrefix.size() ||
      folder.find_first_of("/.", kPackedFolderPrefix.size()) != std::string_view::npos || HasControlOrSpace(folder)) {
    return fail(ErrorKind::Remote, "the source did not say where pkgacct wrote the account");
  }
  return std::string(folder);
}

Result<std::string> PackWhmSourceAccount(const RemoteSSH& source, std::string_view user) {
  // The path is printed only when both earlier commands succeeded, and pkgacct's own output is
  // discarded, so the folder is all that ParsePackedFolder gets to read.
  return ParsePackedFolder(TRY(
      source.Run(fmt::format("d=$(mktemp -d {}XXXXXXXX) && /scripts/pkgacct {} \"$d\" >/dev/null 2>&1 && echo \"$d\"",
                             kPackedFolderPrefix, ShellQuote(user)))));
}

Result<void> FetchWhmSourceArchive(const RemoteSSH& source, std::string_view folder, std::string_view user,
                                   const std::string& localPath, std::uint64_t cap) {
  // Over the command channel like the other streams, counted against the cap as it arrives.
  return source.StreamToFile("cat -- " + ShellQuote(fmt::format("{}/cpmove-{}.tar.gz", folder, user)), localPath, cap);
}

// Does not check the folder itself, so pass only a path that PackWhmSourceAccount returned. The
// outcome is ignored: a failed removal is not reported to the caller.
void RemovePackedFolder(const RemoteSSH& source, std::string_view folder) {
  (void)source.Run("rm -rf -- " + ShellQuote(folder));
}

}  // namespace korvel::system
