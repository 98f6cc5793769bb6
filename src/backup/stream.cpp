#include "backup/stream.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/fd_io.h"
#include "config/paths.h"
#include "system/files.h"
#include "system/key_file.h"

namespace korvel::backup {
namespace {

constexpr std::string_view kBackupMagic{"KRVLBK1\n", 8};
constexpr std::size_t kBackupHeaderSize = kBackupMagic.size() + kBackupNoncePrefixSize;
constexpr std::size_t kBackupTagSize = 16;
constexpr std::size_t kBackupLengthSize = 4;
constexpr std::uint32_t kLastChunkIndex = std::numeric_limits<std::uint32_t>::max();

constexpr const char* kNotABackup = "not an encrypted Korvel backup";
constexpr const char* kBackupTruncated = "backup is truncated";
constexpr const char* kCorruptChunk = "corrupt backup chunk";
constexpr const char* kBackupAuthFailed = "backup authentication failed (wrong backup.key or tampered file)";
constexpr const char* kBackupTooLarge = "backup too large";
constexpr const char* kBackupTrailing = "backup has data after its final chunk";
constexpr const char* kBadKeySize = "backup key must be 32 bytes";

using NoncePrefix = std::array<unsigned char, kBackupNoncePrefixSize>;

void putBigEndian32(char* out, std::uint32_t value) {
  out[0] = static_cast<char>(value >> 24);
  out[1] = static_cast<char>(value >> 16);
  out[2] = static_cast<char>(value >> 8);
  out[3] = static_cast<char>(value);
}

std::uint32_t getBigEndian32(const char* in) {
  const auto* b = reinterpret_cast<const unsigned char*>(in);
  return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
         static_cast<std::uint32_t>(b[2]) << 8 | static_cast<std::uint32_t>(b[3]);
}

struct StreamCipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// AES-256-GCM with the key schedule made once per stream; each chunk only sets its nonce. The
// context holds the expanded key and is cleansed when freed.
class ChunkAead {
 public:
  static Result<ChunkAead> make(std::span<const unsigned char> key, bool forSealing) {
    if (key.size() != kBackupKeySize) return internal(kBadKeySize);
    std::unique_ptr<EVP_CIPHER_CTX, StreamCipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return internal("cipher set-up failed");
    const int ok = forSealing ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr)
                              : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
    if (ok != 1) return internal("cipher set-up failed");
    return ChunkAead(std::move(ctx));
  }

