/*
 * Finds a query in names or file lines below a folder, lists searchable files and replaces text in
 * one file. Walker does the traversal and passes entries to callbacks; searchTree and
 * searchableFiles differ in the callbacks they install. Names and contents are lower-cased before
 * they are compared with a lower-cased query. That can change byte lengths, so matches are carried
 * back to the original text: searchContent steps through the lines of both forms together, and
 * caseInsensitiveReplace uses the offset table from lowerMapped. Entries that cannot be read are
 * passed over.
 */
#include "system/file_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>

#include "common/escape.h"
#include "system/safety.h"
#include "system/unicode_lower.h"

namespace korvel::system {
namespace {

// Compared with the lower-cased name from its last dot on, so an entry needs its dot and must be
// lower case. The array size has to grow with the list.
constexpr std::array<std::string_view, 19> kUnsearchedExtensions = {
    ".gz",  ".bin", ".gif", ".eot", ".exe", ".ico", ".jpg",  ".mp3",  ".mp4",  ".pdf",
    ".png", ".rar", ".tar", ".zip", ".svg", ".ttf", ".jpeg", ".woff", ".woff2"};

// The comparison is exact in case: "Vendor" is still walked.
bool skippedFolder(std::string_view name) {
  return name.starts_with('.') || name == "node_modules" || name == "vendor";
}

// "README" has no dot and is searched; "Photo.JPG" is tested as ".jpg" and refused; "a.tar.gz" is
// tested as ".gz".
bool searchableName(std::string_view name) {
  if (name.starts_with('.')) return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return true;
  std::string ext(name.substr(dot));
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return std::find(kUnsearchedExtensions.begin(), kUnsearchedExtensions.end(), ext) == kUnsearchedExtensions.end();
}

// Lower-cases text that is all ASCII into out (whose storage is reused from file to file), eight
// bytes at a time; false when a byte is not ASCII. Most files of a site are, and lowering is most
// of a content search's time.
bool lowerAsciiInto(std::string_view text, std::string& out) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  out.resize(text.size());
  const char* in = text.data();
  char* to = out.data();
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    // memcpy allows any alignment. Byte order does not matter, as the steps below treat each byte
    // alone.
    std::memcpy(&word, in + i, 8);
    if ((word & kHigh) != 0) return false;
    // High bit of each byte: at least 'A', and above 'Z' (bytes are below 0x80 here).
    const std::uint64_t atLeastA = word + (0x80 - 'A') * kOnes;
    // 'A' (0x41) plus 0x3F is 0x80 and sets the high bit. 'Z' (0x5A) plus 0x25 is 0x7F and does
    // not, while '[' plus 0x25 is 0x80 and does. The largest sum, 0x7F plus 0x3F, is 0xBE, so
    // nothing carries into the next byte.
    const std::uint64_t aboveZ = word + (0x7F - 'Z') * kOnes;
    // 0x80 shifted right by two is 0x20, which turns 'A' (0x41) into 'a' (0x61). Bytes outside A
    // to Z get a zero bit and stay unchanged.
    word |= ((atLeastA & ~aboveZ) & kHigh) >> 2;
    std::memcpy(to + i, &word, 8);
  }
  // The last bytes, at most seven, go one by one.
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c >= 0x80) return false;
    to[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return true;
}

// Lower-cases text; starts[i] is the offset in text of the character whose lower form begins at
// out offset i (filled only at character starts, plus the end).
std::string lowerMapped(std::string_view text, std::vector<std::size_t>* starts) {
  std::string out;
  // The fast path records no offsets, so it is taken only when no table is wanted.
  if (starts == nullptr && lowerAsciiInto(text, out)) return out;
  out.clear();
  out.reserve(text.size());
  // Each character takes at least one byte of text and at most four as UTF-8, so four slots per
  // byte and one for the end are enough. The table is cut to its real length at the end.
  if (starts != nullptr) starts->assign(text.size() * 4 + 1, 0);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (starts != nullptr) (*starts)[out.size()] = i;
    if (byte < 0x80) {
      out += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte);
      ++i;
      continue;
    }
    const Rune rune = DecodeRune(text.substr(i));
    // The size tells an undecodable byte from a real U+FFFD in the text, which takes three bytes.
    if (rune.value == 0xFFFD && rune.size == 1) {
      out += text[i];  // an invalid byte stays as it is
    } else {
      text::appendUtf8(out, SimpleLower(rune.value));
    }
    i += rune.size;
  }
  if (starts != nullptr) {
    (*starts)[out.size()] = text.size();
    starts->resize(out.size() + 1);
  }
  return out;
}

