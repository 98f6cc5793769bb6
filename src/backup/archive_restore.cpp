#include "backup/archive_restore.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "common/fd_io.h"
#include "common/log.h"
#include "common/text.h"
#include "config/config.h"
#include "system/account_files.h"
#include "system/files.h"
#include "system/host_form.h"
#include "system/mariadb.h"
#include "system/safety.h"
#include "system/user_runner.h"

namespace korvel::backup {
namespace {

constexpr std::size_t kRestoreChunk = std::size_t{1} << 18;
// The most of an archive's metadata that is read, as the metadata readers of the store do.
constexpr std::size_t kRestoreMetadataCap = std::size_t{50} * 1024 * 1024;
// A stand-in root for the lexical confinement test of entry names: the target itself is a
// descriptor, not a path.
constexpr std::string_view kRestoreStandInRoot = "/restore-root";

struct RestoreArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using RestoreReader = std::unique_ptr<archive, RestoreArchiveFree>;

std::string restoreArchiveText(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "archive error";
}

Result<RestoreReader> openRestoreReader(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return failErrno("seek archive");
  RestoreReader a(archive_read_new());
  if (!a) return internal("cannot allocate an archive reader");
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_fd(a.get(), fd, kRestoreChunk) != ARCHIVE_OK) {
    return internal("not a valid zip file: " + restoreArchiveText(a.get()));
  }
  return a;
}

Result<system::FileDescriptor> openRestoreArchive(const std::string& zipPath) {
  system::FileDescriptor fd(::open(zipPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return failErrno("open", zipPath);
  return fd;
}

std::string restoreEntryName(archive_entry* entry) {
  if (const char* utf8 = archive_entry_pathname_utf8(entry)) return utf8;
  if (const char* raw = archive_entry_pathname(entry)) return raw;
  return {};
}

// Calls fn for every entry of the archive; a read error of a header ends the walk.
template <typename Fn>
Result<void> eachRestoreEntry(archive* a, Fn&& fn) {
  archive_entry* entry = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_WARN) return internal("read zip: " + restoreArchiveText(a));
    TRY_VOID(fn(entry, restoreEntryName(entry)));
  }
}

// Creates the folder and its missing parents with mode 0750 (as the caller's identity).
Result<void> makeRestoreTarget(const std::string& dir) {
  const std::string clean = system::CleanPath(dir);
  std::size_t pos = clean.starts_with('/') ? 1 : 0;
  while (pos <= clean.size()) {
    const std::size_t end = std::min(clean.find('/', pos), clean.size());
    const std::string prefix = clean.substr(0, end);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0750) != 0 && errno != EEXIST) {
      return failErrno("mkdir", prefix);
    }
    pos = end + 1;
  }
  return {};
}

