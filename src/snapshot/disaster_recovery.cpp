/*
 * Rebuilds a server from a snapshot repository in a local folder or on an SFTP server.
 * DisasterRecovery reads the key file, opens the store, picks the server folder and the newest
 * fitting snapshots, then either lists them or restores. The server snapshot goes first, because
 * the accounts are planned from the panel database it brings back. Each account's user, files,
 * pools, sites, databases and crontab follow. Files are written beside their target and renamed
 * into place, and what stood there is kept under one suffix shared by the whole run. Account
 * problems are collected and printed, so one bad account does not stop the others.
 */
#include "snapshot/disaster_recovery.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <utility>

#include "backup/account_restore.h"
#include "backup/disk_room.h"
#include "backup/sftp.h"
#include "common/base64.h"
#include "common/fd_io.h"
#include "common/text.h"
#include "common/time_text.h"
#include "config/paths.h"
#include "database/account_store.h"
#include "database/backup_store.h"
#include "database/db.h"
#include "database/restore_store.h"
#include "snapshot/manifest.h"
#include "snapshot/repo.h"
#include "snapshot/restore.h"
#include "snapshot/store.h"
#include "system/crontab.h"
#include "system/files.h"
#include "system/host_form.h"
#include "system/known_hosts.h"
#include "system/linux_user.h"
#include "system/mariadb.h"
#include "system/nginx.h"
#include "system/phpfpm.h"
#include "system/process.h"
#include "system/safety.h"
#include "system/service_manager.h"

namespace korvel::snapshot {
namespace {

// Marks the text form of the key. It has 14 characters, so with the 43 characters of the encoded
// key a full line is 57 characters before its line ending.
constexpr std::string_view kDRKeyPrefix = "korvel-key-v1:";
// Bounds how much of a wrongly chosen file is read into memory. Both accepted forms of the key are
// far shorter.
constexpr std::size_t kDRKeyFileCap = 4096;
constexpr std::string_view kDRRepoFolder = "korvel-snapshots";
constexpr std::size_t kDRUnsafeShown = 20;

Error drBadKey() {
  return {ErrorKind::BadInput,
          "the key file holds neither a recovery key (korvel-key-v1:...) nor a 32-byte backup.key"};
}

Error drInternal(std::string message) { return {ErrorKind::Internal, std::move(message)}; }

// Moves an existing entry aside to path + suffix; a missing one is fine. rename never follows a
// link, so a link at path is moved as the link itself.
Result<void> drKeepAside(const std::string& path, std::string_view suffix) {
  // lstat describes the entry itself, so a dangling link counts as present and is moved too. Only
  // ENOENT means there is nothing to keep; another error stops the caller before it replaces
  // something it could not look at.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return fileError("stat", path, errno);
  }
  const std::string kept = path + std::string(suffix);
  if (::rename(path.c_str(), kept.c_str()) != 0) return fileError("rename", path, errno);
  return {};
}

// A new file beside path that nobody else can have made: O_EXCL with a name of this process.
Result<std::pair<system::FileDescriptor, std::string>> drCreateTemp(const std::string& path, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  const std::string folder(text::pathParent(path));
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = fmt::format("{}/.korvel-dr-{}-{}", folder, ::getpid(), counter.fetch_add(1));
    system::FileDescriptor fd(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<unsigned>(mode)));
    if (fd.get() >= 0) return std::make_pair(std::move(fd), std::move(temp));
    // Only a taken name, such as one left behind by an earlier process with the same id, is worth
    // another try. Errors like a missing folder or a full disk would come back on each attempt, so
    // they are returned at once.
    if (errno != EEXIST) return fileError("create", temp, errno);
  }
  return std::unexpected(drInternal("create a temporary file beside " + path + ": every name is taken"));
}

// Writes the whole content to a temporary file first and touches the existing entries only after
// that succeeded, so a read error or a full disk leaves the target as it was. Then the alsoAside
// files move away, then the old target, and last the new file takes the name. The parent folder
// must already exist; drRestoreServer and drKeepCrontab call drRealFolders for that.
Result<void> drPlace(const std::string& path, ByteReader& content, mode_t mode, std::string_view suffix,
                     const std::vector<std::string>& alsoAside) {
  struct stat info {};
  // A link, folder or device at the target is refused rather than moved aside. A missing target
  // passes, since lstat fails for it.
  if (::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    return std::unexpected(drInternal(path + " is not a regular file"));
  }
  auto created = drCreateTemp(path, mode);
  if (!created) return std::unexpected(created.error());
  auto& [fd, temp] = *created;
  // Filling is a lambda so that its several ways to fail share one unlink of the temporary file
  // below.
  auto fill = [&]() -> Result<void> {
    // open applies the process's umask to the mode it is given, so the exact mode is set again on
    // the descriptor.
    if (::fchmod(fd.get(), mode) != 0) return fileError("chmod", temp, errno);
    std::vector<char> buffer(std::size_t{1} << 20);
    while (true) {
      auto got = content.read(buffer);
      if (!got) return std::unexpected(Error::wrap("read " + path, got.error()));
      // A read of zero bytes is the end of the content. Empty content therefore gives an empty
      // file, not an error.
      if (*got == 0) break;
      if (auto written = writeAll(fd.get(), std::string_view(buffer.data(), *got)); !written) {
        return std::unexpected(Error::wrap("write " + temp, written.error()));
      }
    }
    // The data must be on disk before the rename. Otherwise a crash could leave the final name
    // pointing at a file whose content never arrived.
    if (::fsync(fd.get()) != 0) return fileError("sync", temp, errno);
    return {};
  };
  if (auto filled = fill(); !filled) {
    ::unlink(temp.c_str());
    return filled;
  }
  fd.reset();
  // The companions leave before the main file, so the new file never stands beside companions that
  // belong to the old one.
  for (const std::string& extra : alsoAside) {
    if (auto kept = drKeepAside(extra, suffix); !kept) {
      ::unlink(temp.c_str());
      return kept;
    }
  }
  if (auto kept = drKeepAside(path, suffix); !kept) {
    ::unlink(temp.c_str());
    return kept;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // unlink may change errno, so the reason for the failed rename is saved first.
    const int err = errno;
    ::unlink(temp.c_str());
    return fileError("rename", path, err);
  }
  // The renames are entries of the folder, which the sync of the file does not cover. Syncing the
  // folder makes the new name last through a crash.
  return system::syncFolder(std::string(text::pathParent(path)));
}

