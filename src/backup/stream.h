// The backup stream: the one sealed format of classic backup archives, their metadata sidecars and
// the snapshot repository's blobs, under the 32-byte backup key in <data dir>/backup.key.
//
// Layout (integers big-endian): "KRVLBK1\n", an 8-byte random nonce prefix, then chunks of
// [u32 plaintext length n <= 1 MiB][AES-256-GCM ciphertext of n bytes][16-byte tag]. Chunk i is
// sealed with the nonce prefix || u32(i) and one byte of additional data, 1 for the final chunk and
// 0 for every other one; every chunk but the final one carries exactly 1 MiB. Because the index is
// in the nonce and the final mark is authenticated, reordered, dropped, repeated or cut-off chunks
// all fail to open.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/stream.h"

namespace korvel::backup {

inline constexpr std::size_t kBackupKeySize = 32;
inline constexpr std::size_t kBackupChunkSize = std::size_t{1} << 20;
inline constexpr std::size_t kBackupNoncePrefixSize = 8;

using BackupKeyBytes = std::span<const unsigned char, kBackupKeySize>;

// <data dir>/backup.key.
std::string BackupKeyPath();

// The panel's backup key, loaded (or created, once per installation) by the first caller and kept
// for the life of the process; a failed first load keeps failing with the same error until the
// panel restarts, so a damaged key file is never papered over by a later success with a new key.
// The bytes are shared: read-only for callers.
Result<BackupKeyBytes> BackupKey();

// Writes the source as a backup stream under the backup key.
Result<void> EncryptStream(ByteWriter& destination, ByteReader& source);
// The same under a caller's key; a key that is not 32 bytes is "backup key must be 32 bytes".
Result<void> EncryptStreamKey(std::span<const unsigned char> key, ByteWriter& destination, ByteReader& source);

// Reads a backup stream and writes its plaintext chunk by chunk, each as soon as it has been
// authenticated: after a failure the destination may hold a prefix of the plaintext, which the
// caller must discard.
Result<void> DecryptStream(ByteWriter& destination, ByteReader& source);
Result<void> DecryptStreamKey(std::span<const unsigned char> key, ByteWriter& destination, ByteReader& source);
// The reader side as a stream of its own: each read hands out plaintext of chunks that have been
// authenticated, reading the next chunk from source only when needed. The errors are those of
// DecryptStreamKey, reported by the read that meets them (and by every read after it).
Result<std::unique_ptr<ByteReader>> DecryptStreamReader(std::span<const unsigned char> key,
                                                        std::unique_ptr<ByteReader> source);

// While one lives on a thread, the streams that thread reads and closes (a restore's fetchers and
// writers go through thousands, one after another) hand one full-sized chunk buffer on from each
// to the next, in a huge page where the kernel gives them, so its memory is touched once per
// thread instead of once per stream; chunks of a few pages still come from the allocator. The
// buffer goes with the last of them on the thread.
class ChunkBufferReuse {
 public:
  ChunkBufferReuse();
  ~ChunkBufferReuse();
  ChunkBufferReuse(const ChunkBufferReuse&) = delete;
  ChunkBufferReuse& operator=(const ChunkBufferReuse&) = delete;
};

// Encrypts a local file into a new file (mode 0600) under the backup key. On failure the
// destination is removed and the error is "encrypt backup: <cause>".
Result<void> EncryptFile(const std::string& sourcePath, const std::string& destinationPath);

// The writer side of EncryptStream for producers that push their bytes (a zip writer): each
// chunk is sealed as soon as it is full and a byte more has arrived, and finish() seals the final
// one. A stream dropped without finish() has no final chunk and fails to open.
class BackupStreamWriter final : public ByteWriter {
 public:
  // Under the backup key, with a fresh nonce prefix; the header is written at once.
  static Result<std::unique_ptr<BackupStreamWriter>> open(ByteWriter& destination);
  ~BackupStreamWriter() override;
  BackupStreamWriter(const BackupStreamWriter&) = delete;
  BackupStreamWriter& operator=(const BackupStreamWriter&) = delete;
  BackupStreamWriter(BackupStreamWriter&&) = delete;
  BackupStreamWriter& operator=(BackupStreamWriter&&) = delete;

  Result<void> write(std::string_view bytes) override;
  Result<void> finish();
  // Plaintext bytes taken so far.
  std::uint64_t written() const;

 private:
  struct State;
  explicit BackupStreamWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Forgets the key (or error) this process loaded, so that a test can point the data directory
// elsewhere or load again.
void forgetBackupKeyForTesting();

// The writer with a fixed nonce prefix and first chunk index, for fixed test vectors and for
// reaching the chunk-count limit without writing petabytes. Never for real backups: a repeated
// prefix under one key breaks the cipher.
Result<void> encryptStreamForTesting(std::span<const unsigned char> key,
                                     const std::array<unsigned char, kBackupNoncePrefixSize>& noncePrefix,
                                     std::uint32_t firstChunkIndex, ByteWriter& destination, ByteReader& source);

}  // namespace korvel::backup