// Opens the entry's file for writing beneath the target, never through a link: a new file with
// its final mode, or an existing regular file truncated (its mode kept).
Result<system::FileDescriptor> openRestoredFile(const system::HomeTree& target, const std::string& rel, mode_t mode) {
  system::FileDescriptor parent = TRY(target.makeDirs(text::relativeParent(rel), 0750));
  const std::string leaf(text::pathLeaf(rel));
  const std::string shown = target.path() + "/" + rel;
  system::FileDescriptor out(
      ::openat(parent.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.get() >= 0) {
    if (::fchmod(out.get(), mode) != 0) return std::unexpected(system::homeFileError("chmod", shown, errno));
    return out;
  }
  if (errno != EEXIST) return std::unexpected(system::homeFileError("open", shown, errno));
  out = system::FileDescriptor(::openat(parent.get(), leaf.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (out.get() < 0) return std::unexpected(system::homeFileError("open", shown, errno));
  struct stat info {};
  if (::fstat(out.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return internal(fmt::format("{} is not a regular file", rel));
  }
  if (::ftruncate(out.get(), 0) != 0) return std::unexpected(system::homeFileError("truncate", shown, errno));
  return out;
}

// A link target the restore refuses: empty, longer than the system takes, or holding a NUL
// (none of which a link on disk can have). Where it points is the account's own choice.
std::optional<std::string> restoreLinkTargetProblem(std::string_view target) {
  if (target.empty()) return "link has an empty target";
  if (target.size() >= PATH_MAX) return "link target is too long";
  if (target.find('\0') != std::string_view::npos) return "link target holds a NUL byte";
  return std::nullopt;
}

// Puts the link at rel beneath the target, replacing a file or link of that name: made under a
// fresh name in the same folder, then renamed over it, so nothing at rel is ever followed and a
// reader sees the old entry or the link, never neither. A folder at rel is left as it is.
Result<void> restoreLinkAt(const system::HomeTree& target, const std::string& rel, const std::string& linkTarget) {
  if (auto problem = restoreLinkTargetProblem(linkTarget)) return badInput(*problem);
  system::FileDescriptor parent = TRY(target.makeDirs(text::relativeParent(rel), 0750));
  const std::string leaf(text::pathLeaf(rel));
  const std::string shown = target.path() + "/" + rel;
  struct stat existing {};
  if (::fstatat(parent.get(), leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(existing.st_mode)) {
    return internal(fmt::format("{} is a folder; the link is not restored over it", rel));
  }
  std::string temporary;
  for (int attempt = 0;; ++attempt) {
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return failErrno("getrandom");
    temporary = fmt::format(".korvel-link-{:016x}", random);
    if (::symlinkat(linkTarget.c_str(), parent.get(), temporary.c_str()) == 0) break;
    if (errno != EEXIST || attempt >= 8) return std::unexpected(system::homeFileError("symlink", shown, errno));
  }
  // rename replaces the name itself: a link there is replaced, not followed; a folder that
  // appeared meanwhile makes it fail (EISDIR) and stays.
  if (::renameat(parent.get(), temporary.c_str(), parent.get(), leaf.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(parent.get(), temporary.c_str(), 0);
    return std::unexpected(system::homeFileError("rename", shown, err));
  }
  return {};
}

// The size a file entry states: what the restore's room was checked for, and all it may write.
Result<std::uint64_t> restoreStatedSize(archive_entry* entry, std::string_view name) {
  if (archive_entry_size_is_set(entry) == 0 || archive_entry_size(entry) < 0) {
    return badInput(fmt::format("{} states no size", name));
  }
  return static_cast<std::uint64_t>(archive_entry_size(entry));
}

Result<void> copyRestoredData(archive* zip, archive_entry* entry, int out, std::string_view name) {
  const std::uint64_t declared = TRY(restoreStatedSize(entry, name));
  std::vector<char> buffer(kRestoreChunk);
  std::uint64_t written = 0;
  for (;;) {
    const la_ssize_t n = archive_read_data(zip, buffer.data(), buffer.size());
    if (n < 0) return internal(fmt::format("read {}: {}", name, restoreArchiveText(zip)));
    if (n == 0) return {};
    written += static_cast<std::uint64_t>(n);
    // Checked before the write: not one byte past the stated size reaches the home.
    if (written > declared) return internal(fmt::format("data longer than the {} bytes it states", declared));
    TRY_VOID(writeAll(out, std::string_view(buffer.data(), static_cast<std::size_t>(n))));
  }
}

// Names are refused outright when absolute or when any element is "..", even where the result
// would stay inside the target: no archive the panel writes holds such a name.
bool unsafeRestoreName(std::string_view name) {
  if (name.starts_with('/') || name.starts_with('\\')) return true;
  std::size_t pos = 0;
  while (pos <= name.size()) {
    const std::size_t end = std::min(name.find_first_of("/\\", pos), name.size());
    if (name.substr(pos, end - pos) == "..") return true;
    pos = end + 1;
  }
  return false;
}

bool isDumpEntry(std::string_view name) { return name.starts_with(kBackupDumpFolder) && name.ends_with(".sql"); }

// Which entries of an archive are the panel's own and which are files of the home. The home is
// stored under its own names, so it may hold a "metadata.json" or a folder "_databases" of .sql
// files of its own, and those names read the same in every archive. What tells them apart is
// where the panel puts its entries: its metadata is the first entry of the archive, and the
// dump of each database that metadata lists is added after every file of the home. So the
// panel's metadata is the first entry named "metadata.json", and a dump is the last entry named
// "_databases/<database>.sql" for a database the metadata lists; every other entry, whatever its
// name, is a file and comes back as one. A home's own dump-named file is thus never loaded into a
// database, and archives written before read the same way (their metadata lists what they dumped).
struct RestorePanelEntries {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t metadata = kNone;
  std::map<std::size_t, std::string> dumps;  // position in the archive -> database
  std::vector<std::string> homeNames;        // the names of every other entry, in archive order

  bool owns(std::size_t position) const { return position == metadata || dumps.contains(position); }
};

std::vector<std::string> restoreListedDatabases(const std::string& metadataText) {
  const nlohmann::json metadata = nlohmann::json::parse(metadataText, nullptr, false);
  std::vector<std::string> names;
  if (!metadata.is_object()) return names;
  const auto listed = metadata.find("databases");
  if (listed == metadata.end() || !listed->is_array()) return names;
  for (const nlohmann::json& entry : *listed) {
    if (!entry.is_object()) continue;
    const auto name = entry.find("name");
    // The panel dumps no database of another name, so no such entry can be its.
    if (name != entry.end() && name->is_string() && system::ValidDBName(name->get<std::string>())) {
      names.push_back(name->get<std::string>());
    }
  }
  return names;
}

Result<std::string> readRestoreEntryText(archive* zip, std::string_view name) {
  std::string text;
  std::vector<char> buffer(kRestoreChunk);
  for (;;) {
    const la_ssize_t n = archive_read_data(zip, buffer.data(), buffer.size());
    if (n < 0) return badInput(fmt::format("backup entry {} cannot be read: {}", name, restoreArchiveText(zip)));
    if (n == 0) return text;
    if (text.size() + static_cast<std::size_t>(n) > kRestoreMetadataCap) {
      return badInput(fmt::format("backup entry {} is too large", name));
    }
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

// One pass over the entries' headers (and the metadata's data) of the archive open at fd.
Result<RestorePanelEntries> scanRestorePanelEntries(int fd) {
  RestoreReader zip = TRY(openRestoreReader(fd));
  RestorePanelEntries panel;
  std::vector<std::string> names;
  std::string metadata;
  TRY_VOID(eachRestoreEntry(zip.get(), [&](archive_entry* /*entry*/, const std::string& name) -> Result<void> {
    if (name == "metadata.json" && panel.metadata == RestorePanelEntries::kNone) {
      panel.metadata = names.size();
      metadata = TRY(readRestoreEntryText(zip.get(), name));
    }
    names.push_back(name);
    return {};
  }));
  for (const std::string& database : restoreListedDatabases(metadata)) {
    const std::string dumpName = fmt::format("{}{}.sql", kBackupDumpFolder, database);
    for (std::size_t position = names.size(); position-- > 0;) {
      if (names[position] != dumpName) continue;
      panel.dumps[position] = database;
      break;
    }
  }
  for (std::size_t position = 0; position < names.size(); ++position) {
    if (!panel.owns(position)) panel.homeNames.push_back(names[position]);
  }
  return panel;
}

// Where below the target an entry is written, or nothing for a name that is skipped.
std::optional<std::string> restoreTargetName(std::string_view name) {
  if (unsafeRestoreName(name)) return std::nullopt;
  const Result<std::string> joined = system::JoinWithin(kRestoreStandInRoot, name);
  if (!joined || *joined == kRestoreStandInRoot) return std::nullopt;
  return joined->substr(kRestoreStandInRoot.size() + 1);
}

}  // namespace

Result<void> restoreProblemsResult(const std::vector<std::string>& problems) {
  if (problems.empty()) return {};
  std::vector<std::string> shown(
      problems.begin(), problems.begin() + static_cast<std::ptrdiff_t>(std::min(problems.size(), kRestoreProblemCap)));
  if (problems.size() > kRestoreProblemCap) {
    shown.push_back(fmt::format("\u2026 and {} more", problems.size() - kRestoreProblemCap));
  }
  return internal(fmt::format("restore finished with problems: {}", fmt::join(shown, "; ")));
}

std::string backupDumpDatabase(std::string_view entryName) {
  if (!isDumpEntry(entryName)) return {};
  std::string_view base = text::pathLeaf(entryName);
  base.remove_suffix(4);
  return std::string(base);
}

bool accountOwnsDatabase(std::string_view user, std::string_view database) {
  return database == user ||
         (database.size() > user.size() && database.starts_with(user) && database[user.size()] == '_');
}

bool accountOwnsDatabase(std::string_view user, std::string_view database, const std::vector<std::string>& accounts) {
  if (!accountOwnsDatabase(user, database)) return false;
  // A database named after another account is that account's own.
  if (database != user && std::ranges::find(accounts, database) != accounts.end()) return false;
  const std::string_view owner = system::owningAccount(database, accounts);
  return owner.empty() || owner == user;
}

std::map<std::string, std::string> domainRelRoots(std::string_view user, const nlohmann::json& domains,
                                                  const std::vector<std::string>& entryNames) {
  const auto anyEntryBelow = [&](const std::string& folder) {
    const std::string prefix = folder + "/";
    return std::any_of(entryNames.begin(), entryNames.end(),
                       [&](const std::string& name) { return name.starts_with(prefix); });
  };
  const std::string home = system::CleanPath(system::HomeDir(user));
  std::map<std::string, std::string> roots;
  if (domains.is_array()) {
    for (const nlohmann::json& d : domains) {
      if (!d.is_object()) continue;
      const auto textOf = [&](const char* key) {
        const auto it = d.find(key);
        return it != d.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      const std::string name = textOf("name");
      const std::string root = textOf("document_root");
      std::string folder;
      const std::string clean = system::CleanPath(root);
      if (!root.empty() && clean != home && system::IsWithin(home, clean)) {
        folder = clean.substr(home == "/" ? 1 : home.size() + 1);
        if (!anyEntryBelow(folder)) folder.clear();
      }
      roots[name] = folder;
    }
  }
  if (!roots.contains("public_html")) roots["public_html"] = anyEntryBelow("public_html") ? "public_html" : "";
  return roots;
}

bool restoreEntryChosen(std::string_view entryName, const std::vector<std::string>& selectedDomains,
                        const std::map<std::string, std::string>& roots, bool allFiles) {
  if (allFiles) return true;
  const std::string name = system::CleanPath(entryName);
  return std::any_of(selectedDomains.begin(), selectedDomains.end(), [&](const std::string& domain) {
    const auto it = roots.find(domain);
    if (it == roots.end()) return false;
    const std::string& folder = it->second;
    return folder.empty() || name == folder || name.starts_with(folder + "/");
  });
}

Result<void> extractZipEntry(const system::HomeTree& target, struct archive* zip, struct archive_entry* entry) {
  const std::string name = restoreEntryName(entry);
  const std::optional<std::string> relName = restoreTargetName(name);
  if (!relName) return {};
  const std::string& rel = *relName;
  if (archive_entry_hardlink(entry) != nullptr) return {};
  const mode_t type = archive_entry_filetype(entry);
  if (type == AE_IFLNK || archive_entry_symlink(entry) != nullptr) {
    const char* linkTarget = archive_entry_symlink(entry);
    return restoreLinkAt(target, rel, linkTarget != nullptr ? linkTarget : "");
  }
  if (type == AE_IFDIR) {
    TRY(target.makeDirs(rel, 0750));
    return {};
  }
  if (type != AE_IFREG) return {};
  mode_t mode = archive_entry_perm(entry) & 0755;
  if (mode == 0) mode = 0644;
  const system::FileDescriptor out = TRY(openRestoredFile(target, rel, mode));
  return copyRestoredData(zip, entry, out.get(), name);
}

Result<void> importSQLFromZip(struct archive* zip, std::string_view database) {
  if (!system::ValidDBName(database))
    return badInput(fmt::format("invalid database name in backup: {}", system::QuotedText(database)));
  if (system::devMode()) {
    log::stdoutLine(fmt::format("[MOCK SQL] Restoring database {}\n", database));
    return {};
  }
  std::string buffer(kRestoreChunk, '\0');
  return system::ImportDatabaseDump(database, [&]() -> Result<std::string> {
    const la_ssize_t n = archive_read_data(zip, buffer.data(), buffer.size());
    if (n < 0) return internal(fmt::format("read dump of {}: {}", database, restoreArchiveText(zip)));
    return buffer.substr(0, static_cast<std::size_t>(n));
  });
}

Result<void> ExtractAndRestoreBackupZip(const std::string& zipPath, const std::string& targetDir, std::string_view user,
                                        bool restoreFiles, bool restoreDatabases,
                                        const std::vector<std::string>& accounts) {
  return ExtractAndRestoreGranularBackupZip(zipPath, targetDir, user, {}, {}, nlohmann::json(), restoreFiles,
                                            restoreDatabases, accounts);
}

Result<void> ExtractAndRestoreGranularBackupZip(const std::string& zipPath, const std::string& targetDir,
                                                std::string_view user, const std::vector<std::string>& selectedDomains,
                                                const std::vector<std::string>& selectedDatabases,
                                                const nlohmann::json& domains, bool allFiles, bool allDatabases,
                                                const std::vector<std::string>& accounts) {
  TRY_VOID(system::CheckUsername(user));
  Result<system::FileDescriptor> fd = openRestoreArchive(zipPath);
  // Each reader over the descriptor is done before the next one starts: they share its offset.
  const Result<RestorePanelEntries> scanned =
      fd ? scanRestorePanelEntries(fd->get()) : Result<RestorePanelEntries>(std::unexpected(fd.error()));
  if (!scanned) return wrapped("failed to open backup", scanned.error());
  const RestorePanelEntries& panel = *scanned;
  Result<RestoreReader> zip = openRestoreReader(fd->get());
  if (!zip) return wrapped("failed to open backup", zip.error());

  std::vector<std::string> problems;
  std::size_t position = 0;
  const auto dumpStep = [&](archive_entry* /*entry*/, const std::string& /*name*/) -> Result<void> {
    const auto dump = panel.dumps.find(position++);
    if (dump == panel.dumps.end()) return {};
    const std::string& database = dump->second;
    if (!accountOwnsDatabase(user, database, accounts)) {
      problems.push_back("skipped database not owned by account: " + database);
      return {};
    }
    const bool selected = allDatabases || std::find(selectedDatabases.begin(), selectedDatabases.end(), database) !=
                                              selectedDatabases.end();
    if (!selected) return {};
    if (auto imported = importSQLFromZip(zip->get(), database); !imported)
      problems.push_back(imported.error().message());
    return {};
  };
  if (auto walked = eachRestoreEntry(zip->get(), dumpStep); !walked) problems.push_back(walked.error().message());

  const std::map<std::string, std::string> roots = domainRelRoots(user, domains, panel.homeNames);
  if (allFiles || !selectedDomains.empty()) {
    TRY_VOID(system::AsUser(user, [&]() -> Result<void> {
      TRY_VOID(makeRestoreTarget(targetDir));
      const system::HomeTree tree = TRY(system::HomeTree::open(targetDir));
      RestoreReader files = TRY(openRestoreReader(fd->get()));
      std::size_t filePosition = 0;
      const auto fileStep = [&](archive_entry* entry, const std::string& name) -> Result<void> {
        if (panel.owns(filePosition++)) return {};
        if (!restoreEntryChosen(name, selectedDomains, roots, allFiles)) return {};
        if (auto written = extractZipEntry(tree, files.get(), entry); !written) {
          problems.push_back(name + ": " + written.error().message());
        }
        return {};
      };
      if (auto walked = eachRestoreEntry(files.get(), fileStep); !walked) problems.push_back(walked.error().message());
      return {};
    }));
  }
  return restoreProblemsResult(problems);
}

Result<std::vector<StatedFile>> RestoreFileSizes(const std::string& zipPath, std::string_view user,
                                                 const std::vector<std::string>& selectedDomains,
                                                 const nlohmann::json& domains, bool allFiles) {
  if (!allFiles && selectedDomains.empty()) return std::vector<StatedFile>{};
  const system::FileDescriptor fd = TRY(openRestoreArchive(zipPath));
  const RestorePanelEntries panel = TRY(scanRestorePanelEntries(fd.get()));
  RestoreReader zip = TRY(openRestoreReader(fd.get()));
  std::vector<StatedFile> files;
  std::size_t position = 0;
  // Headers only: the central directory states every size, nothing is inflated.
  TRY_VOID(eachRestoreEntry(zip.get(), [&](archive_entry* entry, const std::string& name) -> Result<void> {
    if (panel.owns(position++)) return {};
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr ||
        archive_entry_symlink(entry) != nullptr) {
      return {};
    }
    const std::optional<std::string> rel = restoreTargetName(name);
    if (!rel) return {};
    files.push_back({.name = name, .path = *rel, .bytes = TRY(restoreStatedSize(entry, name))});
    return {};
  }));
  if (allFiles) return files;
  const std::map<std::string, std::string> roots = domainRelRoots(user, domains, panel.homeNames);
  std::erase_if(files, [&](const StatedFile& f) { return !restoreEntryChosen(f.name, selectedDomains, roots, false); });
  return files;
}

Result<std::set<std::string>> VerifyBackupZip(const std::string& zipPath) {
  const system::FileDescriptor fd = TRY(openRestoreArchive(zipPath));
  const RestorePanelEntries panel = TRY(scanRestorePanelEntries(fd.get()));
  if (panel.metadata == RestorePanelEntries::kNone) return badInput("backup has no metadata.json");
  RestoreReader zip = TRY(openRestoreReader(fd.get()));
  std::vector<char> buffer(kRestoreChunk);
  TRY_VOID(eachRestoreEntry(zip.get(), [&](archive_entry* /*entry*/, const std::string& name) -> Result<void> {
    for (;;) {
      const la_ssize_t n = archive_read_data(zip.get(), buffer.data(), buffer.size());
      if (n < 0)
        return badInput(fmt::format("backup entry {} cannot be read: {}", name, restoreArchiveText(zip.get())));
      if (n == 0) return {};
    }
  }));
  std::set<std::string> dumps;
  for (const auto& [position, database] : panel.dumps) dumps.insert(database);
  return dumps;
}

void RemoveStaleRestoreCopies() {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(config::PrivateTmpDir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // unlink, not remove: a folder of that name is not ours to delete.
    if (name.starts_with("restore-") && name.ends_with(".zip")) ::unlink(it->path().c_str());
  }
}

Result<std::set<std::string>> BackupDumps(const std::string& zipPath) {
  const system::FileDescriptor fd = TRY(openRestoreArchive(zipPath));
  const RestorePanelEntries panel = TRY(scanRestorePanelEntries(fd.get()));
  RestoreReader zip = TRY(openRestoreReader(fd.get()));
  std::set<std::string> dumps;
  std::vector<char> buffer(kRestoreChunk);
  std::size_t position = 0;
  TRY_VOID(eachRestoreEntry(zip.get(), [&](archive_entry* /*entry*/, const std::string& name) -> Result<void> {
    const auto dump = panel.dumps.find(position++);
    if (dump == panel.dumps.end()) return {};
    for (;;) {
      const la_ssize_t n = archive_read_data(zip.get(), buffer.data(), buffer.size());
      if (n < 0) return internal(fmt::format("read {}: {}", name, restoreArchiveText(zip.get())));
      if (n == 0) break;
    }
    dumps.insert(dump->second);
    return {};
  }));
  return dumps;
}

}  // namespace korvel::backup