std::string_view trimBlank(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  const std::size_t first = s.find_first_not_of(kBlank);
  // Past this test a non-blank byte exists, so find_last_not_of below cannot give npos.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

// The line hits of one file's bytes.
void searchContent(std::string_view data, std::string_view needle, const std::string& rel, std::vector<SearchHit>& hits,
                   std::string& lowered) {
  // A line that does not fit in 1 MiB with its line feed ends the search of the file.
  std::size_t end = data.size();
  // The line feed is counted even where the last line has none: 1048575 bytes of text fit, 1048576
  // do not. The lines before the long one are still searched.
  for (std::size_t pos = 0; pos < data.size();) {
    const void* lf = std::memchr(data.data() + pos, '\n', data.size() - pos);
    const std::size_t lineEnd = lf != nullptr ? static_cast<const char*>(lf) - data.data() : data.size();
    if (lineEnd - pos + 1 > kSearchMaxLineBytes) {
      end = pos;
      break;
    }
    pos = lineEnd + 1;
  }
  data = data.substr(0, end);
  // Lower-casing keeps the line feeds: only the lengths of lines change.
  if (!lowerAsciiInto(data, lowered)) lowered = lowerMapped(data, nullptr);
  const std::string_view low(lowered);
  std::int64_t lineNo = 1;
  // The two line starts move together, one in the lowered text and one in the original. For
  // "One\nTwo two\nsix" and needle "two", the match at 4 lies past the line feed at 3, so both
  // starts become 4 and lineNo 2. The hit is "Two two", and the search goes on at 12, past the
  // second "two".
  std::size_t lowLineStart = 0;
  std::size_t origLineStart = 0;
  std::size_t from = 0;
  while (hits.size() < kSearchMaxHits) {
    const auto* found =
        static_cast<const char*>(::memmem(low.data() + from, low.size() - from, needle.data(), needle.size()));
    if (found == nullptr) break;
    const std::size_t at = static_cast<std::size_t>(found - low.data());
    // Advance both cursors line by line to the line holding the match.
    for (;;) {
      const std::size_t lowLf = low.find('\n', lowLineStart);
      if (lowLf == std::string_view::npos || lowLf >= at) break;
      lowLineStart = lowLf + 1;
      // Both forms have the same number of line feeds, so one found in the lowered text has its
      // partner here and find cannot give npos.
      origLineStart = data.find('\n', origLineStart) + 1;
      ++lineNo;
    }
    std::size_t origEnd = data.find('\n', origLineStart);
    if (origEnd == std::string_view::npos) origEnd = data.size();
    const std::size_t lowEnd = std::min(low.find('\n', lowLineStart), low.size());
    if (at + needle.size() <= lowEnd) {
      hits.push_back(
          SearchHit{rel, lineNo, std::string(trimBlank(data.substr(origLineStart, origEnd - origLineStart)))});
    }
    // One hit per line: go on after this line.
    from = lowEnd + 1;
    // Without this test low.size() - from could wrap around in the next memmem call, as both are
    // unsigned.
    if (from >= low.size()) break;
  }
}

std::string childRel(const std::string& dir, std::string_view name) {
  return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
}

// Sorting decides which hits are kept when the limit cuts a search short. A duplicate is listed
// because closedir closes its descriptor, while the walk still needs dirFd.
Result<std::vector<std::string>> sortedEntries(int dirFd) {
  const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (dir == nullptr) {
    if (copy >= 0) ::close(copy);
    return internal("cannot list folder");
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view n(entry->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Reads a searchable file's bytes: a link through the home, anything else at its folder; at most
// the opened file's size (and never past the search limit).
Result<void> readSearchable(const HomeTree& tree, int dirFd, const std::string& name, const std::string& rel, bool link,
                            std::uint64_t cap, std::string& data) {
  OpenedFile file = link ? TRY(openRegularBeneath(tree, rel)) : TRY(openRegularAt(dirFd, name));
  // data is allocated once at this size; a file that grows after it was opened is not read
  // further.
  const auto size = static_cast<std::size_t>(std::min(static_cast<std::uint64_t>(file.info.st_size), cap));
  data.resize(size);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(file.fd.get(), data.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(homeFileError("read", rel, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A file that shrank yields fewer bytes; the unread tail is cut so it is not searched.
  data.resize(got);
  return {};
}

// A callback that returns false ends the folder at hand. The folders above go on until done() is
// true, so a callback that wants to end the whole walk needs done() to agree with it.
struct Walker {
  const HomeTree& tree;
  // Called for every file entry (not a folder, name not hidden); false stops the walk.
  std::function<bool(int dirFd, const std::string& name, const std::string& rel, const struct stat& info)> onFile;
  std::function<bool(const std::string& name, const std::string& rel)> onFolder;
  std::function<bool()> done;

  void folder(int dirFd, const std::string& rel) {
    auto names = sortedEntries(dirFd);
    if (!names) return;
    for (const std::string& name : *names) {
      if (done()) return;
      struct stat info {};
      // Links are not followed here, so a link to a folder goes to onFile and is not descended
      // into. A cycle of links therefore cannot trap the walk.
      if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const std::string child = childRel(rel, name);
      if (S_ISDIR(info.st_mode)) {
        if (skippedFolder(name)) continue;
        if (onFolder && !onFolder(name, child)) return;
        // O_NOFOLLOW still holds if the entry was exchanged for a link after the stat. A folder
        // that cannot be opened is left out.
        FileDescriptor sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.get() >= 0) folder(sub.get(), child);
        continue;
      }
      if (name.starts_with('.')) continue;
      if (!onFile(dirFd, name, child, info)) return;
    }
  }

  void run(std::string_view rootRel) {
    const std::string root(rootRel);
    // Without a slash rfind gives npos, and adding 1 wraps to 0, so "b" gives "b" just as "a/b"
    // does.
    const std::string rootName = root.empty() ? std::string() : root.substr(root.rfind('/') + 1);
    auto info = tree.status(root, false);
    if (!info) return;
    if (S_ISDIR(info->st_mode)) {
      // The starting folder obeys the same filter: a walk from "x/vendor" reports nothing. The
      // home has an empty name and is exempt.
      if (!rootName.empty() && skippedFolder(rootName)) return;
      if (!root.empty() && onFolder && !onFolder(rootName, root)) return;
      auto dir = tree.openBeneath(root, O_RDONLY | O_DIRECTORY, 0, false);
      if (dir) folder(dir->get(), root);
      return;
    }
    if (rootName.starts_with('.')) return;
    auto parent = tree.openParent(root);
    // A single file is handed over by parent folder and leaf, as during a walk. Nothing is left to
    // stop, so the result is dropped.
    if (parent) (void)onFile(parent->dir.get(), parent->leaf, root, *info);
  }
};

// For a link, st_size is the length of the link itself. The size of its target is bounded later,
// by the cap in readSearchable or the limit in replaceInFile.
bool searchableEntry(const std::string& name, const struct stat& info) {
  return searchableName(name) && static_cast<std::uint64_t>(info.st_size) <= kSearchMaxFileBytes;
}

}  // namespace

std::string lowerSimple(std::string_view text) { return lowerMapped(text, nullptr); }

Result<std::vector<SearchHit>> searchTree(const HomeTree& tree, std::string_view rootRel, std::string_view query,
                                          bool byName) {
  const std::string needle = lowerSimple(query);
  std::vector<SearchHit> hits;
  std::string content;  // one file's bytes and their lower-case form, their storage reused
  std::string lowered;
  // The limit tested here is the one onFile returns, so a full list ends every level of the walk.
  // onFolder can return true after the last hit because done() is asked before the next entry.
  Walker walker{tree, {}, {}, [&] { return hits.size() >= kSearchMaxHits; }};
  if (byName) {
    walker.onFolder = [&](const std::string& name, const std::string& rel) {
      if (lowerSimple(name).find(needle) != std::string::npos) {
        hits.push_back(SearchHit{rel + "/", 0, "Directory: " + name});
      }
      return true;
    };
  }
  walker.onFile = [&](int dirFd, const std::string& name, const std::string& rel, const struct stat& info) {
    if (byName) {
      if (lowerSimple(name).find(needle) != std::string::npos) hits.push_back(SearchHit{rel, 0, name});
      return hits.size() < kSearchMaxHits;
    }
    // A hit is one line, so a query with a line feed cannot match; the file is not even read.
    if (!searchableEntry(name, info) || needle.find('\n') != std::string::npos) return true;
    if (readSearchable(tree, dirFd, name, rel, S_ISLNK(info.st_mode), kSearchMaxFileBytes, content)) {
      searchContent(content, needle, rel, hits, lowered);
    }
    return hits.size() < kSearchMaxHits;
  };
  walker.run(rootRel);
  return hits;
}

Result<std::vector<std::string>> searchableFiles(const HomeTree& tree, std::string_view rootRel) {
  std::vector<std::string> files;
  // There is no limit on the list, so the walk covers the whole tree.
  Walker walker{tree, {}, {}, [] { return false; }};
  walker.onFile = [&](int, const std::string& name, const std::string& rel, const struct stat& info) {
    // Judged by name and size without opening the file, so the list may hold entries that
    // replaceInFile later passes over.
    if (searchableEntry(name, info)) files.push_back(rel);
    return true;
  };
  walker.run(rootRel);
  return files;
}

// Finds matches in the lowered text and cuts at the matching offsets of the original. If a
// three-byte character lowers to one byte and "B" follows, starts is 0, 3, 4; query "b" matches at
// 1, so bytes 3 to 4 are replaced and the first character is kept as written.
std::pair<std::size_t, std::string> caseInsensitiveReplace(std::string_view text, std::string_view query,
                                                           std::string_view replacement) {
  const std::string needle = lowerSimple(query);
  // An empty needle would match at from without moving it, and the loop would not end.
  if (needle.empty()) return {0, std::string(text)};
  std::vector<std::size_t> starts;
  const std::string lowered = lowerMapped(text, &starts);
  std::string out;
  std::size_t count = 0;
  std::size_t copiedTo = 0;  // offset in text
  std::size_t from = 0;      // offset in lowered
  for (;;) {
    const std::size_t at = lowered.find(needle, from);
    if (at == std::string::npos) break;
    const std::size_t origStart = starts[at];
    // The table has an entry for the end of the text, so a match that reaches the end is covered.
    const std::size_t origEnd = starts[at + needle.size()];
    out.append(text.substr(copiedTo, origStart - copiedTo));
    out.append(replacement);
    copiedTo = origEnd;
    // Going on after the match prevents overlap: "aa" in "aaa" counts once and the last "a" is
    // copied.
    from = at + needle.size();
    ++count;
  }
  out.append(text.substr(copiedTo));
  return {count, std::move(out)};
}

// In "Foo foo", query "foo" with "bar" gives "Foo bar" and 1, since an exact match exists. Query
// "FOO" has none, so both words are replaced and the count is 2.
std::pair<std::size_t, std::string> replaceText(std::string_view text, std::string_view query,
                                                std::string_view replacement) {
  if (query.empty()) return {0, std::string(text)};
  std::size_t count = 0;
  std::string out;
  std::size_t copiedTo = 0;
  // The search resumes in text, not in out, so a replacement that contains the query is not
  // replaced again.
  for (std::size_t at = text.find(query); at != std::string_view::npos; at = text.find(query, copiedTo)) {
    out.append(text.substr(copiedTo, at - copiedTo));
    out.append(replacement);
    copiedTo = at + query.size();
    ++count;
  }
  if (count > 0) {
    out.append(text.substr(copiedTo));
    return {count, std::move(out)};
  }
  return caseInsensitiveReplace(text, query, replacement);
}

std::size_t replaceInFile(const HomeTree& tree, std::string_view rel, std::string_view query,
                          std::string_view replacement) {
  // A link is read and written through to its target inside the home (the write renames beside
  // the target, so the link stays a link); one leading out of the home is passed over.
  auto target = writeTarget(tree, rel);
  if (!target) return 0;
  // The resolved target must be a regular file before it is opened; size is then judged on the
  // opened descriptor.
  auto own = tree.status(*target, false);
  if (!own || !S_ISREG(own->st_mode)) return 0;
  auto file = openRegularBeneath(tree, *target);
  if (!file || static_cast<std::uint64_t>(file->info.st_size) > kReplaceMaxFileBytes) return 0;
  auto data = readUpTo(file->fd.get(), static_cast<std::uint64_t>(file->info.st_size), rel);
  if (!data) return 0;
  const std::string needle = lowerSimple(query);
  // A file without a match leaves here, before any new text is built.
  if (lowerSimple(*data).find(needle) == std::string::npos) return 0;
  auto [count, text] = replaceText(*data, query, replacement);
  // An empty query passes the test above but counts 0 in replaceText, so the file is not
  // rewritten.
  if (count == 0) return 0;
  // The count is reported only after the write has succeeded.
  if (!writeWholeFile(tree, *target, text, 0644, LinkAtName::WriteThrough)) return 0;
  return count;
}

}  // namespace korvel::system
