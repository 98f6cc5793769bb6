// Archives made by other systems (cpmove files, home folders packed on a transfer source) are
// hostile input: their entries are written into an account's home as the account's own user,
// data only (no owners, extended attributes or ACLs, permission bits masked with 0755), and an
// entry that names a place outside the home (an absolute name, a ".." element, a link whose
// target leaves the home), a hard link or a device or other special file is refused and named.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

struct archive;
struct archive_entry;

namespace korvel::backup {

struct ForeignArchiveFree {
  void operator()(archive* a) const;
};
using ForeignReader = std::unique_ptr<archive, ForeignArchiveFree>;

// A tar archive, plain or compressed with gzip, bzip2 or xz, opened for one pass.
Result<ForeignReader> openForeignTar(const std::string& path);

// The entry's name as stored ("./" in front dropped).
std::string foreignEntryName(archive_entry* entry);

// Calls fn for every entry of one pass; a damaged header ends the walk with an error.
Result<void> eachForeignEntry(archive* a, const std::function<Result<void>(archive_entry*, const std::string&)>& fn);

// Reads the entry's data up to `cap` bytes: "<name> is larger than <cap> bytes" beyond it.
Result<std::string> readForeignEntry(archive* a, const std::string& name, std::size_t cap);

struct ForeignExtraction {
  std::size_t written = 0;           // folders, files and links made
  std::vector<std::string> refused;  // "<entry>: <why>"
};

// Writes the entries whose names begin with `prefix` ("cpmove-bob/homedir/"), without it, into
// `home` as `user`. A refused entry is listed and the rest goes on; an archive that cannot be read,
// or a home that cannot be opened as the user, is an error. With a size cap above 0, a file whose
// stated size (for a sparse file, its whole length) would take the files written past `sizeCap`
// bytes in all is refused: a small compressed or sparse archive cannot fill the disk.
Result<ForeignExtraction> ExtractForeignTree(const std::string& archivePath, std::string_view prefix,
                                             const std::string& home, std::string_view user, std::uint64_t sizeCap = 0);

// Why an entry with this home-relative name and link target (empty for no link) may not be
// written, or "" when it may. Lexical: the home's own links are never followed on the way in.
std::string foreignEntryRefusal(std::string_view rel, std::string_view linkTarget, std::string_view home);

}  // namespace korvel::backup