// Every element of the absolute path below "/" must be a real folder (or missing, then made
// 0755): a link there would carry the write elsewhere.
Result<void> drRealFolders(const std::string& folder) {
  std::string walked;
  std::string_view rest = folder;
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) break;
    const std::size_t slash = rest.find('/');
    walked += "/" + std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    struct stat info {};
    // lstat does not follow a link, so a link to a folder fails the S_ISDIR test below instead of
    // passing as a folder.
    if (::lstat(walked.c_str(), &info) != 0) {
      if (errno != ENOENT) return fileError("stat", walked, errno);
      if (::mkdir(walked.c_str(), 0755) != 0 && errno != EEXIST) return fileError("mkdir", walked, errno);
      continue;
    }
    if (!S_ISDIR(info.st_mode)) return std::unexpected(drInternal(walked + " is not a folder"));
  }
  return {};
}

// The server snapshot's nodes that a recovery writes, and where: the three fixed files go into
// the data directory, certificates below /etc/letsencrypt and the panel's MariaDB settings files
// below /etc/my.cnf.d. Any other node, and any path with "." or ".." elements, is left alone.
std::optional<std::string> drTargetOf(const snapshot::Node& node, const std::string& dataDir,
                                      const std::string& dbName) {
  // System calls take the path as a C string and would stop at the NUL, so the path written would
  // be shorter than the one checked here.
  if (node.Path.find('\0') != std::string::npos) return std::nullopt;
  for (std::string_view rest = node.Path; !rest.empty();) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part == "." || part == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (node.Type == "f") {
    if (node.Path == "korvel/tervane.db") return dataDir + "/" + dbName;
    if (node.Path == "korvel/secret.key") return dataDir + "/secret.key";
    if (node.Path == "korvel/backup_ssh_ed25519") return dataDir + "/backup_ssh_ed25519";
  }
  // Folders, files and links all pass here, since certificate trees use links. drRestoreServer
  // tells the types apart afterwards.
  if (node.Path.starts_with("/etc/letsencrypt/") && node.Path.find("//") == std::string::npos) return node.Path;
  if (node.Path.starts_with("/etc/my.cnf.d/") && node.Path.find("//") == std::string::npos) {
    const std::string name(text::pathLeaf(node.Path));
    // Only files with the zz-korvel name prefix are taken, so settings from other sources stay
    // untouched: /etc/my.cnf.d/zz-korvel.cnf is restored, /etc/my.cnf.d/server.cnf is not. Links
    // are not accepted below this folder.
    if (node.Type == "d" || (node.Type == "f" && name.starts_with("zz-korvel"))) return node.Path;
  }
  return std::nullopt;
}

