// Search by name or content and replace across a folder tree of an account's home. Files are
// opened with O_NONBLOCK and accepted only when the opened descriptor is a regular file, and at
// most its fstat size is read: a FIFO, a device or a link to /dev/zero can neither hang a walk
// nor fill memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "system/account_files.h"

namespace korvel::system {

inline constexpr std::size_t kSearchMaxHits = 100;
inline constexpr std::uint64_t kSearchMaxFileBytes = 1500000;
inline constexpr std::size_t kSearchMaxLineBytes = 1048576;
// A listed file larger than this is passed over by replace: it is held whole in memory.
inline constexpr std::uint64_t kReplaceMaxFileBytes = 64ULL << 20;

struct SearchHit {
  std::string path;  // home-relative, "/" after a folder
  std::int64_t line = 0;
  std::string text;
};

// Walks rootRel; byName: names containing the needle (folders as "Directory: name"), else lines.
Result<std::vector<SearchHit>> searchTree(const HomeTree& tree, std::string_view rootRel, std::string_view query,
                                          bool byName);
// The searchable files below rootRel, in walk order (home-relative).
Result<std::vector<std::string>> searchableFiles(const HomeTree& tree, std::string_view rootRel);

// The text with every byte sequence lower-cased by the simple mapping; invalid bytes kept.
std::string lowerSimple(std::string_view text);
// Replaces, without overlap from the left, the runs of text whose simple lower-case forms equal
// query's; returns the count and the new text.
std::pair<std::size_t, std::string> caseInsensitiveReplace(std::string_view text, std::string_view query,
                                                           std::string_view replacement);
// The exact-case rule: exact occurrences when there are any, else the case-insensitive ones.
std::pair<std::size_t, std::string> replaceText(std::string_view text, std::string_view query,
                                                std::string_view replacement);

// Replaces in one home-relative file, through a link to its target inside the home; 0 when it
// was passed over (unreadable, not regular, a link leading out of the home, too large, no
// match, or the write failed).
std::size_t replaceInFile(const HomeTree& tree, std::string_view rel, std::string_view query,
                          std::string_view replacement);

}  // namespace korvel::system
