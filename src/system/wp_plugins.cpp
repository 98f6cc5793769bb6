#include "system/wp_plugins.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <string_view>

#include "common/fd_io.h"
#include "http/embedded.h"
#include "system/files.h"

namespace korvel::system {
namespace {

constexpr mode_t kWpPluginFolderMode = 0755;
constexpr mode_t kWpPluginFileMode = 0644;

// The folder's descriptor, opened below parent without following a link; created (and given its
// mode against the umask) when missing.
Result<FileDescriptor> wpPluginOpenFolder(int parent, const std::string& name, const std::string& shownPath) {
  bool created = false;
  if (::mkdirat(parent, name.c_str(), kWpPluginFolderMode) == 0) {
    created = true;
  } else if (errno != EEXIST) {
    return fileError("mkdir", shownPath, errno);
  }
  FileDescriptor folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return fileError("mkdir", shownPath, errno == ELOOP ? ENOTDIR : errno);
  if (created && ::fchmod(folder.get(), kWpPluginFolderMode) != 0) return fileError("chmod", shownPath, errno);
  return folder;
}

// Writes one file below its folder: a link or anything else but a regular file planted at the
// name is refused (a pipe would swallow the bytes or, with no reader, stall the copy), an existing
// file is truncated and given the plugin file mode.
Result<void> wpPluginWriteFile(int folder, const std::string& name, std::string_view bytes,
                               const std::string& shownPath) {
  auto failed = [&](int err) {
    return wrapped("failed to write file " + shownPath, Error(ErrorKind::Internal, errnoText(err)));
  };
  FileDescriptor file(
      ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kWpPluginFileMode));
  if (file.get() < 0) return failed(errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return failed(errno);
  if (!S_ISREG(info.st_mode)) {
    return wrapped("failed to write file " + shownPath, Error(ErrorKind::Internal, "not a regular file"));
  }
  if (::ftruncate(file.get(), 0) != 0) return failed(errno);
  if (::fchmod(file.get(), kWpPluginFileMode) != 0) return failed(errno);
  if (auto written = writeAll(file.get(), bytes); !written) {
    return wrapped("failed to write file " + shownPath, written.error());
  }
  return {};
}

}  // namespace

Result<void> ExtractPlugins(const std::string& targetFolder) {
  FileDescriptor target(::open(targetFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (target.get() < 0) return fileError("open", targetFolder, errno);
  auto shown = [&](std::string_view relative) {
    std::string full = targetFolder;
    full.append("/").append(relative);
    return full;
  };
  // Folders already opened, by their path relative to the tree's top.
  std::map<std::string, FileDescriptor, std::less<>> folders;
  for (const auto& [path, bytes] : http::wpPluginTree().files()) {
    int parent = target.get();
    std::size_t start = 0;
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start)) {
      const std::string_view folderPath = std::string_view(path).substr(0, slash);
      auto found = folders.find(folderPath);
      if (found == folders.end()) {
        FileDescriptor opened = TRY(wpPluginOpenFolder(parent, path.substr(start, slash - start), shown(folderPath)));
        found = folders.emplace(std::string(folderPath), std::move(opened)).first;
      }
      parent = found->second.get();
      start = slash + 1;
    }
    TRY_VOID(wpPluginWriteFile(parent, path.substr(start), bytes, shown(path)));
  }
  return {};
}

}  // namespace korvel::system