// A path no capture writes: empty, NUL, or an empty, "." or ".." element after a leading "/".
// Such entries are left alone like any entry outside the recovered places, but named.
bool drUnsafePath(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return true;
  if (path.front() == '/') path.remove_prefix(1);
  for (;;) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

struct DRSource {
  std::shared_ptr<snapshot::Store> store;
  std::unique_ptr<snapshot::Repo> repo;
};

// The SFTP server's key this recovery trusts, learnt by a key exchange that sends no credential:
// one that root's known_hosts holds for the host, or one the person at the console confirmed
// after seeing its fingerprint. Under --yes nobody is asked, so an unknown key is refused.
Result<std::string> drTrustedHostKey(const DROptions& options) {
  system::SshLogin probe;
  probe.host = options.Host;
  probe.port = static_cast<int>(options.Port);
  system::HostKeySeen seen;
  {
    auto shown = system::SshConnection::handshake(probe, seen);
    if (!shown) return std::unexpected(shown.error());
  }
  if (seen.fingerprint.empty()) {
    return std::unexpected(Error(ErrorKind::Remote, "the SFTP server showed no host key"));
  }
  const system::KnownHostVerdict verdict =
      TRY(system::knownHostsFileVerdict(options.KnownHostsFile, options.Host, probe.port, seen.fingerprint));
  switch (verdict) {
    case system::KnownHostVerdict::Known:
      return seen.fingerprint;
    case system::KnownHostVerdict::Revoked:
      return std::unexpected(Error(ErrorKind::Remote, fmt::format("the SFTP server's host key {} is revoked in {}",
                                                                  seen.fingerprint, options.KnownHostsFile)));
    case system::KnownHostVerdict::Changed:
      return std::unexpected(
          Error(ErrorKind::Remote, fmt::format("the SFTP server's host key {} differs from the one {} holds for {} "
                                               "(possible man-in-the-middle); nothing was sent to it",
                                               seen.fingerprint, options.KnownHostsFile, options.Host)));
    case system::KnownHostVerdict::Unknown:
      break;
  }
  // A caller that supplies no Confirm function is treated like --yes: there is nobody to ask, so
  // the unknown key is refused.
  if (options.Yes || !options.Confirm) {
    return std::unexpected(
        Error(ErrorKind::Remote, fmt::format("the SFTP server's host key {} is not in {}; run without --yes to "
                                             "confirm it, or add the server's key to that file",
                                             seen.fingerprint, options.KnownHostsFile)));
  }
  if (!options.Confirm(fmt::format(
          "The SFTP server {} shows the host key {}. Type yes if this is its key: ", options.Host, seen.fingerprint))) {
    return std::unexpected(Error(ErrorKind::Remote, "the SFTP server's host key was not confirmed"));
  }
  return seen.fingerprint;
}

// A local folder wins when both kinds of destination are given. For SFTP the host key is settled
// before the session is opened with the user's password or key file.
Result<std::shared_ptr<snapshot::Store>> drOpenStore(const DROptions& options) {
  if (!options.Local.empty()) {
    std::error_code ec;
    // With the error code overload a folder that cannot be examined counts as absent instead of
    // throwing, so it too gives the NotFound error.
    if (!std::filesystem::is_directory(std::filesystem::path(options.Local) / kDRRepoFolder, ec)) {
      return std::unexpected(
          Error(ErrorKind::NotFound, fmt::format("{} holds no {}/ folder", options.Local, kDRRepoFolder)));
    }
    auto store = snapshot::NewLocalStore(options.Local);
    if (!store) return std::unexpected(store.error());
    return std::shared_ptr<snapshot::Store>(std::move(*store));
  }
  if (options.Host.empty() || options.User.empty()) {
    return std::unexpected(Error(ErrorKind::BadInput, "give --local <dir>, or --host and --user"));
  }
  if (options.Port < 1 || options.Port > 65535) return std::unexpected(Error(ErrorKind::BadInput, "invalid --port"));
  backup::SFTPTarget target;
  target.Host = options.Host;
  target.Port = static_cast<int>(options.Port);
  target.User = options.User;
  target.Password = options.Password;
  target.RemotePath = options.Path;
  target.KeyFile = options.SSHKeyFile;
  target.HostKey = TRY(drTrustedHostKey(options));
  backup::Remote<std::unique_ptr<backup::SftpSession>> opened = backup::Open(target);
  if (!opened.result) return std::unexpected(opened.result.error());
  // The session lives as long as the store's close function; closing the store ends it.
  auto session = std::make_shared<std::unique_ptr<backup::SftpSession>>(std::move(*opened.result));
  // The client belongs to the session and the store works through this reference, so the session
  // must outlive each use of the store. That is why the close function shares ownership of it.
  backup::SftpClient& client = *(*session)->sftp;
  auto close = [session]() { session->reset(); };
  return std::shared_ptr<snapshot::Store>(snapshot::NewSFTPStore(client, std::move(close), target.Root()));
}

// Picks the server folder without asking when the choice is clear. A wanted name must have a valid
// form but is not looked up in the listing; with no wanted name, exactly one valid folder must
// exist. Two or more give an error that lists them, so the caller can repeat the command with
// --server.
Result<std::string> drServerFolder(snapshot::Store& store, const std::string& wanted) {
  auto entries = store.List(kDRRepoFolder);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> servers;
  for (const snapshot::StoreEntry& entry : *entries) {
    if (entry.Dir && snapshot::ValidServerID(entry.Name)) servers.push_back(entry.Name);
  }
  if (!wanted.empty()) {
    if (!snapshot::ValidServerID(wanted)) return std::unexpected(Error(ErrorKind::BadInput, "invalid --server value"));
    return wanted;
  }
  if (servers.size() == 1) return servers[0];
  if (servers.empty()) return std::unexpected(Error(ErrorKind::NotFound, "the destination holds no server folder"));
  std::string names;
  for (const std::string& name : servers) names += (names.empty() ? "" : ", ") + name;
  return std::unexpected(
      Error(ErrorKind::BadInput, "the destination holds several servers; choose one with --server: " + names));
}

// The newest snapshot id not newer than at (ids sort by their time).
Result<std::optional<std::string>> drNewest(snapshot::Repo& repo, std::string_view kind, std::string_view user,
                                            const std::optional<std::chrono::system_clock::time_point>& at) {
  auto ids = repo.ListSnapshots(kind, user);
  if (!ids) return std::unexpected(ids.error());
  std::optional<std::string> best;
  for (const std::string& id : *ids) {
    const auto time = snapshot::SnapshotTime(id);
    if (!time || (at && *time > *at)) continue;
    if (!best || id > *best) best = id;
  }
  return best;
}

// Restores the server snapshot's allowed files; true when a MariaDB settings file came back.
Result<bool> drRestoreServer(snapshot::Repo& repo, const snapshot::Manifest& manifest, const DROptions& options,
                             std::string_view suffix, const DRPrint& print) {
  const std::string& dataDir = config::dataDir();
  const std::string dbName = std::filesystem::path(options.DBPath).filename().string();
  if (dataDir.empty() || dbName.empty()) return std::unexpected(drInternal("the data directory is not known"));
  const std::string dataPrefix = dataDir + "/";
  const std::string dbTarget = dataPrefix + dbName;
  std::size_t files = 0;
  bool mariadbSettings = false;
  std::vector<std::string> unsafe;
  for (const snapshot::Node& node : manifest.Nodes) {
    const std::optional<std::string> target = drTargetOf(node, dataDir, dbName);
    if (!target) {
      if (drUnsafePath(node.Path)) unsafe.push_back(system::QuotedText(node.Path));
      continue;
    }
    if (node.Type == "d") {
      // Creates the folder and its missing parents. A path that runs through a link, even one
      // restored earlier in this loop, is an error here.
      TRY_VOID(drRealFolders(*target));
      continue;
    }
    TRY_VOID(drRealFolders(std::string(text::pathParent(*target))));
    if (node.Type == "l") {
      if (node.Link.empty() || node.Link.find('\0') != std::string::npos) continue;
      // Unlike drPlace this accepts whatever stands at the target, since symlink fails when the
      // name exists. The stored link text is written unchanged, so relative links stay relative.
      TRY_VOID(drKeepAside(*target, suffix));
      if (::symlink(node.Link.c_str(), target->c_str()) != 0) return fileError("link", *target, errno);
      continue;
    }
    if (node.Type != "f" || node.Blob.empty()) continue;
    auto blob = repo.OpenBlob(node.Blob, node.Size);
    if (!blob) return std::unexpected(Error::wrap("read " + node.Path, blob.error()));
    // The panel's own files are root's alone whatever the snapshot says.
    const mode_t mode = target->starts_with(dataPrefix) ? 0600 : static_cast<mode_t>(node.Mode & 0777);
    // The database needs its own call because its companion files must be moved away with it.
    if (*target == dbTarget) {
      TRY_VOID(placeRecoveredDatabase(*target, **blob, suffix));
    } else {
      TRY_VOID(placeRecoveredFile(*target, **blob, mode, suffix));
    }
    // Only regular files reach this line, so restoring just the folder does not cause a restart.
    if (target->starts_with("/etc/my.cnf.d/")) mariadbSettings = true;
    ++files;
  }
  print(fmt::format("  panel database, keys, certificates and MariaDB settings: {} files", files));
  if (!unsafe.empty()) {
    const std::size_t count = unsafe.size();
    print(fmt::format("  skipped {} entries whose paths are not plain: {}", count,
                      text::join(capSnapshotProblems(std::move(unsafe), kDRUnsafeShown), ", ")));
  }
  return mariadbSettings;
}

// The host's service manager found on the administrator's search path (systemctl <action> <unit>,
// or service <unit> <action> without systemd); the trimmed combined output when it fails.
std::optional<std::string> drServiceAction(std::string_view action, std::string_view unit) {
  const std::vector<std::string> argv = system::ServiceCommand(unit, action);
  system::Command command;
  command.program = argv.front();
  command.args.assign(argv.begin() + 1, argv.end());
  // Hands the search path of this process to the child, so that the command is found where the
  // administrator's shell would find it.
  if (const char* path = std::getenv("PATH"); path != nullptr && *path != '\0') {
    command.env.push_back(std::string("PATH=") + path);
  }
  command.timeout = std::chrono::seconds(300);
  const system::ProcessResult result = system::runProcess(command);
  if (result.ok()) return std::nullopt;
  std::string output = result.output;
  while (!output.empty() && std::isspace(static_cast<unsigned char>(output.back())) != 0) output.pop_back();
  const auto first = output.find_first_not_of(" \t\r\n");
  return first == std::string::npos ? std::string("exit status " + std::to_string(result.exitCode))
                                    : output.substr(first);
}

bool drSystemUserExists(const std::string& name) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // getpwnam_r also returns 0 when the name is unknown and only leaves found null, so both
  // conditions are needed.
  return ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr;
}