  // Seals data in place and puts the tag right after it.
  Result<void> seal(const NoncePrefix& prefix, std::uint32_t index, bool final, char* data, std::size_t size) {
    const auto nonce = nonceFor(prefix, index);
    const unsigned char aad = final ? 1 : 0;
    auto* bytes = reinterpret_cast<unsigned char*>(data);
    int len = 0;
    if (EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx_.get(), nullptr, &len, &aad, 1) != 1 ||
        (size > 0 && EVP_EncryptUpdate(ctx_.get(), bytes, &len, bytes, static_cast<int>(size)) != 1) ||
        EVP_EncryptFinal_ex(ctx_.get(), bytes + size, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kBackupTagSize), bytes + size) != 1) {
      return internal("backup encryption failed");
    }
    return {};
  }

  // Opens size bytes of ciphertext followed by their tag into out; false when the tag does not
  // match under this nonce and final mark.
  // Opens a chunk into out, which may be the sealed bytes themselves (opened in place).
  bool open(const NoncePrefix& prefix, std::uint32_t index, bool final, const char* sealed, std::size_t size,
            char* out) {
    const auto nonce = nonceFor(prefix, index);
    const unsigned char aad = final ? 1 : 0;
    std::array<unsigned char, kBackupTagSize> tag{};
    std::copy_n(reinterpret_cast<const unsigned char*>(sealed) + size, kBackupTagSize, tag.begin());
    int len = 0;
    return EVP_DecryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce.data()) == 1 &&
           EVP_DecryptUpdate(ctx_.get(), nullptr, &len, &aad, 1) == 1 &&
           (size == 0 ||
            EVP_DecryptUpdate(ctx_.get(), reinterpret_cast<unsigned char*>(out), &len,
                              reinterpret_cast<const unsigned char*>(sealed), static_cast<int>(size)) == 1) &&
           EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kBackupTagSize), tag.data()) == 1 &&
           EVP_DecryptFinal_ex(ctx_.get(), reinterpret_cast<unsigned char*>(out) + size, &len) == 1;
  }

  // Applies the chunk's key stream to the bytes once more. After a failed open in place the bytes
  // are the ciphertext under that stream, and this puts the ciphertext back.
  bool rewind(const NoncePrefix& prefix, std::uint32_t index, char* bytes, std::size_t size) {
    const auto nonce = nonceFor(prefix, index);
    int len = 0;
    auto* data = reinterpret_cast<unsigned char*>(bytes);
    return EVP_DecryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce.data()) == 1 &&
           (size == 0 || EVP_DecryptUpdate(ctx_.get(), data, &len, data, static_cast<int>(size)) == 1);
  }

  // Opens a chunk in place, the plaintext taking the ciphertext's bytes; its final mark when it
  // opens, nothing otherwise. At most one final mark opens a chunk, so the order of the two tries
  // changes nothing but the time: a full chunk is almost always an inner one, a shorter one can
  // only be the last. A failed first try is rewound before the second.
  std::optional<bool> openInPlace(const NoncePrefix& prefix, std::uint32_t index, char* bytes, std::size_t size) {
    const bool finalFirst = size < kBackupChunkSize;
    if (open(prefix, index, finalFirst, bytes, size, bytes)) return finalFirst;
    if (rewind(prefix, index, bytes, size) && open(prefix, index, !finalFirst, bytes, size, bytes)) return !finalFirst;
    return std::nullopt;
  }

 private:
  explicit ChunkAead(std::unique_ptr<EVP_CIPHER_CTX, StreamCipherCtxFree> ctx) : ctx_(std::move(ctx)) {}

  static std::array<unsigned char, 12> nonceFor(const NoncePrefix& prefix, std::uint32_t index) {
    std::array<unsigned char, 12> nonce{};
    std::copy(prefix.begin(), prefix.end(), nonce.begin());
    putBigEndian32(reinterpret_cast<char*>(nonce.data() + kBackupNoncePrefixSize), index);
    return nonce;
  }

  std::unique_ptr<EVP_CIPHER_CTX, StreamCipherCtxFree> ctx_;
};

constexpr std::size_t kChunkBufferFull = kBackupChunkSize + kBackupTagSize;
constexpr std::size_t kChunkHugePage = std::size_t{2} << 20;
// Chunks up to this size are read into memory of their own size from the allocator.
constexpr std::size_t kChunkSmall = std::size_t{64} << 10;

// Memory for a full chunk, in one huge page where the kernel gives them (ordinary pages
// otherwise): first touching a fresh megabyte costs a page fault per 4 KiB, a huge page one.
class ChunkPage {
 public:
  ChunkPage() {
    void* raw = ::mmap(nullptr, 2 * kChunkHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) {
      heap_ = std::make_unique_for_overwrite<char[]>(kChunkBufferFull);
      data_ = heap_.get();
      return;
    }
    // Keep the huge-page-aligned part of the mapping only.
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kChunkHugePage - 1) & ~(kChunkHugePage - 1);
    if (aligned > start) ::munmap(raw, aligned - start);
    const std::uintptr_t end = start + 2 * kChunkHugePage;
    if (end > aligned + kChunkHugePage) {
      ::munmap(reinterpret_cast<void*>(aligned + kChunkHugePage), end - aligned - kChunkHugePage);
    }
    data_ = reinterpret_cast<char*>(aligned);
    ::madvise(data_, kChunkHugePage, MADV_HUGEPAGE);
  }
  ChunkPage(const ChunkPage&) = delete;
  ChunkPage& operator=(const ChunkPage&) = delete;
  ~ChunkPage() {
    if (!heap_) ::munmap(data_, kChunkHugePage);
  }
  char* data() const { return data_; }

 private:
  std::unique_ptr<char[]> heap_;
  char* data_ = nullptr;
};

