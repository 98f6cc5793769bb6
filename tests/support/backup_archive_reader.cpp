/*
 * Opens a sealed backup and checks the zip inside it with two independent readers.
 * decryptBackupFile has to come first, since both readers work on the plain zip it writes.
 * readZipWithPython runs a script in a child process and parses the JSON it prints, while
 * readZipWithLibarchive walks the entries within the test process. They share no state, and a file
 * that can't be opened, a failed script or a damaged archive comes back as an error Result.
 */
#include "support/backup_archive_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include "backup/stream.h"
#include "common/stream.h"
#include "support/text_files.h"
#include "system/files.h"
#include "system/process.h"

namespace korvel::testing {
namespace {

// Takes the zip, the source folder and "1" or "0" for the dumps. Unix modes sit in the upper 16
// bits of external_attr, so 0o100644 is reported as 0o644. metadata.json and entries below
// _databases/ are not compared with the source folder; other files are, 1 MiB at a time, and count
// as equal only when both sides end together. A source file that doesn't exist raises an
// exception, so the whole run fails instead of adding a mismatch.
constexpr const char* kReaderScript = R"PY(
import json, os, stat, sys, zipfile
zpath, src, dumps = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
out = {"names": [], "modes": {}, "mismatch": [], "metadata": None, "dumps": {}, "links": {}}

def same(entry, path):
    # Piece by piece: an entry may be larger than memory.
    with entry as a, open(path, "rb") as b:
        while True:
            x, y = a.read(1 << 20), b.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True

with zipfile.ZipFile(zpath) as z:
    out["bad"] = z.testzip()
    for info in z.infolist():
        name = info.filename
        out["names"].append(name)
        out["modes"][name] = (info.external_attr >> 16) & 0o7777
        if info.is_dir():
            continue
        if stat.S_ISLNK(info.external_attr >> 16):
            target = z.read(info).decode("utf-8", "surrogateescape")
            out["links"][name] = target
            # Stored, made on Unix, and the link that was there.
            if (info.compress_type != zipfile.ZIP_STORED or info.create_system != 3
                    or os.readlink(os.path.join(src, name)) != target):
                out["mismatch"].append(name)
            continue
        if name == "metadata.json":
            out["metadata"] = z.read(info).decode("utf-8", "replace")
        elif name.startswith("_databases/"):
            if dumps:
                out["dumps"][name] = z.read(info).decode("utf-8", "replace")
        elif not same(z.open(info), os.path.join(src, name)):
            out["mismatch"].append(name)
print(json.dumps(out))
)PY";

}  // namespace

// An existing plain file is overwritten, and a new one is readable by its owner only, as it holds
// the decrypted backup. When decryption fails partway, what was written so far stays on disk.
Result<void> decryptBackupFile(const std::filesystem::path& sealedPath, const std::filesystem::path& plainPath) {
  const system::FileDescriptor in(::open(sealedPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return internal("open " + sealedPath.string());
  const system::FileDescriptor out(::open(plainPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) return internal("open " + plainPath.string());
  FdReader reader(in.get());
  FdWriter writer(out.get());
  return backup::DecryptStream(writer, reader);
}

Result<nlohmann::json> readZipWithPython(const std::filesystem::path& zipPath,
                                         const std::filesystem::path& sourceFolder, bool withDumps) {
  // The script is placed beside the zip, so that folder must be writable.
  const std::filesystem::path script = zipPath.parent_path() / "read_zip.py";
  writeText(script, kReaderScript);
  system::Command python;
  python.program = "/usr/bin/python3";
  python.args = {script.string(), zipPath.string(), sourceFolder.string(), withDumps ? "1" : "0"};
  // The JSON is parsed from stdoutText alone, so a warning Python writes to stderr can't spoil it.
  python.separateStdout = true;
  // 64 MiB. The dumps travel as text inside the JSON, so a test with large ones should pass
  // withDumps as false.
  python.outputCap = std::size_t{64} << 20;
  const system::ProcessResult result = system::runProcess(python);
  // Removed before the result is looked at, so a failed run leaves no script behind either.
  std::filesystem::remove(script);
  if (!result.ok()) return internal("python zipfile: " + result.errorMessage() + ": " + result.output);
  try {
    return nlohmann::json::parse(result.stdoutText);
  } catch (const std::exception& e) {
    return internal(std::string("python zipfile output: ") + e.what());
  }
}

Result<std::vector<std::string>> readZipWithLibarchive(const std::filesystem::path& zipPath, bool streamable) {
  archive* reader = archive_read_new();
  // Just one of the two zip readers is registered, so libarchive can't fall back on the other and
  // hide a fault in the layout under test.
  if (streamable) {
    archive_read_support_format_zip_streamable(reader);
  } else {
    archive_read_support_format_zip_seekable(reader);
  }
  std::vector<std::string> names;
  Result<std::vector<std::string>> result = internal("unread");
  if (archive_read_open_filename(reader, zipPath.c_str(), 1 << 16) != ARCHIVE_OK) {
    result = internal(std::string("libarchive open: ") + archive_error_string(reader));
  } else {
    archive_entry* entry = nullptr;
    std::vector<char> buffer(1 << 16);
    int rc = ARCHIVE_OK;
    while ((rc = archive_read_next_header(reader, &entry)) == ARCHIVE_OK) {
      names.emplace_back(archive_entry_pathname(entry));
      la_ssize_t n = 0;
      // The bytes are thrown away, but they must be read: libarchive checks an entry's size and
      // checksum as its data is consumed.
      while ((n = archive_read_data(reader, buffer.data(), buffer.size())) > 0) {
      }
      if (n < 0) {
        // Carrying the negative code over to rc makes the check after the loop take the error
        // branch.
        rc = static_cast<int>(n);
        break;
      }
    }
    // Only a clean end of the archive counts as success. A header that gives a mere warning also
    // ends the loop and is reported as an error.
    if (rc == ARCHIVE_EOF) {
      result = names;
    } else {
      const char* why = archive_error_string(reader);
      result = internal(std::string("libarchive read: ") + (why != nullptr ? why : "error"));
    }
  }
  // Freed last, because the text from archive_error_string belongs to the reader and has to be
  // copied into result first.
  archive_read_free(reader);
  return result;
}

}  // namespace korvel::testing