// The accounts to restore: those of the panel (its rows keep their ids), or only the named ones.
// A named account the panel does not hold is a problem of its own.
struct DRAccountPlan {
  std::vector<database::AccountIdentity> accounts;
  std::vector<std::string> missing;
};

// Without names, every account of the panel is planned in the order of its username. With names,
// their given order is kept and repeats are dropped: bob, alice, bob gives bob and alice, so no
// account is restored twice in one run.
Result<DRAccountPlan> drPlanAccounts(database::DB& db, const std::vector<std::string>& wanted) {
  std::vector<database::AccountIdentity> all = TRY(database::AccountStore(db).Identities());
  std::ranges::sort(all, [](const auto& a, const auto& b) { return a.Username < b.Username; });
  DRAccountPlan plan;
  if (wanted.empty()) {
    plan.accounts = std::move(all);
    return plan;
  }
  for (const std::string& name : wanted) {
    const auto found = std::ranges::find(all, name, &database::AccountIdentity::Username);
    if (found == all.end()) {
      plan.missing.push_back(name);
    } else if (std::ranges::find(plan.accounts, name, &database::AccountIdentity::Username) == plan.accounts.end()) {
      plan.accounts.push_back(*found);
    }
  }
  return plan;
}

// The crontab of an account kept for the administrator instead of installed: <folder>/<user>,
// 0600, in a folder of root's alone.
Result<void> drKeepCrontab(const std::string& folder, const std::string& username, const std::string& text,
                           std::string_view suffix) {
  TRY_VOID(drRealFolders(folder));
  if (::chmod(folder.c_str(), 0700) != 0) return fileError("chmod", folder, errno);
  StringReader reader(text);
  return placeRecoveredFile(folder + "/" + username, reader, 0600, suffix);
}

