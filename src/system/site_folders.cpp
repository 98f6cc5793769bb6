#include "system/site_folders.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "common/log.h"
#include "system/account_files.h"
#include "system/host_form.h"
#include "system/safety.h"
#include "system/user_runner.h"

namespace korvel::system {
namespace {

constexpr mode_t kSiteFolderMode = 0750;

// The folder as a path relative to the account's home; BadInput when it is not inside the home.
// The home itself gives "".
Result<std::string> siteFolderRel(std::string_view username, std::string_view folder) {
  TRY_VOID(CheckUsername(username));
  const std::string home = HomeDir(username);
  if (!IsWithin(home, folder)) return badInput("document root outside account home");
  return homeRelative(home, folder);
}

void siteFoldersMock(std::string_view what) {
  if (devMode()) log::stdoutLine(fmt::format("[MOCK] {}", what));
}

}  // namespace

Result<void> MakeSiteFolder(std::string_view username, std::string_view folder) {
  const std::string rel = TRY(siteFolderRel(username, folder));
  siteFoldersMock(fmt::format("Creating site folder: {}", CleanPath(folder)));
  return AsUser(username, [&]() -> Result<void> {
    const HomeTree tree = TRY(HomeTree::open(HomeDir(username)));
    TRY(tree.makeDirs(rel, kSiteFolderMode));
    return {};
  });
}

Result<void> MoveSiteFolder(std::string_view username, std::string_view from, std::string_view to) {
  const std::string source = TRY(siteFolderRel(username, from));
  const std::string dest = TRY(siteFolderRel(username, to));
  if (source.empty() || dest.empty()) return badInput("the home folder cannot be moved");
  siteFoldersMock(fmt::format("Moving site folder: {} -> {}", CleanPath(from), CleanPath(to)));
  return AsUser(username, [&]() -> Result<void> {
    const HomeTree tree = TRY(HomeTree::open(HomeDir(username)));
    const ParentAndLeaf a = TRY(tree.openParent(source));
    const ParentAndLeaf b = TRY(tree.openParent(dest));
    // NOREPLACE: a rename onto an empty folder would otherwise silently swallow it.
    if (::renameat2(a.dir.get(), a.leaf.c_str(), b.dir.get(), b.leaf.c_str(), RENAME_NOREPLACE) != 0) {
      return std::unexpected(homeFileError("rename", CleanPath(from), errno));
    }
    return {};
  });
}

Result<void> RemoveSiteFolder(std::string_view username, std::string_view folder) {
  const std::string rel = TRY(siteFolderRel(username, folder));
  if (rel.empty()) return badInput("the home folder cannot be removed");
  siteFoldersMock(fmt::format("Removing site folder: {}", CleanPath(folder)));
  return AsUser(username, [&]() -> Result<void> {
    const HomeTree tree = TRY(HomeTree::open(HomeDir(username)));
    Result<void> removed = removeTree(tree, rel);
    if (!removed && removed.error().kind() == ErrorKind::NotFound) return {};
    return removed;
  });
}

bool SiteFileExists(std::string_view username, std::string_view folder, std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return false;
  Result<std::string> rel = siteFolderRel(username, folder);
  if (!rel) return false;
  Result<HomeTree> tree = HomeTree::open(HomeDir(username));
  if (!tree) return false;
  const std::string path = rel->empty() ? std::string(name) : *rel + "/" + std::string(name);
  return tree->status(path, false).has_value();
}

}  // namespace korvel::system