// The chunk memory a thread keeps for its next stream while a ChunkBufferReuse lives on it.
struct ChunkBufferSpare {
  int scopes = 0;
  std::unique_ptr<ChunkPage> page;
};
thread_local ChunkBufferSpare tChunkSpare;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// A chunk buffer that grows without zeroing what it is about to be filled with. Where a
// ChunkBufferReuse lives, a chunk that is not small goes into the thread's kept full-sized
// memory, which is left behind for the next stream.
class BackupStreamBuffer {
 public:
  BackupStreamBuffer() = default;
  BackupStreamBuffer(const BackupStreamBuffer&) = delete;
  BackupStreamBuffer& operator=(const BackupStreamBuffer&) = delete;
  ~BackupStreamBuffer() {
    if (page_ && tChunkSpare.scopes > 0 && !tChunkSpare.page) tChunkSpare.page = std::move(page_);
  }
  char* data() const { return data_; }
  void reserve(std::size_t size) {
    if (size <= size_) return;
    if (tChunkSpare.scopes > 0 && size > kChunkSmall && size <= kChunkBufferFull) {
      page_ = tChunkSpare.page ? std::move(tChunkSpare.page) : std::make_unique<ChunkPage>();
      heap_.reset();
      data_ = page_->data();
      size_ = kChunkBufferFull;
      return;
    }
    heap_ = std::make_unique_for_overwrite<char[]>(size);
    data_ = heap_.get();
    size_ = size;
  }

 private:
  std::unique_ptr<char[]> heap_;
  std::unique_ptr<ChunkPage> page_;
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// One chunk as it goes out: the length field, the plaintext sealed in place, the tag. Allocated on
// first use and left uninitialised: every byte written out is filled first.
struct ChunkFrame {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;  // plaintext bytes

  std::span<char> payload() {
    if (!bytes) bytes = std::make_unique_for_overwrite<char[]>(kBackupLengthSize + kBackupChunkSize + kBackupTagSize);
    return {bytes.get() + kBackupLengthSize, kBackupChunkSize};
  }
};

Result<void> writeBackupStream(ChunkAead& aead, const NoncePrefix& prefix, std::uint32_t firstIndex,
                               ByteWriter& destination, ByteReader& source) {
  std::array<char, kBackupHeaderSize> header{};
  std::copy(kBackupMagic.begin(), kBackupMagic.end(), header.begin());
  std::copy(prefix.begin(), prefix.end(), header.begin() + kBackupMagic.size());
  TRY_VOID(destination.write(std::string_view(header.data(), header.size())));

  // The final chunk must be marked before it is written, without knowing the input's length: a
  // chunk is sealed only once the read after it has shown whether more follows.
  ChunkFrame current;
  current.size = TRY(readFull(source, current.payload()));
  ChunkFrame ahead;
  for (std::uint32_t index = firstIndex;; ++index) {
    // A short read means the input ended: no look-ahead needed (and no second buffer for the
    // many small blobs that fit one chunk).
    std::size_t aheadSize = 0;
    if (current.size == kBackupChunkSize) {
      aheadSize = TRY(readFull(source, ahead.payload()));
    }
    const bool final = aheadSize == 0;
    putBigEndian32(current.bytes.get(), static_cast<std::uint32_t>(current.size));
    TRY_VOID(aead.seal(prefix, index, final, current.bytes.get() + kBackupLengthSize, current.size));
    TRY_VOID(
        destination.write(std::string_view(current.bytes.get(), kBackupLengthSize + current.size + kBackupTagSize)));
    if (final) return {};
    if (index == kLastChunkIndex) return internal(kBackupTooLarge);
    std::swap(current, ahead);
    current.size = aheadSize;
  }
}

// Fills buffer from the reader; false when the input ends first. Read failures are passed on.
Result<bool> readExactly(ByteReader& source, std::span<char> buffer) {
  return TRY(readFull(source, buffer)) == buffer.size();
}

// Reads the next chunk (its length field, sealed bytes and tag) into sealed; its plaintext length.
Result<std::uint32_t> readChunk(ByteReader& source, BackupStreamBuffer& sealed) {
  std::array<char, kBackupLengthSize> lengthField{};
  if (!TRY(readExactly(source, lengthField))) return internal(kBackupTruncated);
  const std::uint32_t size = getBigEndian32(lengthField.data());
  if (size > kBackupChunkSize) return internal(kCorruptChunk);
  sealed.reserve(size + kBackupTagSize);
  if (!TRY(readExactly(source, std::span<char>(sealed.data(), size + kBackupTagSize)))) {
    return internal(kBackupTruncated);
  }
  return size;
}

// The final chunk ends the stream: anything behind it (a chunk repeated or appended by whoever
// can write to the storage) is refused rather than silently left unread.
Result<void> expectStreamEnd(ByteReader& source) {
  std::array<char, 1> more{};
  if (TRY(source.read(more)) != 0) return internal(kBackupTrailing);
  return {};
}

Result<void> readBackupStream(ChunkAead& aead, ByteWriter& destination, ByteReader& source) {
  std::array<char, kBackupHeaderSize> header{};
  if (!TRY(readExactly(source, header)) || std::string_view(header.data(), kBackupMagic.size()) != kBackupMagic) {
    return internal(kNotABackup);
  }
  NoncePrefix prefix{};
  std::copy_n(reinterpret_cast<const unsigned char*>(header.data()) + kBackupMagic.size(), prefix.size(),
              prefix.begin());

  BackupStreamBuffer chunk;
  for (std::uint32_t index = 0;; ++index) {
    const std::uint32_t size = TRY(readChunk(source, chunk));
    const std::optional<bool> final = aead.openInPlace(prefix, index, chunk.data(), size);
    if (!final) return internal(kBackupAuthFailed);
    if (*final) TRY_VOID(expectStreamEnd(source));
    TRY_VOID(destination.write(std::string_view(chunk.data(), size)));
    if (*final) return {};
    if (index == kLastChunkIndex) return internal(kBackupTooLarge);
  }
}

// readBackupStream turned around: the caller pulls plaintext and chunks are opened one at a time.
class BackupStreamPullReader final : public ByteReader {
 public:
  BackupStreamPullReader(ChunkAead aead, std::unique_ptr<ByteReader> source)
      : aead_(std::move(aead)), source_(std::move(source)) {}

