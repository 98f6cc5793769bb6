// Reads a sealed backup archive the way an outside tool would: the backup stream is opened with
// the panel's stream reader, then Python's zipfile checks every entry's checksum and compares the
// file entries with the folder they came from.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace korvel::testing {

// Decrypts a backup stream file under the panel's backup key into plainPath.
Result<void> decryptBackupFile(const std::filesystem::path& sealedPath, const std::filesystem::path& plainPath);

// Runs /usr/bin/python3 zipfile over the plain zip: {"bad": first failing entry or null,
// "names": [...], "modes": {name: permission bits}, "mismatch": [file entries whose bytes differ
// from sourceFolder/<name>], "metadata": text of metadata.json or null,
// "dumps": {name: text}, "links": {name: target}} (a link entry that is not stored, not made on
// Unix, or not the link at sourceFolder/<name> is a mismatch).
Result<nlohmann::json> readZipWithPython(const std::filesystem::path& zipPath,
                                         const std::filesystem::path& sourceFolder, bool withDumps = true);

// The entry names as libarchive reads them, every entry's data read to its end (a checksum or
// size that does not match fails): streamable reads the archive front to back as a stream, as a
// download is read, without the central directory; otherwise the central directory is used.
Result<std::vector<std::string>> readZipWithLibarchive(const std::filesystem::path& zipPath, bool streamable);

}  // namespace korvel::testing
