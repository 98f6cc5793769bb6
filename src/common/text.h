// Everyday text shapes: joining pieces, splitting text into lines or fields, and the parent and
// last element of a "/" path. Views point into the caller's text, which must outlive them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::text {

// The pieces with the separator between each two; an empty piece still takes its place.
template <typename Range>
std::string join(const Range& pieces, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& piece : pieces) {
    if (!first) out += separator;
    out += piece;
    first = false;
  }
  return out;
}

// Every piece between separators, the empty ones included: "a,,b," gives "a", "", "b", "";
// the empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char separator);

// The lines of the text without their line feeds. A line feed ends a line rather than starts
// one, so a last empty piece is no line: "a\nb\n" and "a\nb" both give "a", "b"; "" gives none.
std::vector<std::string_view> lines(std::string_view text);

// The part of a "/" path after its last slash; the whole path when it has none.
constexpr std::string_view pathLeaf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The last element as basename(1) gives it: trailing slashes do not count, "/" stays "/" and the
// empty path is ".".
constexpr std::string_view baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  return pathLeaf(path);
}

// The part of a relative path before its last slash; empty (the tree's own root) when it has none.
constexpr std::string_view relativeParent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// The folder a path names its last element in, as dirname gives it: "." for a bare name and "/"
// for an element of the root.
constexpr std::string_view pathParent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace korvel::text