// Whether the account's files fit on the disk beside the reserve, before its user or home is
// made: the files they overwrite give their room back. The quota is not asked: a recovery brings
// back what the server held, and an account that had grown past its package's quota would
// otherwise lose its files in the one restore meant to save them.
Result<void> drHomeRoom(const std::string& user, const snapshot::Manifest& manifest) {
  const std::string home = system::HomeDir(user);
  std::vector<std::string> paths;
  // Only regular files can replace content on the disk, so folders and links are left out of the
  // paths whose present size is credited.
  for (const snapshot::Node& node : manifest.Nodes) {
    if (node.Type == "f") paths.push_back(node.Path);
  }
  const backup::HomeRoom room{.quotaMB = 0, .usedBytes = 0, .freeBytes = TRY(backup::FreeBeyondReserve(home))};
  return backup::CheckHomeRoom(room, snapshotFileBytes(manifest.Nodes), TRY(backup::ReplacedBytes(home, paths)),
                               "the recovery of the account's files");
}

// Recreates the host side of one account whose panel rows are in place (they came back with the
// panel database, or this panel holds them): the system user and home, the files, the PHP pools
// and virtual hosts of its sites, its DNS records, databases with their users, and its crontab.
// The rows keep their ids. The problem lines; an empty list is a clean restore.
std::vector<std::string> drRestoreAccount(snapshot::Repo& repo, database::DB& db, const config::Config& cfg,
                                          const database::AccountIdentity& account, const snapshot::Manifest& manifest,
                                          const DROptions& options, std::string_view suffix) {
  std::vector<std::string> problems;
  const std::string& user = account.Username;
  if (auto valid = system::CheckUsername(user); !valid) return {valid.error().message()};
  // Metadata that is not an object is replaced by an empty one, so the lookups below find nothing
  // instead of throwing.
  nlohmann::json meta = manifest.Meta.is_object() ? manifest.Meta : nlohmann::json::object();
  if (auto room = drHomeRoom(user, manifest); !room) return {room.error().message()};

  if (!drSystemUserExists(user)) {
    // Asking for the old ids keeps numeric ownership the same as on the lost server. A field is
    // used only when it is an unsigned number that fits 32 bits: 1001 is taken, while -1, "1001"
    // and 4294967296 leave the slot at its default.
    system::LinuxUserIDs ids;
    if (const auto found = meta.find("linuxUser"); found != meta.end() && found->is_object()) {
      for (const auto& [field, slot] : {std::pair{"uid", &ids.uid}, std::pair{"gid", &ids.gid}}) {
        const auto value = found->find(field);
        if (value != found->end() && value->is_number_unsigned() && value->get<std::uint64_t>() <= UINT32_MAX) {
          *slot = static_cast<std::uint32_t>(value->get<std::uint64_t>());
        }
      }
    }
    if (auto made = system::CreateLinuxUserWithIDs(user, ids); !made) {
      return {"system user: " + made.error().message()};
    }
  }
  if (auto dirs = system::EnsureAccountDirs(user); !dirs) problems.push_back("folders: " + dirs.error().message());

  // The restorer normally opens a destination through this callback. Here the repository is
  // already open and is passed to each call, so the callback has nothing to open and only reports
  // an error.
  SnapshotRestorer restorer(
      db, cfg, [](std::string_view) -> Result<OpenedSnapshotRepo> { return notFound("no destination"); },
      importSnapshotDump);
  std::vector<std::string> files = restorer.snapRestoreFiles(repo, user, system::HomeDir(user), manifest.Nodes);
  problems.insert(problems.end(), files.begin(), files.end());

  backup::AccountRestorer accounts(db, cfg);
  // The set starts with the default pool, which is written even for an account without sites, and
  // removes repeats: sites on 8.2, 8.2 and 8.3 lead to the pools default, 8.2 and 8.3.
  std::set<std::string> versions{"default"};
  const std::vector<database::RestoredSite> sites =
      database::RestoreStore(db).SitesOfAccount(account.ID).value_or(std::vector<database::RestoredSite>{});
  for (const database::RestoredSite& site : sites) {
    if (!site.PHPVersion.empty()) versions.insert(site.PHPVersion);
  }
  for (const std::string& version : versions) {
    if (auto pool = system::WritePHPPool(user, version); !pool) {
      problems.push_back(fmt::format("PHP {} pool: {}", version, pool.error().message()));
    }
  }
  // A suspended account comes back suspended: its sites answer with the suspension page from the
  // start, and its user, pools, crontab and database users are switched off below.
  const bool suspended =
      database::AccountStore(db).Status(account.ID).value_or(std::nullopt).value_or("") == "suspended";
  if (suspended) {
    // Neither branch reloads nginx. drRestoreAccounts does that once after the last account, so
    // the restored sites go live together.
    for (const database::RestoredSite& site : sites) {
      if (auto done = system::ApplyVhost(site.Name, system::SuspendedVhost(site.Name), cfg.NginxConfigDir); !done) {
        problems.push_back(fmt::format("site {}: {}", site.Name, done.error().message()));
      }
    }
  } else {
    if (auto written = accounts.rewriteVhosts(account.ID, user); !written)
      problems.push_back(written.error().message());
  }

  // The account snapshot's records replace those of the panel snapshot only when it holds some.
  if (meta.contains("dnsRecords") && meta["dnsRecords"].is_array()) {
    if (auto dns = accounts.restoreDNS(meta, account.ID); !dns) problems.push_back(dns.error().message());
  }

  // The restore of the dumps needs the usernames of the whole panel, not just this one. If they
  // cannot be read, no dump is loaded, but the steps after this still run.
  if (auto names = database::AccountStore(db).Usernames(); !names) {
    problems.push_back("databases not restored: read the panel's accounts: " + names.error().message());
  } else {
    std::vector<std::string> dumps = restorer.snapRestoreDatabases(repo, manifest, user, nullptr, *names);
    problems.insert(problems.end(), dumps.begin(), dumps.end());
  }
  if (auto registered = accounts.registerDatabases(account.ID, user); !registered) {
    problems.push_back(registered.error().message());
  }
  // Runs after registerDatabases, so the panel knows the account's databases before their users
  // come back. Each user is tried alone, and a warning for one does not keep the next from being
  // restored.
  if (const auto found = meta.find("dbUsers"); found != meta.end() && found->is_array()) {
    for (const nlohmann::json& dbUser : *found) {
      if (!dbUser.is_object()) continue;
      std::string warning = accounts.restoreDBUser(meta, account.ID, user, backup::metadataText(dbUser, "username"));
      if (!warning.empty()) problems.push_back(std::move(warning));
    }
  }

  const std::string cron = backup::metadataText(meta, "cronJobs");
  // With NoCron no job may start on this machine, so a crontab with content is only stored for the
  // administrator. Otherwise the text is installed even when it is empty.
  if (options.NoCron) {
    if (!cron.empty()) {
      if (auto kept = drKeepCrontab(options.CrontabFolder, user, cron, suffix); !kept) {
        problems.push_back("crontab: " + kept.error().message());
      }
    }
  } else if (auto saved = system::saveCrontab(user, cron); !saved) {
    problems.push_back("crontab: " + saved.error().message());
  }
  // Runs after the crontab and the database users are in place, because there would be nothing to
  // switch off earlier.
  if (suspended) {
    if (auto locked = system::SetLinuxUserLocked(user, true); !locked) {
      problems.push_back("system user not locked: " + locked.error().message());
    }
    if (auto pools = system::SetPHPPoolsSuspended(user, true); !pools) {
      problems.push_back("PHP pools not suspended: " + pools.error().message());
    }
    // With NoCron no crontab was installed above, so there is none to suspend.
    if (!options.NoCron) system::setCrontabSuspended(user, true);
    for (const std::string& name :
         database::AccountStore(db).DatabaseUsernames(account.ID).value_or(std::vector<std::string>{})) {
      if (auto locked = system::SetDBUserLocked(name, true); !locked) {
        problems.push_back(fmt::format("database user {} not locked: {}", name, locked.error().message()));
      }
    }
  }
  return problems;
}