  Result<std::size_t> read(std::span<char> buffer) override {
    if (buffer.empty()) return 0;
    const std::span<const char> next = TRY(lend(buffer.size()));
    std::copy(next.begin(), next.end(), buffer.begin());
    return next.size();
  }

  bool canLend() const override { return true; }
  Result<std::span<const char>> lend(std::size_t most) override {
    while (used_ == plainSize_) {
      if (failure_) return std::unexpected(*failure_);
      if (ended_ || most == 0) return std::span<const char>();
      if (Result<void> next = nextChunk(); !next) {
        failure_ = next.error();
        return std::unexpected(next.error());
      }
    }
    const std::size_t count = std::min(most, plainSize_ - used_);
    const std::span<const char> out(chunk_.data() + used_, count);
    used_ += count;
    return out;
  }

 private:
  Result<void> nextChunk() {
    if (!started_) {
      std::array<char, kBackupHeaderSize> header{};
      if (!TRY(readExactly(*source_, header)) || std::string_view(header.data(), kBackupMagic.size()) != kBackupMagic) {
        return internal(kNotABackup);
      }
      std::copy_n(reinterpret_cast<const unsigned char*>(header.data()) + kBackupMagic.size(), prefix_.size(),
                  prefix_.begin());
      started_ = true;
    }
    const std::uint32_t size = TRY(readChunk(*source_, chunk_));
    const std::optional<bool> final = aead_.openInPlace(prefix_, index_, chunk_.data(), size);
    if (!final) return internal(kBackupAuthFailed);
    if (!*final && index_ == kLastChunkIndex) return internal(kBackupTooLarge);
    if (*final) TRY_VOID(expectStreamEnd(*source_));
    plainSize_ = size;
    used_ = 0;
    ended_ = *final;
    ++index_;
    return {};
  }

