/*
 * Turns a cpmove tar into a new account. A first pass over the archive gathers its small text
 * files and the sizes its entries state into one CpmoveContents; from that the account metadata is
 * built as JSON, with the zone and grant parsers supplying DNS records and database users. Only
 * after the account name proves free and the room suffices does the restorer run, and it is handed
 * a callback that opens the archive again to write the home and load the dumps. The command entry
 * point restores under the user name the archive itself carries.
 */
#include "backup/cpanel_restore.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include "auth/password.h"
#include "backup/account_restore.h"
#include "backup/archive_restore.h"
#include "backup/disk_room.h"
#include "backup/foreign_archive.h"
#include "common/escape.h"
#include "common/text.h"
#include "database/account_store.h"
#include "database/restore_store.h"
#include "system/dns_rules.h"
#include "system/host_form.h"
#include "system/nginx.h"
#include "system/safety.h"

namespace korvel::backup {
namespace {

// One MiB, the limit given to readForeignEntry for each text file held in memory; the home's files
// and the dumps do not pass through it.
constexpr std::size_t kCpmoveSmallFileCap = std::size_t{1} << 20;
// Applied separately to the zones, the document roots and the database users, so each of them may
// reach 500.
constexpr std::size_t kCpmoveZoneLimit = 500;
// The carriage return counts as a blank so that one at a line's end does not stick to the last
// field.
constexpr std::string_view kCpmoveBlank = " \t\r";

// What the first pass over a cpmove archive learns: everything but the home and the dumps.
struct CpmoveContents {
  std::string top;  // "cpmove-<user>"
  // Taken from the file name below cp/, or from the top folder when there is no such file.
  std::string sourceUser;
  // The text of cp/<user>, made of KEY=value lines that cpanelAccountValue reads.
  std::string accountFile;
  std::string crontab;
  std::map<std::string, std::string> zones;     // zone name to the zone file's text
  std::map<std::string, std::string> docroots;  // domain to its document root on the source
  std::vector<std::string> dumps;               // database names with a mysql/<db>.sql
  std::string grants;                           // mysql.sql: the account's database users
  CpmoveSizes sizes;                            // what the home's files and the dumps state
};

// "mysql/<database>.sql" below the archive's top folder.
bool cpmoveDumpName(std::string_view rest) {
  // The search for a further slash starts at 6, just after "mysql/", so "mysql/a/b.sql" is no
  // dump. "mysql/.sql" does pass, with an empty database name.
  return rest.starts_with("mysql/") && rest.ends_with(".sql") && rest.find('/', 6) == std::string_view::npos;
}

// The size a tar entry states; libarchive gives no more of its data than that.
std::uint64_t cpmoveStatedSize(archive_entry* entry) {
  // libarchive's size is signed; a negative one is raised to 0 before the cast, which would
  // otherwise make it enormous.
  return static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
}

// The fields are views into the line, so its text must outlive them. A field that starts with a
// quote runs to the closing quote, or to the line's end without one, and keeps its quotes: a TXT
// "x y" "z" gives four fields, the third being "x y" with its blank.
std::vector<std::string_view> cpmoveFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while ((pos = line.find_first_not_of(kCpmoveBlank, pos)) != std::string_view::npos) {
    if (line[pos] == '"') {
      const std::size_t close = line.find('"', pos + 1);
      const std::size_t end = close == std::string_view::npos ? line.size() : close + 1;
      fields.push_back(line.substr(pos, end - pos));
      pos = end;
      continue;
    }
    const std::size_t end = line.find_first_of(kCpmoveBlank, pos);
    fields.push_back(line.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    // At the last field this is npos, from which the next search finds nothing, and the loop ends.
    pos = end;
  }
  return fields;
}

// Digits only: an empty text, a sign or a unit as in "1h" makes it no number.
bool cpmoveNumber(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A zone name made relative to the zone: "@" for the zone itself.
std::string cpmoveRelativeName(std::string_view name, std::string_view zone) {
  const std::string full = std::string(zone) + ".";
  if (name == "@" || text::asciiLower(name) == full) return "@";
  if (name.ends_with('.')) {
    const std::string lower = text::asciiLower(name);
    if (lower.ends_with("." + full)) return lower.substr(0, lower.size() - full.size() - 1);
    return lower.substr(0, lower.size() - 1);
  }
  return text::asciiLower(name);
}

// The "documentroot: <path>" line of a cPanel userdata file.
std::string cpmoveDocroot(std::string_view userdata) {
  for (std::string_view line : text::lines(userdata)) {
    // Trimming first lets an indented line match. The first match wins, and 13 is the length of
    // "documentroot:".
    line = text::trimAsciiSpace(line);
    if (line.starts_with("documentroot:")) return std::string(text::trimAsciiSpace(line.substr(13)));
  }
  return {};
}

// Everything is collected in one walk, and a failed read of any of the small files ends it with
// that error.
Result<CpmoveContents> readCpmove(const std::string& archivePath) {
  backup::ForeignReader reader = TRY(backup::openForeignTar(archivePath));
  CpmoveContents c;
  TRY_VOID(backup::eachForeignEntry(reader.get(), [&](archive_entry* entry, const std::string& name) -> Result<void> {
    const std::size_t slash = name.find('/');
    const std::string top = name.substr(0, slash);
    // The first entry fixes the top folder, and entries below another one are ignored. An entry
    // without a slash can still set it, as a bare "cpmove-bob" folder does.
    if (c.top.empty()) c.top = top;
    if (top != c.top || slash == std::string::npos) return {};
    const std::string rest = name.substr(slash + 1);
    // Only regular files are counted, since folders and links bring no data of their own.
    if (rest.starts_with("homedir/") && archive_entry_filetype(entry) == AE_IFREG) {
      c.sizes.files = addBytes(c.sizes.files, cpmoveStatedSize(entry));
    }
    // Reads the entry the reader stands at, so it has to be called inside this callback, before
    // the walk moves on. Being a lambda, it reads nothing for entries that no branch wants.
    const auto small = [&]() { return backup::readForeignEntry(reader.get(), name, kCpmoveSmallFileCap); };
    // The size test leaves out the folder entry "cp/" itself. If there are several such files, the
    // last one decides both the user and the text.
    if (rest.starts_with("cp/") && rest.find('/', 3) == std::string::npos && rest.size() > 3) {
      c.sourceUser = rest.substr(3);
      c.accountFile = TRY(small());
    } else if (rest == "mysql.sql") {
      c.grants = TRY(small());
    } else if (rest.starts_with("cron/") && rest.find('/', 5) == std::string::npos && rest.size() > 5) {
      // With several files below cron/, the last one read replaces the earlier ones.
      c.crontab = TRY(small());
    } else if (rest.starts_with("dnszones/") && rest.ends_with(".db") && c.zones.size() < kCpmoveZoneLimit) {
      // 12 is "dnszones/" (9) plus ".db" (3): "dnszones/example.com.db" has 23 characters, which
      // leaves 11 for "example.com".
      const std::string zone = text::asciiLower(rest.substr(9, rest.size() - 12));
      if (system::ValidDomain(zone)) c.zones[zone] = TRY(small());
    } else if (rest.starts_with("userdata/") && rest.find('/', 9) == std::string::npos) {
      const std::string domain = text::asciiLower(rest.substr(9));
      if (system::ValidDomain(domain) && c.docroots.size() < kCpmoveZoneLimit) {
        // A file without a document root line still gets an entry, with an empty text;
        // cpmoveMetadata passes over those.
        c.docroots[domain] = cpmoveDocroot(TRY(small()));
      }
    } else if (cpmoveDumpName(rest)) {
      // 10 is "mysql/" (6) plus ".sql" (4): "mysql/bob_shop.sql" has 18 characters, which leaves 8
      // for "bob_shop".
      const std::string database = rest.substr(6, rest.size() - 10);
      if (!database.empty()) c.dumps.push_back(database);
      c.sizes.dumps = addBytes(c.sizes.dumps, cpmoveStatedSize(entry));
    }
    return {};
  }));
  // Tested after the walk, so an archive without entries, whose top stayed empty, is refused here
  // too.
  if (!c.top.starts_with("cpmove-"))
    return badInput("not a cpmove archive: its entries do not lie in a cpmove-<user> folder");
  // 7 is the length of "cpmove-": "cpmove-bob" gives "bob".
  if (c.sourceUser.empty()) c.sourceUser = c.top.substr(7);
  return c;
}

// The account metadata the recreation reads, made from what the archive holds.
nlohmann::json cpmoveMetadata(const CpmoveContents& c, std::string_view username) {
  const std::string home = system::HomeDir(username);
  const std::string primary = text::asciiLower(text::trimAsciiSpace(cpanelAccountValue(c.accountFile, "DNS")));
  const std::string sourceHome = "/home/" + c.sourceUser;
  nlohmann::json domains = nlohmann::json::array();
  nlohmann::json records = nlohmann::json::array();
  // The primary domain usually has a document root entry as well. It is added first, so its second
  // appearance is dropped here and it keeps the type "primary".
  std::set<std::string> seen;
  int next = 0;
  const auto addDomain = [&](const std::string& name, const std::string& sourceRoot, const char* type) {
    if (!system::ValidDomain(name) || !seen.insert(name).second) return;
    std::string root = home + "/public_html";
    // A root below the source home moves to the same place below the new home: for the source user
    // bob, "/home/bob/shop" becomes "shop" in the new home. The added slash keeps "/home/bobby/x"
    // from matching "/home/bob". An empty root, or one elsewhere, falls back to public_html.
    if (!sourceRoot.empty() && (sourceRoot == sourceHome || sourceRoot.starts_with(sourceHome + "/"))) {
      root = system::CleanPath(home + sourceRoot.substr(sourceHome.size()));
    }
    // The number only advances for domains that are accepted; the id ties the DNS records below to
    // their domain.
    const std::string id = fmt::format("d{}", next++);
    domains.push_back({{"id", id},
                       {"name", name},
                       {"type", type},
                       {"document_root", root},
                       {"docroot_subdir", ""},
                       {"php_version", "default"}});
    // Only a zone named exactly like an accepted domain gives records; other zones in the archive
    // are left out.
    if (const auto zone = c.zones.find(name); zone != c.zones.end()) {
      for (nlohmann::json& record : zoneFileRecords(zone->second, name, id)) records.push_back(std::move(record));
    }
  };
  const auto primaryRoot = c.docroots.find(primary);
  addDomain(primary, primaryRoot == c.docroots.end() ? "" : primaryRoot->second, "primary");
  for (const auto& [name, root] : c.docroots) {
    if (root.empty()) continue;
    // The dot matters: with the primary example.com, "blog.example.com" is a subdomain, while
    // "myexample.com" is an addon.
    const bool under = name.size() > primary.size() && name.ends_with("." + primary);
    addDomain(name, root, under ? "subdomain" : "addon");
  }
  std::string email = std::string(text::trimAsciiSpace(cpanelAccountValue(c.accountFile, "CONTACTEMAIL")));
  nlohmann::json dbUsers = nlohmann::json::array();
  for (const GrantUser& user : mysqlGrantUsers(c.grants)) {
    dbUsers.push_back({{"username", user.user}, {"password_hash", user.hash}});
  }
  return {{"format", 2},
          {"account", {{"username", username}, {"email", email}, {"domain", primary}}},
          {"domains", std::move(domains)},
          {"dnsRecords", std::move(records)},
          {"dbUsers", std::move(dbUsers)},
          {"cronJobs", c.crontab}};
}

// The data step: the home folder as the new user, then the dumps of the account's own databases.
Result<void> cpmoveData(const std::string& archivePath, const CpmoveContents& c, std::string_view username,
                        const std::string& home, std::uint64_t sizeCap, std::size_t& files, std::size_t& databases) {
  // Trouble with single files or dumps is gathered here and reported at the end, so one bad dump
  // does not stop the others. A failed extraction or a failed second opening returns at once. The
  // two counters are filled in even when the result is an error.
  std::vector<std::string> problems;
  auto extracted = backup::ExtractForeignTree(archivePath, c.top + "/homedir/", home, username, sizeCap);
  if (!extracted) return std::unexpected(extracted.error());
  files = extracted->written;
  for (const std::string& refused : extracted->refused) problems.push_back("refused " + refused);

  backup::ForeignReader reader = TRY(backup::openForeignTar(archivePath));
  const std::string prefix = c.top + "/mysql/";
  auto walked =
      backup::eachForeignEntry(reader.get(), [&](archive_entry* /*entry*/, const std::string& name) -> Result<void> {
        if (!name.starts_with(prefix) || !name.ends_with(".sql") ||
            name.find('/', prefix.size()) != std::string::npos) {
          return {};
        }
        const std::string database = name.substr(prefix.size(), name.size() - prefix.size() - 4);
        // Ownership is judged by the new account's name, not the source user's: restored as amy, a
        // dump named bob_shop is skipped and listed as a problem.
        if (!backup::accountOwnsDatabase(username, database)) {
          problems.push_back("skipped database not owned by account: " + database);
          return {};
        }
        // The import reads from the entry the reader stands at, so it must run before the walk
        // goes on.
        if (auto imported = backup::importSQLFromZip(reader.get(), database); !imported) {
          problems.push_back(imported.error().message());
        } else {
          ++databases;
        }
        return {};
      });
  // Dumps may already be loaded when the walk breaks off, so its error joins the list rather than
  // hiding the earlier problems.
  if (!walked) problems.push_back(walked.error().message());
  return backup::restoreProblemsResult(problems);
}

// The quoted name at `at` ('name' or `name`) and where it ends; nothing when there is none.
std::optional<std::pair<std::string, std::size_t>> cpmoveQuoted(std::string_view text, std::size_t at) {
  // The name ends at the next quote of the same kind, and escapes are not interpreted. For
  // 'bob'@'localhost' at 0 it gives bob and 5, the position of the @.
  if (at >= text.size() || (text[at] != '\'' && text[at] != '`')) return std::nullopt;
  const std::size_t close = text.find(text[at], at + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(text.substr(at + 1, close - at - 1)), close + 1);
}

// The form of a mysql_native_password hash: a star and 40 hexadecimal digits.
bool cpmoveNativeHash(std::string_view text) {
  return text.size() == 41 && text[0] == '*' &&
         text.find_first_not_of("0123456789ABCDEFabcdef", 1) == std::string_view::npos;
}

}  // namespace

// Here the files prefix is compared with the whole entry name, top folder included, while a dump
// may lie below any single top folder. An entry that fits both is counted as a dump only.
Result<CpmoveSizes> cpmoveStatedSizes(const std::string& archivePath, std::string_view filesPrefix) {
  backup::ForeignReader reader = TRY(backup::openForeignTar(archivePath));
  CpmoveSizes sizes;
  TRY_VOID(backup::eachForeignEntry(reader.get(), [&](archive_entry* entry, const std::string& name) -> Result<void> {
    const std::size_t slash = name.find('/');
    if (slash != std::string::npos && cpmoveDumpName(std::string_view(name).substr(slash + 1))) {
      sizes.dumps = addBytes(sizes.dumps, cpmoveStatedSize(entry));
    } else if (name.starts_with(filesPrefix) && archive_entry_filetype(entry) == AE_IFREG) {
      sizes.files = addBytes(sizes.files, cpmoveStatedSize(entry));
    }
    return {};
  }));
  return sizes;
}

Result<void> checkCpmoveRoom(const CpmoveSizes& sizes, std::uint64_t sizeCap) {
  const std::uint64_t total = addBytes(sizes.files, sizes.dumps);
  // A cap of 0 means no cap, and a total equal to the cap still passes.
  if (sizeCap > 0 && total > sizeCap) {
    return fail(ErrorKind::Quota, fmt::format("the archive's files and database dumps state {}, but only {} are "
                                              "allowed for this transfer; nothing was restored",
                                              bytesText(total), bytesText(sizeCap)));
  }
  // The dumps load into MariaDB, not the home: they count against the free space of its data
  // folder rather than the quota.
  const HomeRoom databases{.quotaMB = 0, .usedBytes = 0, .freeBytes = TRY(FreeBeyondReserve(kDatabaseDataDir))};
  return CheckHomeRoom(databases, sizes.dumps, 0, "the archive's database dumps");
}

// Takes the text statement by statement, up to each semicolon, and keeps one entry per user name
// whatever the host. A user without a recognised hash is kept with an empty one.
std::vector<GrantUser> mysqlGrantUsers(std::string_view grants) {
  std::vector<GrantUser> users;
  std::size_t start = 0;
  while (start < grants.size() && users.size() < kCpmoveZoneLimit) {
    // The last statement may lack its semicolon; the minimum turns npos into the end of the text.
    const std::size_t end = std::min(grants.find(';', start), grants.size());
    const std::string_view statement = grants.substr(start, end - start);
    start = end + 1;
    // The account: the first quoted name directly followed by @ and a quoted host.
    std::optional<std::string> user;
    for (std::size_t at = statement.find_first_of("'`"); at != std::string_view::npos && !user;
         at = statement.find_first_of("'`", at + 1)) {
      const auto name = cpmoveQuoted(statement, at);
      if (!name) break;
      // In a GRANT on a quoted database to 'bob'@'localhost', the database name is followed by a
      // dot and passed over, while bob is followed by @ and a quoted host and is taken.
      if (name->second < statement.size() && statement[name->second] == '@' &&
          cpmoveQuoted(statement, name->second + 1)) {
        user = name->first;
      }
      // Steps back onto the closing quote, so that the loop's at + 1 starts just after it;
      // otherwise the closing quote would be taken for an opening one.
      at = name->second - 1;
    }
    // cpmoveQuoted knows no escapes, so a name holding a backslash may have been cut short; it is
    // dropped, as is one holding a quote.
    if (!user || user->empty() || user->find_first_of("'`\\") != std::string::npos) continue;
    std::string hash;
    for (std::size_t at = statement.find('\''); at != std::string_view::npos; at = statement.find('\'', at + 1)) {
      const auto quoted = cpmoveQuoted(statement, at);
      if (!quoted) break;
      // The user and host names are looked at too, but fail the test of form; the first quoted
      // text that passes is the hash.
      if (cpmoveNativeHash(quoted->first)) {
        hash = quoted->first;
        break;
      }
      at = quoted->second - 1;
    }
    auto known = std::find_if(users.begin(), users.end(), [&](const GrantUser& u) { return u.user == *user; });
    if (known == users.end()) {
      users.push_back({*user, hash});
    } else if (known->hash.empty()) {
      known->hash = hash;
    }
  }
  return users;
}

std::string cpanelAccountValue(std::string_view accountFile, std::string_view key) {
  for (const std::string_view line : text::lines(accountFile)) {
    // The equals sign must follow the key directly, so the key "DNS" does not match a line
    // "DNS1=...". The first matching line wins.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      return std::string(text::trimAsciiSpace(line.substr(key.size() + 1)));
    }
  }
  return {};
}

// Reads line by line, carrying the last owner name and the default TTL forward. In the zone
// example.com, "www 300 IN CNAME example.com." gives the name "www", the TTL 300 and the content
// "example.com." with its dot, as contents are not made relative.
nlohmann::json zoneFileRecords(std::string_view zoneText, std::string_view zone, std::string_view domainID) {
  nlohmann::json records = nlohmann::json::array();
  std::string owner = "@";
  // In seconds, four hours; it holds until a $TTL line with a plain number replaces it.
  std::int64_t defaultTTL = 14400;
  for (std::string_view line : text::lines(zoneText)) {
    // A semicolon can belong to a quoted text, as in "v=DKIM1; k=rsa", so a line with any quote is
    // not cut.
    if (const std::size_t comment = line.find(';');
        comment != std::string_view::npos && line.find('"') == std::string_view::npos) {
      line = line.substr(0, comment);
    }
    // Must be noted before the split, which drops leading blanks: a line that starts with one has
    // no name field and belongs to the previous owner.
    const bool continued = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    std::vector<std::string_view> fields = cpmoveFields(line);
    if (fields.empty()) continue;
    if (fields[0] == "$TTL" && fields.size() > 1 && cpmoveNumber(fields[1])) {
      defaultTTL = std::stoll(std::string(fields[1]));
      continue;
    }
    if (fields[0].starts_with('$')) continue;
    std::size_t at = 0;
    if (!continued) owner = cpmoveRelativeName(fields[at++], zone);
    std::int64_t ttl = defaultTTL;
    if (at < fields.size() && cpmoveNumber(fields[at])) ttl = std::stoll(std::string(fields[at++]));
    if (at < fields.size() && fields[at] == "IN") ++at;
    // A type and at least one field of content must remain. A line holding only a number, as
    // inside a multi-line SOA, had it taken as the TTL and ends here.
    if (at + 1 >= fields.size()) continue;
    const std::string type(fields[at++]);
    if (!system::AllowedDNSType(type)) continue;
    nlohmann::json record{
        {"domain_id", domainID}, {"type", type}, {"name", owner}, {"ttl", ttl}, {"priority", nullptr}};
    if (type == "MX") {
      // An MX needs a numeric priority and a target after it: "10 mail" gives priority 10 and
      // content "mail". Other types keep a null priority.
      if (!cpmoveNumber(fields[at]) || at + 1 >= fields.size()) continue;
      record["priority"] = std::stoll(std::string(fields[at++]));
    }
    std::string content = text::join(std::span(fields).subspan(at), " ");
    // Only a single quoted string loses its quotes; with several strings the quotes stay, as they
    // mark where each one ends. The length test keeps a lone quote from counting as both ends.
    if (type == "TXT" && fields.size() == at + 1 && content.size() >= 2 && content.front() == '"' &&
        content.back() == '"') {
      content = content.substr(1, content.size() - 2);
    }
    record["content"] = content;
    records.push_back(std::move(record));
  }
  return records;
}

// Everything that can refuse the restore here comes before performFullRestoreFrom: the name, the
// archive's form, an existing account, the password hash and the room.
Result<std::string> restoreCpmoveArchive(database::DB& db, const config::Config& cfg, const std::string& archivePath,
                                         std::string_view username, std::string_view targetPassword,
                                         std::uint64_t sizeCap) {
  if (system::devMode()) return internal("restores only run on the server");
  TRY_VOID(system::CheckUsername(username));
  const CpmoveContents contents = TRY(readCpmove(archivePath));
  // A cpmove file never replaces an account that is already here.
  if (auto existing = database::AccountStore(db).FindIDByUsername(username); !existing || *existing) {
    return existing ? conflict(fmt::format("account {} already exists", username)) : std::unexpected(existing.error());
  }
  nlohmann::json metadata = cpmoveMetadata(contents, username);
  // Without a password the metadata has no "users" list at all.
  if (!targetPassword.empty()) {
    const std::string hash = TRY(auth::HashPassword(targetPassword));
    metadata["users"] = nlohmann::json::array({{{"username", username}, {"password_hash", hash}}});
  }
  TRY_VOID(checkCpmoveRoom(contents.sizes, sizeCap));
  std::size_t files = 0;
  std::size_t databases = 0;
  TRY_VOID(AccountRestorer(db, cfg).performFullRestoreFrom(
      username, metadata,
      [&](const std::string& home) {
        return cpmoveData(archivePath, contents, username, home, sizeCap, files, databases);
      },
      nullptr, contents.sizes.files));
  return fmt::format("Restored account {} ({}) from {}: {} files and folders, {} databases, {} domains, {} DNS records",
                     username, metadataText(metadata["account"], "domain"),
                     std::filesystem::path(archivePath).filename().string(), files, databases,
                     metadata["domains"].size(), metadata["dnsRecords"].size());
}

Result<std::string> RestoreCpmoveCommand(database::DB& db, const config::Config& cfg, std::string_view archivePath) {
  if (system::devMode()) return internal("restores only run on the server");
  const std::string path(archivePath);
  struct stat info {};
  // stat follows links, so a link to a regular file is accepted, while a folder or a device is
  // refused.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return badInput(fmt::format("{} is not a readable cpmove archive", path));
  }
  // Read here only to learn the user name; restoreCpmoveArchive reads the archive again for
  // itself. Keeping the source user's name also lets dumps with that prefix pass the ownership
  // test.
  const CpmoveContents contents = TRY(readCpmove(path));
  return restoreCpmoveArchive(db, cfg, path, contents.sourceUser, "");
}

}  // namespace korvel::backup