// Restores the data of every planned account from its newest snapshot not newer than --at;
// the names whose restore was not clean.
Result<std::vector<std::string>> drRestoreAccounts(snapshot::Repo& repo, const DROptions& options, bool restartMariaDB,
                                                   std::string_view suffix, const DRPrint& print) {
  auto db = database::DB::New(options.DBPath);
  if (!db) return std::unexpected(Error::wrap("open the panel database", db.error()));
  const DRAccountPlan plan = TRY(drPlanAccounts(**db, options.Accounts));
  std::vector<std::string> failed;
  for (const std::string& name : plan.missing) {
    print(fmt::format("  ! {}: the panel holds no such account", name));
    failed.push_back(name);
  }
  config::Config cfg;
  cfg.DBPath = options.DBPath;
  cfg.NginxConfigDir = options.NginxConfigDir;

  // The settings files that just came back take effect before any dump is loaded.
  if (restartMariaDB) {
    // A failed restart is printed and the restore goes on, so that files and sites still come
    // back; database errors then show up under each account.
    if (const std::optional<std::string> refused = drServiceAction("restart", "mariadb")) {
      print(fmt::format("  ! restarting MariaDB failed: {}", *refused));
    } else {
      print("  MariaDB restarted with the restored settings");
    }
  }
  for (const database::AccountIdentity& account : plan.accounts) {
    // Each account gets its own newest snapshot, which may be of another time than the server
    // snapshot. An empty id stands for none, and the account is then marked as failed while the
    // loop goes on.
    const std::string snapshotID = TRY(drNewest(repo, "account", account.Username, options.At)).value_or("");
    if (snapshotID.empty()) {
      print(fmt::format("  ! {}: no account snapshot", account.Username));
      failed.push_back(account.Username);
      continue;
    }
    auto manifest = repo.LoadManifest("account", account.Username, snapshotID);
    if (!manifest) {
      print(fmt::format("  ! {}: {}", account.Username, manifest.error().message()));
      failed.push_back(account.Username);
      continue;
    }
    print(fmt::format("Restoring {} from {}", account.Username, snapshotID));
    const std::vector<std::string> problems =
        capSnapshotProblems(drRestoreAccount(repo, **db, cfg, account, *manifest, options, suffix), 20);
    for (const std::string& problem : problems) print("  ! " + problem);
    if (problems.empty()) {
      print(fmt::format("  {}: {} files, {} databases", account.Username, manifest->Stats.Files,
                        manifest->Databases.size()));
    } else {
      failed.push_back(account.Username);
    }
  }
  if (options.NoCron && !plan.accounts.empty()) print(fmt::format("  crontabs saved under {}/", options.CrontabFolder));
  // Every site file is in place: one check of the whole configuration, then the reload.
  if (!plan.accounts.empty()) {
    if (auto reloaded = system::ReloadNginx(); !reloaded) {
      print("  ! nginx: " + reloaded.error().message());
    } else {
      print("  nginx configuration checked and reloaded");
    }
  }
  return failed;
}