  ChunkAead aead_;
  std::unique_ptr<ByteReader> source_;
  NoncePrefix prefix_{};
  bool started_ = false;
  bool ended_ = false;
  std::uint32_t index_ = 0;
  BackupStreamBuffer chunk_;  // a chunk as read, then (opened in place) its plaintext
  std::size_t plainSize_ = 0;
  std::size_t used_ = 0;
  std::optional<Error> failure_;
};

Result<NoncePrefix> freshNoncePrefix() {
  NoncePrefix prefix{};
  if (RAND_bytes(prefix.data(), static_cast<int>(prefix.size())) != 1) return internal("random source failed");
  return prefix;
}

// ---- the backup key ----

using StoredBackupKey = std::array<unsigned char, kBackupKeySize>;

// Reads backup.key when it holds exactly a key; nothing when it is missing, unreadable or of
// another length.
std::optional<StoredBackupKey> readBackupKeyFile(const std::string& path) {
  auto content = system::readPrivateFile(path, kBackupKeySize);
  if (!content) return std::nullopt;
  std::optional<StoredBackupKey> key;
  if (content->size() == kBackupKeySize) {
    key.emplace();
    std::copy_n(reinterpret_cast<const unsigned char*>(content->data()), kBackupKeySize, key->begin());
  }
  OPENSSL_cleanse(content->data(), content->size());
  return key;
}

// Reads the key, or makes it when there is none. The new key reaches its name only whole
// (written, synced, then linked without replacing), so a process racing us either links first or
// finds our complete file, and every process ends up with the same key. A file of the wrong
// length is never overwritten: backups sealed under it would be lost.
Result<StoredBackupKey> loadBackupKey() {
  const std::string path = BackupKeyPath();
  if (auto key = readBackupKeyFile(path)) return *key;

  StoredBackupKey fresh{};
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) return internal("random source failed");
  auto published =
      system::publishPrivateFile(path, std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()));
  if (published && *published) return fresh;
  OPENSSL_cleanse(fresh.data(), fresh.size());
  if (!published) return std::unexpected(published.error());
  if (auto winner = readBackupKeyFile(path)) return *winner;
  return fileError("create", path, EEXIST);
}

struct BackupKeyCache {
  std::mutex mu;
  bool loaded = false;
  StoredBackupKey key{};
  std::optional<Error> error;
};

BackupKeyCache& backupKeyCache() {
  static BackupKeyCache cache;
  return cache;
}

Result<ChunkAead> backupAEAD(bool forSealing) {
  const BackupKeyBytes key = TRY(BackupKey());
  return ChunkAead::make(key, forSealing);
}

}  // namespace

std::string BackupKeyPath() { return config::dataDir() + "/backup.key"; }

Result<BackupKeyBytes> BackupKey() {
  BackupKeyCache& cache = backupKeyCache();
  const std::lock_guard lock(cache.mu);
  if (!cache.loaded) {
    auto key = loadBackupKey();
    if (key) {
      cache.key = *key;
      OPENSSL_cleanse(key->data(), key->size());
    } else {
      cache.error = key.error();
    }
    cache.loaded = true;
  }
  if (cache.error) return std::unexpected(*cache.error);
  return BackupKeyBytes(cache.key);
}

void forgetBackupKeyForTesting() {
  BackupKeyCache& cache = backupKeyCache();
  const std::lock_guard lock(cache.mu);
  OPENSSL_cleanse(cache.key.data(), cache.key.size());
  cache.loaded = false;
  cache.error.reset();
}

Result<void> EncryptStream(ByteWriter& destination, ByteReader& source) {
  ChunkAead aead = TRY(backupAEAD(true));
  const NoncePrefix prefix = TRY(freshNoncePrefix());
  return writeBackupStream(aead, prefix, 0, destination, source);
}

Result<void> EncryptStreamKey(std::span<const unsigned char> key, ByteWriter& destination, ByteReader& source) {
  ChunkAead aead = TRY(ChunkAead::make(key, true));
  const NoncePrefix prefix = TRY(freshNoncePrefix());
  return writeBackupStream(aead, prefix, 0, destination, source);
}

Result<void> DecryptStream(ByteWriter& destination, ByteReader& source) {
  ChunkAead aead = TRY(backupAEAD(false));
  return readBackupStream(aead, destination, source);
}

Result<void> DecryptStreamKey(std::span<const unsigned char> key, ByteWriter& destination, ByteReader& source) {
  ChunkAead aead = TRY(ChunkAead::make(key, false));
  return readBackupStream(aead, destination, source);
}

ChunkBufferReuse::ChunkBufferReuse() { ++tChunkSpare.scopes; }

ChunkBufferReuse::~ChunkBufferReuse() {
  if (--tChunkSpare.scopes == 0) tChunkSpare.page.reset();
}

Result<std::unique_ptr<ByteReader>> DecryptStreamReader(std::span<const unsigned char> key,
                                                        std::unique_ptr<ByteReader> source) {
  ChunkAead aead = TRY(ChunkAead::make(key, false));
  return std::unique_ptr<ByteReader>(std::make_unique<BackupStreamPullReader>(std::move(aead), std::move(source)));
}

