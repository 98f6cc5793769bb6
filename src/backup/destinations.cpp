// The backup destinations as the runs and restores use them: the loader of a classic backup's
// SFTP destination, pinning a server key on first use, and the rules for local backup folders.
#include "backup/destinations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/fd_io.h"
#include "config/paths.h"
#include "database/backup_store.h"
#include "system/safety.h"
#include "system/secretbox.h"

namespace korvel::backup {
namespace {

constexpr std::string_view kDestinationProbe = ".korvel_write_test";
constexpr std::string_view kDestinationNotAbsolute = "local backup folder must be an absolute path such as /backup";

// The folder a local destination may not be, or be inside, with the form to name it by.
struct DestinationRefusedFolder {
  std::string listed;
  std::string compared;
};

std::vector<DestinationRefusedFolder> destinationRefusedFolders() {
  std::vector<std::string> listed = {
      config::homeBase(), "/etc",           "/usr", "/bin", "/sbin", "/lib", "/proc", "/sys", "/dev", "/boot",
      "/var/lib/mysql",   config::dataDir()};
  std::vector<DestinationRefusedFolder> out;
  for (std::string& folder : listed) {
    if (folder.empty()) continue;
    std::error_code ec;
    std::string absolute = std::filesystem::absolute(folder, ec).string();
    if (ec) absolute = folder;
    out.push_back({.listed = std::move(folder), .compared = system::CleanPath(absolute)});
  }
  return out;
}

// The refused folder that path equals or lies in. Both the path as written and the path with
// its existing part's links resolved are checked, so that a link cannot lead into /etc.
std::optional<std::string> destinationRefusedFolderOf(const std::string& cleaned) {
  std::vector<std::string> forms = {cleaned};
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(cleaned, ec);
  if (!ec) forms.push_back(system::CleanPath(resolved.string()));
  for (const DestinationRefusedFolder& folder : destinationRefusedFolders()) {
    std::vector<std::string> refused = {folder.compared};
    const std::filesystem::path real = std::filesystem::weakly_canonical(folder.compared, ec);
    if (!ec) refused.push_back(system::CleanPath(real.string()));
    for (const std::string& form : forms) {
      for (const std::string& base : refused) {
        if (system::IsWithin(base, form)) return folder.listed;
      }
    }
  }
  return std::nullopt;
}

// mkdir -p with mode 0700 for every folder it makes.
Result<void> destinationMakeFolders(const std::string& path) {
  std::string partial;
  std::size_t pos = 0;
  while (pos < path.size()) {
    const std::size_t next = path.find('/', pos + 1);
    partial = path.substr(0, next);
    pos = next == std::string::npos ? path.size() : next;
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return internal(errnoText(errno));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return internal(errnoText(errno));
  if (!S_ISDIR(st.st_mode)) return internal("not a directory");
  return {};
}

}  // namespace

Result<LoadedDestination> GetDestination(database::DB& db, std::string_view id) {
  database::BackupStore store(db);
  std::optional<database::BackupDestinationRow> row;
  if (!id.empty()) {
    if (auto found = store.Destination(id)) row = std::move(*found);
  }
  if (!row) {
    auto oldest = store.OldestSFTPDestination();
    if (oldest) row = std::move(*oldest);
  }
  if (!row) return badInput("no backup destination configured");
  if (row->Kind == "local") return badInput(std::string(kClassicBackupNeedsSftp));
  LoadedDestination out;
  out.id = row->ID;
  out.target.Host = row->Host;
  out.target.Port = static_cast<int>(row->Port);
  out.target.User = row->Username;
  out.target.RemotePath = row->RemotePath;
  out.target.HostKey = row->HostKey;
  out.target.UseKey = row->Auth == "key";
  out.target.Password = TRY(system::DecryptSecret(row->Password));
  return out;
}

void PinHostKey(database::DB& db, std::string_view id, std::string_view fingerprint) {
  if (id.empty() || fingerprint.empty()) return;
  (void)database::BackupStore(db).PinHostKey(id, fingerprint);
}

Result<void> TestLocalDestination(std::string_view path) {
  const std::string cleaned = system::CleanPath(path);
  if (!path.starts_with('/') || cleaned == "/" || path.find("..") != std::string_view::npos ||
      path.find('\0') != std::string_view::npos) {
    return badInput(std::string(kDestinationNotAbsolute));
  }
  if (auto refused = destinationRefusedFolderOf(cleaned)) {
    return badInput("local backup folder cannot be inside " + *refused);
  }
  if (auto made = destinationMakeFolders(cleaned); !made) {
    return badInput(fmt::format("cannot create {}: {}", cleaned, made.error().message()));
  }
  const std::string probe = cleaned + "/" + std::string(kDestinationProbe);
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    return failErrno(cleaned + " is not writable", err, ErrorKind::BadInput);
  }
  const bool written = ::write(fd, "ok", 2) == 2;
  const int writeErr = errno;
  const bool closed = ::close(fd) == 0;
  const int closeErr = errno;  // before the unlink below can change it
  if (!written || !closed) {
    (void)::unlink(probe.c_str());
    return failErrno(cleaned + " is not writable", written ? closeErr : writeErr, ErrorKind::BadInput);
  }
  (void)::unlink(probe.c_str());
  return {};
}

}  // namespace korvel::backup