// Accounts the repository holds that the restored panel does not know: made after its snapshot.
void drListNewerAccounts(const std::vector<std::string>& accounts, const std::string& dbPath, const DRPrint& print) {
  auto db = database::DB::New(dbPath);
  if (!db) return;
  database::AccountStore store(**db);
  std::vector<std::string> newer;
  for (const std::string& account : accounts) {
    auto found = store.FindIDByUsername(account);
    // The lookup must have succeeded and found no id. An account whose lookup failed is left out,
    // since it cannot be called new.
    if (found && !*found) newer.push_back(account);
  }
  if (newer.empty()) return;
  print("Accounts newer than the server snapshot (restore them from the snapshot screens):");
  for (const std::string& account : newer) print("  " + account);
}

}  // namespace

// DisasterRecovery calls this once and passes the text on, so all entries a run sets aside carry
// the same ending and can be found together.
std::string preDRSuffix(std::chrono::system_clock::time_point now) {
  return ".pre-dr-" + text::compactUtcStamp(std::chrono::system_clock::to_time_t(now));
}

// Accepts the 32 raw bytes or the text form with one optional line ending, "\n" or "\r\n". Other
// white space, a missing prefix or a wrong length gives the same error, which shows nothing of the
// content.
Result<std::array<unsigned char, backup::kBackupKeySize>> ParseRecoveryKey(std::string_view content) {
  std::array<unsigned char, backup::kBackupKeySize> key{};
  // The raw form is tested before a line ending is removed, because a raw key may itself end in
  // the byte of a newline. The prefix test keeps a cut-off text key that happens to be 32
  // characters long from being taken as raw bytes.
  if (content.size() == key.size() && !content.starts_with(kDRKeyPrefix)) {
    std::memcpy(key.data(), content.data(), key.size());
    return key;
  }
  if (content.ends_with("\n")) content.remove_suffix(1);
  if (content.ends_with("\r")) content.remove_suffix(1);
  if (!content.starts_with(kDRKeyPrefix)) return std::unexpected(drBadKey());
  content.remove_prefix(kDRKeyPrefix.size());
  // 32 bytes are 43 characters without padding; the last one carries 4 bits and 2 zero bits.
  if (content.size() != 43) return std::unexpected(drBadKey());
  auto decoded = text::decodeBase64(content, text::Base64Form::UrlSafe);
  if (!decoded) return std::unexpected(drBadKey());
  // The check for 43 characters fixes the decoded length at 32 bytes, so this copy fills the key
  // without reading past the decoded data. The decoded copy is wiped afterwards so that it does
  // not linger in memory.
  std::memcpy(key.data(), decoded->data(), key.size());
  ::explicit_bzero(decoded->data(), decoded->size());
  return key;
}

