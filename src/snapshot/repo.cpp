/*
 * Keeps a deduplicated blob store for one server under "korvel-snapshots/<server>", where a blob's
 * id is the keyed HMAC of its plaintext. OpenRepo reads or creates repo.json, proves the key
 * against it and hands out a Repo. Writers take an id from BlobID, then pass the same content to
 * PutBlobKnownID, which hashes it again while sealing it. OpenBlob unseals and checks the id once
 * more as the caller reads. The optional set of known ids, filled by a listing and guarded by mu_,
 * spares a store lookup per blob.
 */
#include "snapshot/repo.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/escape.h"
#include "snapshot/seal.h"

namespace korvel::snapshot {
namespace {

// The fixed text whose HMAC under the key proves, without decrypting anything, that a repository
// was written under that key. One value for every installation: 25 ASCII bytes.
constexpr std::string_view kKeyCheckLabel = "korvel snapshot key proof";
// Every repo.json holds an HMAC of this exact text, so altering it would make OpenRepo refuse
// existing repositories as written under a different key. The assertion catches only a change of
// length.
static_assert(kKeyCheckLabel.size() == 25);

constexpr std::string_view kRecoveryKeyPrefix = "korvel-key-v1:";

// OpenRepo writes this digest into a new repo.json and compares it with the stored one on each
// later opening.
Result<std::string> repoKeyCheck(std::span<const unsigned char> key) {
  SnapshotHmac mac = TRY(SnapshotHmac::make(key));
  mac.update(kKeyCheckLabel);
  return mac.hexDigest();
}

bool repoIsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Shifts only A to Z by 32 (65 becomes 97), so the result does not depend on the locale. Ids may
// arrive in either case, and the digest comparisons are byte for byte.
std::string repoLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  return out;
}

// The ordered JSON type keeps the members in the order they are set here.
std::string repoInfoJson(const RepoInfo& info) {
  nlohmann::ordered_json json;
  json["format"] = info.Format;
  json["server"] = info.Server;
  json["hostname"] = info.Hostname;
  json["createdAt"] = snapshotRfc3339(info.CreatedAt);
  json["keyCheck"] = info.KeyCheck;
  // The replace handler turns invalid UTF-8, for instance in a hostname, into the replacement
  // character; the default handler would throw.
  return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Result<RepoInfo> parseRepoInfo(std::string_view text) {
  RepoInfo info;
  // A document without a format member reads as 0, whatever default the type starts with.
  info.Format = 0;
  try {
    const nlohmann::json json = nlohmann::json::parse(text);
    if (!json.is_object()) return internal("repo.json unreadable: not a JSON object");
    if (json.contains("format")) {
      // Only a whole number names a format. One beyond the signed range is newer than any known,
      // never a conversion that wraps round to an old one.
      const nlohmann::json& format = json.at("format");
      // This test must come before the signed conversion. 9223372036854775808 is clamped to
      // 9223372036854775807, which OpenRepo then refuses as too new; 1.5 matches neither branch
      // and is an error.
      if (format.is_number_unsigned() &&
          format.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        info.Format = std::numeric_limits<std::int64_t>::max();
      } else if (format.is_number_integer()) {
        info.Format = format.get<std::int64_t>();
      } else {
        return internal("repo.json unreadable: format is not a whole number");
      }
    }
    // Absent members keep their defaults, while one of the wrong type throws and ends in the
    // handler below. An absent keyCheck stays empty and so fails the key comparison in OpenRepo.
    if (json.contains("server")) info.Server = json.at("server").get<std::string>();
    if (json.contains("hostname")) info.Hostname = json.at("hostname").get<std::string>();
    if (json.contains("keyCheck")) info.KeyCheck = json.at("keyCheck").get<std::string>();
    if (json.contains("createdAt")) {
      const auto created = parseStoredSnapshotRfc3339(json.at("createdAt").get<std::string>());
      if (!created) return internal("repo.json unreadable: createdAt is not an RFC 3339 time");
      info.CreatedAt = *created;
    }
  } catch (const nlohmann::json::exception& e) {
    return internal(fmt::format("repo.json unreadable: {}", e.what()));
  }
  return info;
}

// Reads at most limit bytes.
Result<std::string> repoReadCapped(ByteReader& reader, std::size_t limit) {
  std::string text(limit, '\0');
  const std::size_t got = TRY(readFull(reader, text));
  // A file shorter than the limit leaves the rest of the buffer as zero bytes, which must be cut
  // off before parsing.
  text.resize(got);
  return text;
}

// A blob's plaintext on its way to the caller, checked at its end against the id and length.
class BlobCheckingReader final : public ByteReader {
 public:
  // The id must already be in lower case, since finish() compares it with the digest byte for
  // byte. Without an expected size only the digest is checked.
  BlobCheckingReader(std::unique_ptr<ByteReader> inner, SnapshotHmac mac, std::string id,
                     std::optional<std::int64_t> expectedSize)
      : inner_(std::move(inner)), mac_(std::move(mac)), id_(std::move(id)), expectedSize_(expectedSize) {}

  // Bytes are handed on before the whole blob is verified, so a caller may rely on them only once
  // a read with a non-empty buffer has returned 0. A failure is remembered and returned by every
  // later read.
  Result<std::size_t> read(std::span<char> buffer) override {
    if (failure_) return std::unexpected(*failure_);
    // An empty buffer also yields 0 bytes, which would otherwise be taken for the end and start
    // the final check too early.
    if (checked_ || buffer.empty()) return 0;
    Result<std::size_t> got = inner_->read(buffer);
    if (got && *got > 0) {
      seen_ += static_cast<std::int64_t>(*got);
      // Stops at the first chunk that passes the recorded length instead of reading an oversized
      // blob to its end. With 10 bytes recorded, chunks of 8 and 4 fail on the second.
      if (expectedSize_ && seen_ > *expectedSize_) {
        got = internal(fmt::format("blob {} holds more than the recorded {} bytes", id_.substr(0, 12), *expectedSize_));
      } else {
        mac_.update(std::string_view(buffer.data(), *got));
      }
    } else if (got) {
      got = finish();
    }
    if (!got) failure_ = got.error();
    return got;
  }

 private:
  Result<std::size_t> finish() {
    // Set before the checks so that the digest is finished only once; later reads return 0 or the
    // remembered failure.
    checked_ = true;
    if (expectedSize_ && seen_ != *expectedSize_) {
      return internal(
          fmt::format("blob {} holds {} bytes, not the recorded {}", id_.substr(0, 12), seen_, *expectedSize_));
    }
    const std::string digest = mac_.hexDigest();
    // The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from
    // both sides.
    if (digest.size() != id_.size() || CRYPTO_memcmp(digest.data(), id_.data(), digest.size()) != 0) {
      return internal(fmt::format("blob {} does not match its id (damaged or altered)", id_.substr(0, 12)));
    }
    return 0;
  }

  std::unique_ptr<ByteReader> inner_;
  SnapshotHmac mac_;
  std::string id_;
  std::optional<std::int64_t> expectedSize_;
  std::int64_t seen_ = 0;
  bool checked_ = false;
  std::optional<Error> failure_;
};

}  // namespace

// The id becomes a folder name in every path of the repository, so slashes, dots and upper case
// are refused. "web-1" passes; "-web" and "Web" do not.
bool ValidServerID(std::string_view id) {
  if (id.empty() || id.size() > 63 || id.front() == '-') return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Either case is accepted, so code that compares an id with a digest lowers it first.
bool validBlobID(std::string_view id) { return id.size() == 64 && std::all_of(id.begin(), id.end(), repoIsHex); }

std::string FormatRecoveryKey(std::span<const unsigned char> key) {
  const std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
  return std::string(kRecoveryKeyPrefix) + text::encodeBase64(bytes, text::Base64Form::UrlSafe);
}

// The key is copied, so the caller's buffer need not outlive the Repo.
Repo::Repo(std::shared_ptr<Store> store, std::span<const unsigned char, backup::kBackupKeySize> key, std::string server,
           RepoInfo info)
    : Server(std::move(server)), Info(std::move(info)), st_(std::move(store)) {
  std::copy(key.begin(), key.end(), key_.begin());
}

// OPENSSL_cleanse is used because a plain memset on memory about to be released may be optimised
// away.
Repo::~Repo() { OPENSSL_cleanse(key_.data(), key_.size()); }

// For server "web-1", the parts "blobs" and "ab" give "korvel-snapshots/web-1/blobs/ab". The parts
// are joined unchecked, so callers validate ids beforehand.
std::string Repo::p(std::initializer_list<std::string_view> parts) const {
  std::string path = "korvel-snapshots/" + Server;
  for (const std::string_view part : parts) {
    path.push_back('/');
    path.append(part);
  }
  return path;
}

// Blobs are spread over folders named after the first two characters: "ab12..." lies in
// "blobs/ab/". listBlobs relies on this layout.
std::string Repo::blobPath(std::string_view id) const { return p({"blobs", id.substr(0, 2), id}); }

// Returns the id with the plaintext length, reading in 256 KiB pieces so that large files never
// sit in memory whole. The reader is used up afterwards; storing the content needs one that starts
// again from the beginning.
Result<std::pair<std::string, std::int64_t>> Repo::BlobID(ByteReader& content) const {
  SnapshotHmac mac = TRY(SnapshotHmac::make(key_));
  constexpr std::size_t kBufferSize = std::size_t{256} << 10;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
  std::int64_t total = 0;
  while (true) {
    const std::size_t got = TRY(content.read(std::span<char>(buffer.get(), kBufferSize)));
    if (got == 0) break;
    mac.update(std::string_view(buffer.get(), got));
    total += static_cast<std::int64_t>(got);
  }
  return std::pair{mac.hexDigest(), total};
}

Result<std::string> Repo::BlobID(std::string_view content) const {
  SnapshotHmac mac = TRY(SnapshotHmac::make(key_));
  mac.update(content);
  return mac.hexDigest();
}

// Once a listing is loaded, the answer comes from memory alone and misses blobs that other writers
// add later. PutBlobKnownID copes with that when the store reports the file as existing.
bool Repo::HasBlob(const std::string& id) {
  const std::lock_guard lock(mu_);
  if (known_) return known_->contains(id);
  if (id.size() < 2) return false;
  return st_->Exists(blobPath(id));
}

// Does nothing without a loaded listing: starting a set with this one id would make HasBlob deny
// every other stored blob.
void Repo::markKnown(const std::string& id) {
  const std::lock_guard lock(mu_);
  if (known_) known_->insert(id);
}

// Returns 0 when the blob is already there, leaving the content unread if HasBlob knew of it;
// otherwise returns the count the store's write reports.
Result<std::int64_t> Repo::PutBlobKnownID(const std::string& id, ByteReader& content) {
  if (HasBlob(id)) return 0;
  if (!validBlobID(id)) return badInput("invalid blob id");
  const std::string expected = repoLower(id);
  const std::span<const unsigned char> key(key_);
  const Result<std::int64_t> stored = st_->Write(
      blobPath(id),
      [&](ByteWriter& out) -> Result<void> {
        SnapshotHmac mac = TRY(SnapshotHmac::make(key));
        // The HMAC is fed during sealing, so a single pass over the content both stores and
        // verifies it.
        TRY_VOID(sealInto(key, out, content, &mac));
        // The bytes sealed are what the id promises, or the file is abandoned before it takes the
        // name: content that changed after its id was taken must never be stored under that id.
        const std::string digest = mac.hexDigest();
        if (CRYPTO_memcmp(digest.data(), expected.data(), digest.size()) != 0) {
          return std::unexpected(Error::wrap(fmt::format("blob {}", expected.substr(0, 12)),
                                             Error(ErrorKind::Conflict, std::string(kBlobChangedText))));
        }
        return {};
      },
      batch_ && st_->BatchesWrites() ? StorePublish::Batched : StorePublish::NoReplace);
  if (!stored) {
    // Another writer stored the same content meanwhile; its id was checked the same way.
    if (isStoreExists(stored.error())) {
      markKnown(id);
      return 0;
    }
    return std::unexpected(stored.error());
  }
  markKnown(id);
  return *stored;
}

// Success here means only that the blob could be opened. Its length and id are checked by the
// returned reader, at the end of the data.
Result<std::unique_ptr<ByteReader>> Repo::OpenBlob(const std::string& id, std::optional<std::int64_t> expectedSize) {
  if (!validBlobID(id)) return badInput("invalid blob id");
  Result<std::unique_ptr<ByteReader>> file = st_->Open(blobPath(id));
  if (!file) return wrapped(fmt::format("blob {} missing from backup", id.substr(0, 12)), file.error());
  std::unique_ptr<ByteReader> plain = TRY(openSealed(key_, std::move(*file)));
  SnapshotHmac mac = TRY(SnapshotHmac::make(key_));
  return std::unique_ptr<ByteReader>(
      std::make_unique<BlobCheckingReader>(std::move(plain), std::move(mac), repoLower(id), expectedSize));
}

// True after a successful listing even if it found no blobs, since an empty set still counts as
// loaded.
bool Repo::KnowsBlobs() {
  const std::lock_guard lock(mu_);
  return known_.has_value();
}

// The set is built aside and swapped in only after every folder was listed, so a failed listing
// leaves the previous known_ in place.
Result<void> Repo::listBlobs(std::unordered_map<std::string, std::int64_t>* sizes) {
  std::unordered_set<std::string> present;
  for (const StoreEntry& folder : TRY(st_->List(p({"blobs"})))) {
    if (!folder.Dir) continue;
    for (const StoreEntry& entry : TRY(st_->List(p({"blobs", folder.Name})))) {
      // Counts only files lying where blobPath would look for them: an id starting with "cd"
      // inside folder "ab" is skipped, as are files whose names are not ids.
      if (!entry.Dir && folder.Name.size() == 2 && validBlobID(entry.Name) && entry.Name.starts_with(folder.Name)) {
        present.insert(entry.Name);
        if (sizes != nullptr) sizes->emplace(entry.Name, entry.Size);
      }
    }
  }
  const std::lock_guard lock(mu_);
  known_ = std::move(present);
  return {};
}

Result<void> Repo::LoadKnownBlobs() { return listBlobs(nullptr); }

// The sizes are those of the stored, sealed files, not of the plaintext. The call also refreshes
// the set HasBlob answers from.
Result<std::unordered_map<std::string, std::int64_t>> Repo::ListBlobSizes() {
  std::unordered_map<std::string, std::int64_t> sizes;
  TRY_VOID(listBlobs(&sizes));
  return sizes;
}

// Only an error of kind NotFound, together with create, leads to a new repo.json; an existing one
// must match the key and have a format below 2.
Result<std::unique_ptr<Repo>> OpenRepo(const std::shared_ptr<Store>& store, std::span<const unsigned char> key,
                                       std::string_view server, std::string_view hostname, bool create) {
  if (!ValidServerID(server)) return badInput(fmt::format("invalid server id {}", text::quotedText(server)));
  // Must precede the fixed-size span below, whose construction from any other length is undefined
  // behaviour.
  if (key.size() != backup::kBackupKeySize) return badInput("backup key must be 32 bytes");
  const std::span<const unsigned char, backup::kBackupKeySize> fixedKey(key.data(), backup::kBackupKeySize);
  const std::string infoPath = "korvel-snapshots/" + std::string(server) + "/repo.json";
  const std::string proof = TRY(repoKeyCheck(key));

  // Two rounds at most: a repository created by someone else between our look and our write is
  // read like any other.
  for (int round = 0; round < 2; ++round) {
    Result<std::unique_ptr<ByteReader>> file = store->Open(infoPath);
    if (!file && file.error().kind() == ErrorKind::NotFound) {
      if (!create) {
        return notFound(
            fmt::format("no Korvel snapshot repository for server {} at this destination", text::quotedText(server)));
      }
      RepoInfo info;
      info.Format = 1;
      info.Server = std::string(server);
      info.Hostname = std::string(hostname);
      info.CreatedAt = SnapshotClock::now();
      info.KeyCheck = proof;
      const std::string text = repoInfoJson(info);
      // NoReplace lets just one of two simultaneous creators succeed. The other sees the file
      // exists and goes round again to read it, and so has its key checked against the winner's.
      const Result<std::int64_t> written = store->Write(
          infoPath, [&text](ByteWriter& out) { return out.write(text); }, StorePublish::NoReplace);
      if (written) return std::make_unique<Repo>(store, fixedKey, std::string(server), std::move(info));
      if (!isStoreExists(written.error())) return std::unexpected(written.error());
      continue;
    }
    // Any other failure (a passing network or permission error) is reported, never taken for an
    // absent repository: writing a new descriptor then would re-key a repository full of backups.
    if (!file) return wrapped("open repo.json", file.error());
    const Result<std::string> text = repoReadCapped(**file, kRepoInfoCap);
    file->reset();
    if (!text) return wrapped("open repo.json", text.error());
    RepoInfo info = TRY(parseRepoInfo(*text));
    // The key is judged before the format, so a wrong key is reported as such even for a newer
    // repository.
    if (info.KeyCheck.size() != proof.size() || CRYPTO_memcmp(info.KeyCheck.data(), proof.data(), proof.size()) != 0) {
      return forbidden("this backup repository was encrypted with a different backup key");
    }
    if (info.Format >= 2) {
      return badInput(
          fmt::format("repository format {} is newer than this Korvel understands; upgrade Korvel", info.Format));
    }
    return std::make_unique<Repo>(store, fixedKey, std::string(server), std::move(info));
  }
  // Reached only when, in both rounds, repo.json was absent on opening yet present on writing.
  return conflict("repo.json changed while it was being opened");
}

}  // namespace korvel::snapshot