Result<void> encryptStreamForTesting(std::span<const unsigned char> key, const NoncePrefix& noncePrefix,
                                     std::uint32_t firstChunkIndex, ByteWriter& destination, ByteReader& source) {
  ChunkAead aead = TRY(ChunkAead::make(key, true));
  return writeBackupStream(aead, noncePrefix, firstChunkIndex, destination, source);
}

Result<void> EncryptFile(const std::string& sourcePath, const std::string& destinationPath) {
  const system::FileDescriptor source(::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) return fileError("open", sourcePath, errno);
  const int fd = ::open(destinationPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fileError("open", destinationPath, errno);
  // An existing file keeps its mode through O_TRUNC; sealed backups are the panel's alone.
  Result<void> result;
  if (::fchmod(fd, 0600) != 0) result = fileError("chmod", destinationPath, errno);
  if (result) {
    FdReader reader(source.get());
    FdWriter writer(fd);
    result = EncryptStream(writer, reader);
  }
  if (!result) {
    ::close(fd);
    ::unlink(destinationPath.c_str());
    return wrapped("encrypt backup", result.error());
  }
  if (::close(fd) != 0) return fileError("close", destinationPath, errno);
  return {};
}

struct BackupStreamWriter::State {
  State(ChunkAead sealer, const NoncePrefix& noncePrefix, ByteWriter& out)
      : aead(std::move(sealer)), prefix(noncePrefix), destination(out) {}
  ChunkAead aead;
  NoncePrefix prefix;
  ByteWriter& destination;
  ChunkFrame frame;
  std::uint32_t index = 0;
  std::uint64_t total = 0;
  bool finished = false;
  bool failed = false;

  Result<void> seal(bool final) {
    putBigEndian32(frame.bytes.get(), static_cast<std::uint32_t>(frame.size));
    TRY_VOID(aead.seal(prefix, index, final, frame.bytes.get() + kBackupLengthSize, frame.size));
    TRY_VOID(destination.write(std::string_view(frame.bytes.get(), kBackupLengthSize + frame.size + kBackupTagSize)));
    if (!final && index == kLastChunkIndex) return internal(kBackupTooLarge);
    ++index;
    frame.size = 0;
    return {};
  }
};

Result<std::unique_ptr<BackupStreamWriter>> BackupStreamWriter::open(ByteWriter& destination) {
  ChunkAead aead = TRY(backupAEAD(true));
  const NoncePrefix prefix = TRY(freshNoncePrefix());
  std::array<char, kBackupHeaderSize> header{};
  std::copy(kBackupMagic.begin(), kBackupMagic.end(), header.begin());
  std::copy(prefix.begin(), prefix.end(), header.begin() + kBackupMagic.size());
  TRY_VOID(destination.write(std::string_view(header.data(), header.size())));
  auto state = std::make_unique<State>(std::move(aead), prefix, destination);
  std::ignore = state->frame.payload();
  return std::unique_ptr<BackupStreamWriter>(new BackupStreamWriter(std::move(state)));
}

BackupStreamWriter::BackupStreamWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
BackupStreamWriter::~BackupStreamWriter() = default;

Result<void> BackupStreamWriter::write(std::string_view bytes) {
  State& s = *state_;
  if (s.finished || s.failed) return internal("backup stream is closed");
  while (!bytes.empty()) {
    // A full chunk is sealed only when more bytes follow: the last chunk must carry the final mark.
    if (s.frame.size == kBackupChunkSize) {
      if (auto sealed = s.seal(false); !sealed) {
        s.failed = true;
        return sealed;
      }
    }
    const std::size_t take = std::min(bytes.size(), kBackupChunkSize - s.frame.size);
    std::copy_n(bytes.data(), take, s.frame.payload().data() + s.frame.size);
    s.frame.size += take;
    s.total += take;
    bytes.remove_prefix(take);
  }
  return {};
}

Result<void> BackupStreamWriter::finish() {
  State& s = *state_;
  if (s.finished || s.failed) return internal("backup stream is closed");
  s.finished = true;
  return s.seal(true);
}

std::uint64_t BackupStreamWriter::written() const { return state_->total; }

}  // namespace korvel::backup