Result<std::array<unsigned char, backup::kBackupKeySize>> ReadRecoveryKeyFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging when the path is a pipe without a writer, and
  // O_NOFOLLOW refuses a link as the last element. The type is then checked on the open
  // descriptor, so the file examined is the very one that is read.
  system::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return fileError("open", path, errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fileError("stat", path, errno);
  if (!S_ISREG(info.st_mode)) return std::unexpected(Error(ErrorKind::BadInput, path + " is not a regular file"));
  std::string content;
  std::array<char, 1024> buffer{};
  // The loop goes on at exactly the cap, so that one more read can show whether the file is
  // longer. A file of 5000 bytes reaches 4096 after four reads, then 5000, and is refused below;
  // at most 5120 bytes are ever held.
  while (content.size() <= kDRKeyFileCap) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fileError("read", path, errno);
    }
    if (got == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(got));
  }
  if (content.size() > kDRKeyFileCap) return std::unexpected(drBadKey());
  return ParseRecoveryKey(content);
}

Result<void> placeRecoveredFile(const std::string& path, ByteReader& content, mode_t mode, std::string_view suffix) {
  return drPlace(path, content, mode, suffix, {});
}

// SQLite keeps recent changes in the -wal file and its index in -shm. Left beside the restored
// database, those of the old one could be applied to it, so they are moved away under the same
// suffix.
Result<void> placeRecoveredDatabase(const std::string& path, ByteReader& content, std::string_view suffix) {
  return drPlace(path, content, 0600, suffix, {path + "-wal", path + "-shm"});
}

// The key is read before the store is opened, so a wrong key file fails without any contact with
// the destination. An error after the restore began does not undo what is already placed; the
// earlier files remain beside the new ones under the suffix.
Result<void> DisasterRecovery(const DROptions& options, const DRPrint& print) {
  if (system::devMode()) return std::unexpected(Error(ErrorKind::BadInput, std::string(kDROnlyOnServer)));
  auto key = ReadRecoveryKeyFile(options.KeyFile);
  if (!key) return std::unexpected(key.error());
  auto store = drOpenStore(options);
  if (!store) return std::unexpected(store.error());
  std::shared_ptr<snapshot::Store> st = *store;
  auto closeStore = [&st]() { (void)st->Close(); };
  // The work is a lambda so that each early return inside it still passes the one closeStore call
  // below.
  auto run = [&]() -> Result<void> {
    auto server = drServerFolder(*st, options.Server);
    if (!server) return std::unexpected(server.error());
    auto repo = snapshot::OpenRepo(st, *key, *server, "", false);
    if (!repo) return std::unexpected(repo.error());
    snapshot::Repo& r = **repo;
    // Looked up before the mode is known because the list shows it as well. A missing server
    // snapshot is an error only when it has to be restored, so listing and AccountOnly work
    // without one.
    auto serverSnap = drNewest(r, "server", "", options.At);
    if (!serverSnap) return std::unexpected(serverSnap.error());
    auto accounts = r.ListAccounts();
    if (!accounts) return std::unexpected(accounts.error());
    // Listing returns before the first write, so it can be used to check the key and the
    // destination without changing the server.
    if (options.List) {
      print(fmt::format("Server {}:", *server));
      print(fmt::format("  [server] {}", serverSnap->value_or("(none)")));
      for (const std::string& account : *accounts) {
        auto newest = drNewest(r, "account", account, options.At);
        if (!newest) return std::unexpected(newest.error());
        print(fmt::format("  {} {}", account, newest->value_or("(none)")));
      }
      return {};
    }
    const std::string suffix = preDRSuffix(std::chrono::system_clock::now());
    bool restartMariaDB = false;
    if (!options.AccountOnly) {
      if (!*serverSnap) return std::unexpected(Error(ErrorKind::NotFound, "no server snapshot to restore"));
      print(fmt::format("Restoring the server snapshot {}", **serverSnap));
      auto manifest = r.LoadManifest("server", "", **serverSnap);
      if (!manifest) return std::unexpected(manifest.error());
      restartMariaDB = TRY(drRestoreServer(r, *manifest, options, suffix, print));
      // The key the snapshots were sealed with becomes this server's backup key again.
      const std::string keyBytes(reinterpret_cast<const char*>(key->data()), key->size());
      StringReader keyReader(keyBytes);
      TRY_VOID(placeRecoveredFile(backup::BackupKeyPath(), keyReader, 0600, suffix));
      if (options.NoCron) {
        // A test restore beside the running server must never write into its repository.
        auto db = database::DB::New(options.DBPath);
        if (!db) return std::unexpected(Error::wrap("open the restored panel database", db.error()));
        TRY_VOID(database::BackupStore(**db).StopSchedulesOfTestRestore());
        print("  snapshot schedules and backup jobs of the restored panel stopped (--no-cron)");
      }
    }
    // Failed accounts do not cut the run short: the newer accounts are still listed, and only then
    // does the call return an error with all the failed names.
    std::vector<std::string> failed;
    if (!options.PanelOnly) failed = TRY(drRestoreAccounts(r, options, restartMariaDB, suffix, print));
    // With AccountOnly no server snapshot was restored, so comparing the accounts with its age
    // would mean nothing.
    if (!options.AccountOnly) drListNewerAccounts(*accounts, options.DBPath, print);
    if (!failed.empty()) {
      return std::unexpected(Error(ErrorKind::Internal, "the data of these accounts was not fully restored: " +
                                                            text::join(failed, ", ") + " (see the lines above)"));
    }
    return {};
  };
  Result<void> result = run();
  closeStore();
  return result;
}

}  // namespace korvel::snapshot
