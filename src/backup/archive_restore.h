// Restoring a classic backup archive (a plain zip, already decrypted into the private scratch
// folder) into an account: its database dumps loaded into the account's own databases and its
// files written into the account's home as the account's user, everything or only the folders of
// chosen domains and chosen databases.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

struct archive;
struct archive_entry;

namespace korvel::system {
class HomeTree;
}  // namespace korvel::system

namespace korvel::backup {

// How many problems a restore lists before it only counts the rest.
inline constexpr std::size_t kRestoreProblemCap = 20;
// The archive folder of the database dumps: "_databases/{database}.sql".
inline constexpr std::string_view kBackupDumpFolder = "_databases/";

// Nothing for no problems; else "restore finished with problems: " and the problems joined with
// "; ", the first 20 of them followed by "… and N more" when there were more.
Result<void> restoreProblemsResult(const std::vector<std::string>& problems);

// The database a dump entry holds ("_databases/x/y.sql" gives "y"), or "" for any other entry.
std::string backupDumpDatabase(std::string_view entryName);
// True when the database is the account's: its name is the user name or begins with it and "_".
bool accountOwnsDatabase(std::string_view user, std::string_view database);
// The same, and no longer name of the panel's accounts claims it: bob's archive cannot reach
// bob_x_shop of the account bob_x.
bool accountOwnsDatabase(std::string_view user, std::string_view database, const std::vector<std::string>& accounts);

// Domain name to the archive folder of its document root ("" when it cannot be told), from the
// metadata's domain list (objects with "name" and "document_root"; anything else ignored) and the
// archive's entry names. It always has an entry for "public_html".
std::map<std::string, std::string> domainRelRoots(std::string_view user, const nlohmann::json& domains,
                                                  const std::vector<std::string>& entryNames);

// Whether a granular restore writes the entry: every one with allFiles; none without a selected
// domain; else those inside the folder of a selected domain (a domain whose folder is "" chooses
// every entry; one missing from the map chooses none).
bool restoreEntryChosen(std::string_view entryName, const std::vector<std::string>& selectedDomains,
                        const std::map<std::string, std::string>& roots, bool allFiles);

// Writes one entry below the target tree (opened at the target folder, as the account's user).
// A name that is absolute, holds a ".." element or names the target itself is skipped without an
// error, as are hard links, devices and other entries that are neither folders, files nor links.
// Folders are made 0750; a new file gets the entry's permission bits masked with 0755 (0644 when
// none remain), an existing file keeps its mode; an existing link in the file's place is refused.
// A symbolic link is made with the entry's target, replacing a file or link of its name (never
// following it); a folder of its name, or a target that is empty or too long, fails the entry.
Result<void> extractZipEntry(const system::HomeTree& target, struct archive* zip, struct archive_entry* entry);

// Loads the dump the reader stands at into the database: "invalid database name in backup: %q"
// for a name ValidDBName refuses. Development form: prints "[MOCK SQL] Restoring database <name>".
Result<void> importSQLFromZip(struct archive* zip, std::string_view database);

// Every file and every owned database (restoreFiles / restoreDatabases).
// `accounts` are the panel's account names, so that a dump of another account's database is
// skipped (accountOwnsDatabase).
Result<void> ExtractAndRestoreBackupZip(const std::string& zipPath, const std::string& targetDir, std::string_view user,
                                        bool restoreFiles, bool restoreDatabases,
                                        const std::vector<std::string>& accounts = {});

// The dumps of the selected (or, with allDatabases, all owned) databases, then, as the account's
// user, the entries restoreEntryChosen picks. Only the panel's own entries are taken as metadata
// and dumps (the first "metadata.json", and the last dump entry of each database that metadata
// lists); a file of the home that bears one of those names is restored as a file. Problems with single items are
// gathered and returned together; a failure to open the archive, to act as the user or to create the target folder is
// returned at once.
Result<void> ExtractAndRestoreGranularBackupZip(const std::string& zipPath, const std::string& targetDir,
                                                std::string_view user, const std::vector<std::string>& selectedDomains,
                                                const std::vector<std::string>& selectedDatabases,
                                                const nlohmann::json& domains, bool allFiles, bool allDatabases,
                                                const std::vector<std::string>& accounts = {});

// A regular file a restore would write: the entry's name, where it goes below the target, and the
// size it states (all that is ever written of it).
struct StatedFile {
  std::string name;
  std::string path;
  std::uint64_t bytes = 0;
};

// The files ExtractAndRestoreGranularBackupZip would write with the same selection, read from the
// archive's headers: what a restore's room is checked for before anything is written. A file
// entry that states no size fails.
Result<std::vector<StatedFile>> RestoreFileSizes(const std::string& zipPath, std::string_view user,
                                                 const std::vector<std::string>& selectedDomains,
                                                 const nlohmann::json& domains, bool allFiles);

// Reads the archive through once, every entry decompressed and checked, and makes sure that
// metadata.json is there; gives the databases it holds the panel's dumps of. A full restore calls it before
// it tears the old account down, so an unreadable archive costs nothing. A database the metadata
// lists without a dump is one the backup could not dump, not a damaged archive.
Result<std::set<std::string>> VerifyBackupZip(const std::string& zipPath);

// Removes the decrypted archive copies ("restore-*.zip" in the scratch folder) that a process
// killed during a restore left behind. Start-up calls it; errors are ignored.
void RemoveStaleRestoreCopies();

// The databases whose dumps (the panel's, as above) the archive holds, each read through to its end: a damaged one
// fails here, before a restore drops the live database it would replace.
Result<std::set<std::string>> BackupDumps(const std::string& zipPath);

}  // namespace korvel::backup
