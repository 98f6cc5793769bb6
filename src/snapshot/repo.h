// A snapshot repository: one folder per server on a store (snapshot/store.h) holding
// content-addressed, deduplicated blobs and one manifest per snapshot, all sealed under the
// backup key (snapshot/seal.h).
//
//   korvel-snapshots/<server>/repo.json                               descriptor with the key proof
//   korvel-snapshots/<server>/blobs/<id[0:2]>/<id>                    one sealed blob
//   korvel-snapshots/<server>/snapshots/server/<id>.json.enc          server snapshot manifests
//   korvel-snapshots/<server>/snapshots/accounts/<user>/<id>.json.enc account snapshot manifests
//   korvel-snapshots/<server>/tmp/                                    scratch, swept by GC
//
// Nothing already stored is ever overwritten: a blob's name is its content's keyed hash, checked
// against the bytes actually sealed; a manifest id is taken once; repo.json is written only where
// none exists. A file's name appears only once its content is whole and flushed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backup/stream.h"
#include "common/error.h"
#include "common/stream.h"
#include "snapshot/manifest.h"
#include "snapshot/retention.h"
#include "snapshot/store.h"

namespace korvel::snapshot {

struct RepoInfo {
  std::int64_t Format = 1;
  std::string Server;
  std::string Hostname;
  SnapshotClock::time_point CreatedAt{};
  std::string KeyCheck;
};

// ^[a-z0-9][a-z0-9-]{0,62}$
bool ValidServerID(std::string_view id);
// Exactly 64 hexadecimal characters.
bool validBlobID(std::string_view id);
// "korvel-key-v1:" and the key in URL-safe Base64 without padding: 57 characters for 32 bytes.
std::string FormatRecoveryKey(std::span<const unsigned char> key);

// The content of repo.json read from at most this many bytes.
inline constexpr std::size_t kRepoInfoCap = std::size_t{64} * 1024;

class Repo {
 public:
  Repo(std::shared_ptr<Store> store, std::span<const unsigned char, backup::kBackupKeySize> key, std::string server,
       RepoInfo info);
  Repo(const Repo&) = delete;
  Repo& operator=(const Repo&) = delete;
  ~Repo();

  // The store the repository sits on; whoever opened it closes it when done.
  Store& store() const { return *st_; }
  const std::string& server() const { return Server; }

  // The blob id of a content (HMAC-SHA256 under the key, lower-case hexadecimal) and its length.
  Result<std::pair<std::string, std::int64_t>> BlobID(ByteReader& content) const;
  // The same for content already in memory, without copying it through a reader.
  Result<std::string> BlobID(std::string_view content) const;
  bool HasBlob(const std::string& id);
  // Seals and stores the content under id unless a blob of that id is present; the sealed bytes
  // stored (0 when it was present). With BatchBlobWrites on, on a store that batches writes, the
  // blob takes its name only at the store's next Flush(), which SaveManifest does first. The id is checked against the
  // bytes actually sealed: content that no longer matches it (a file that changed since its id was taken) is refused
  // with kBlobChangedText and nothing is stored.
  Result<std::int64_t> PutBlobKnownID(const std::string& id, ByteReader& content);
  // The plaintext of a blob. Reading it to its end checks the content against the id (and against
  // expectedSize where given); a mismatch, a wrong key or damage is a read error, never content.
  Result<std::unique_ptr<ByteReader>> OpenBlob(const std::string& id,
                                               std::optional<std::int64_t> expectedSize = std::nullopt);
  // Fills the set of present blobs from one listing of the blob folders, so that presence checks
  // stop asking the store; garbage collection forgets it again.
  Result<void> LoadKnownBlobs();
  // The same listing, with the sealed size the store reports for each present blob.
  Result<std::unordered_map<std::string, std::int64_t>> ListBlobSizes();
  // Whether the set of present blobs is held (loaded and not forgotten since).
  bool KnowsBlobs();
  // Lets blob uploads be flushed in batches (a snapshot capture that ends with SaveManifest);
  // off, every blob is flushed and named before PutBlobKnownID returns.
  void BatchBlobWrites(bool on) { batch_ = on; }

  // Manifests (snapshot/manifest.h). A manifest id is written once: saving an id that is
  // already taken fails with a Conflict ("snapshot %s already exists") and changes nothing.
  Result<void> SaveManifest(const Manifest& manifest);
  Result<Manifest> LoadManifest(std::string_view kind, std::string_view username, std::string_view id);
  Result<std::vector<std::string>> ListSnapshots(std::string_view kind, std::string_view username);
  Result<std::vector<std::string>> ListAccounts();
  Result<void> DeleteSnapshot(std::string_view kind, std::string_view username, std::string_view id);

  // Removes blobs no manifest references once they are older than grace; result holds the counts
  // gathered so far also when an error is returned.
  Result<void> GC(std::chrono::seconds grace, GCResult& result);

  // Path of the repository: korvel-snapshots/<server>/<parts...>.
  std::string p(std::initializer_list<std::string_view> parts) const;
  std::string blobPath(std::string_view id) const;

  const std::string Server;  // NOLINT(readability-identifier-naming)
  RepoInfo Info;             // NOLINT(readability-identifier-naming)

 private:
  void markKnown(const std::string& id);
  // One listing of the blob folders into the set of present blobs, with their sealed sizes where asked.
  Result<void> listBlobs(std::unordered_map<std::string, std::int64_t>* sizes);
  Result<std::string> manifestDir(std::string_view kind, std::string_view username) const;

  std::shared_ptr<Store> st_;
  std::array<unsigned char, backup::kBackupKeySize> key_{};
  std::mutex mu_;
  std::optional<std::unordered_set<std::string>> known_;
  std::atomic<bool> batch_{false};
};

// Opens the server's repository on a store; with create, makes it where no repo.json exists.
Result<std::unique_ptr<Repo>> OpenRepo(const std::shared_ptr<Store>& store, std::span<const unsigned char> key,
                                       std::string_view server, std::string_view hostname, bool create);

inline constexpr std::string_view kBlobChangedText = "content changed while it was stored";

}  // namespace korvel::snapshot
