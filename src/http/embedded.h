// A read-only file tree compiled into the executable (the web interface, the WordPress plugins). Generated code
// (cmake/EmbedFiles.cmake) fills it; header-only so that the generated library needs nothing else.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace korvel::http {

class EmbeddedTree {
 public:
  explicit EmbeddedTree(std::string root) : root_(std::move(root)) {}

  void add(std::string path, std::string_view bytes) {
    // Every parent of a file is a folder of the tree.
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      folders_.insert(path.substr(0, slash));
    }
    files_.emplace(std::move(path), bytes);
  }

  // The folder the tree was built from ("web/out"), for messages.
  const std::string& root() const { return root_; }
  bool empty() const { return files_.empty(); }

  // Bytes of a file by its clean relative path ("assets/app.js").
  std::optional<std::string_view> file(std::string_view path) const {
    auto it = files_.find(path);
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  bool isFolder(std::string_view path) const { return folders_.find(path) != folders_.end(); }

  const std::map<std::string, std::string_view, std::less<>>& files() const { return files_; }

 private:
  std::string root_;
  std::map<std::string, std::string_view, std::less<>> files_;
  std::set<std::string, std::less<>> folders_;
};

// The web interface built from web/out.
const EmbeddedTree& webTree();
// The panel's WordPress plugins (assets/custom_plugins), one folder per plugin slug.
const EmbeddedTree& wpPluginTree();

}  // namespace korvel::http
