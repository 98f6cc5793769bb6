// Where snapshot repositories live: one small storage interface over relative, "/"-separated
// paths below a root, with a folder of this host (LocalStore) and a folder on an SFTP server
// (SFTPStore) behind it. No path can leave the root, no half-written file ever carries its final
// name (a file is written under a hidden temporary name, flushed, then moved into place), and
// unfinished uploads are hidden from listings.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/stream.h"

namespace korvel::backup {
class SftpClient;
struct SftpSession;
}  // namespace korvel::backup

namespace korvel::snapshot {

// One listing entry.
struct StoreEntry {
  std::string Name;  // the entry's own name, no folder part
  bool Dir = false;
  std::int64_t Size = 0;
  std::chrono::system_clock::time_point ModTime{};
};

// The part of every temporary upload name; names holding it are left out of listings.
inline constexpr std::string_view kStoreTempMarker = ".part-";

// How a finished write takes its final name.
enum class StorePublish {
  Replace,    // an existing file of that name is replaced whole
  NoReplace,  // an existing file stays; the write fails with StoreExistsError and leaves nothing
  // As NoReplace, for many files at once (blobs): the store may keep the file under its hidden
  // temporary name until Flush(), which makes the whole batch durable in one step and only then
  // names it. A name that exists by then is kept and the new file dropped. Until Flush() has
  // succeeded the file may not be visible, and it must not be referred to by anything durable.
  Batched,
};

// The error of a NoReplace write whose target already exists (kind Conflict).
inline constexpr std::string_view kStoreExistsText = "file already exists";
bool isStoreExists(const Error& error);

// Fills a new file through the writer; an error abandons the file.
using StoreFill = std::function<Result<void>(ByteWriter&)>;

class Store {
 public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  virtual ~Store() = default;

  virtual Result<void> Close() = 0;
  // True only when the path is valid and its status can be read.
  virtual bool Exists(std::string_view path) = 0;
  // The folder's entries without temporary names, sorted by name in byte order; a folder that
  // does not exist lists as empty.
  virtual Result<std::vector<StoreEntry>> List(std::string_view folder) = 0;
  // Only the temporary names in the folder: writes that are going on, or that a killed process
  // left behind. A store that leaves no temporary files has none.
  virtual Result<std::vector<StoreEntry>> ListUnfinished(std::string_view /*folder*/) {
    return std::vector<StoreEntry>{};
  }
  virtual Result<std::unique_ptr<ByteReader>> Open(std::string_view path) = 0;
  // Writes the whole reader under a temporary name and moves it over the target; the bytes written.
  Result<std::int64_t> Put(std::string_view path, ByteReader& content);
  // The same for content that is pushed rather than pulled, and with the choice of replacing. The
  // file is flushed to stable storage before it takes its name.
  virtual Result<std::int64_t> Write(std::string_view path, const StoreFill& fill, StorePublish publish) = 0;
  // Makes every Batched write so far durable under its name. A failure is kept: this and every
  // later Flush() of the store fail, so nothing that names a lost file can be written after it.
  virtual Result<void> Flush() { return {}; }
  // Whether Batched writes are kept back until Flush(). A store that wraps another answers false
  // unless it passes Flush() on, so writes through it are never left unflushed.
  virtual bool BatchesWrites() const { return false; }
  // A path that does not exist counts as removed.
  virtual Result<void> Remove(std::string_view path) = 0;
  virtual Result<void> RemoveAll(std::string_view path) = 0;
  // Creates the new path's folders first; replaces an existing target.
  virtual Result<void> Rename(std::string_view oldPath, std::string_view newPath) = 0;
};

// The path rule of both stores: backslashes become "/", a path holding ".." anywhere (or a NUL
// byte) or naming the root is "invalid store path %q"; the result is relative, without "." or
// empty elements.
Result<std::string> cleanRel(std::string_view path);

// ".part-" and 12 lower-case hexadecimal characters from the cryptographic random source.
Result<std::string> tmpSuffix();

// A folder of this host: an absolute path, created (with missing parents) with mode 0700.
Result<std::unique_ptr<Store>> NewLocalStore(const std::string& root);

// A folder on an SFTP server over an open client; close ends the session (may be empty). The
// client is used by one request at a time, so the store may be shared by several tasks.
std::unique_ptr<Store> NewSFTPStore(backup::SftpClient& client, std::function<void()> close, std::string root);

// Opens one more session to the server of a store, under the same pinned server key.
using SFTPSessionOpener = std::function<Result<std::unique_ptr<backup::SftpSession>>()>;
// The same over a pool of up to `sessions` sessions, the first one given and more opened when
// several requests (blob uploads, reads) run at once. A session that fails fails its own request
// and is closed; one that cannot be opened leaves the pool at the sessions it has. Close ends them
// all.
std::unique_ptr<Store> NewSFTPStore(std::unique_ptr<backup::SftpSession> first, SFTPSessionOpener more,
                                    std::size_t sessions, std::string root);

// How many sessions the snapshot engine opens to one SFTP destination at most.
inline constexpr std::size_t kSFTPStoreSessions = 4;

}  // namespace korvel::snapshot
