// The sealed form of everything a snapshot repository stores: the plaintext as gzip (deflate level
// 1 by ISA-L's igzip), then one backup stream (backup/stream.h) under the backup key; and
// the keyed content hash that names a blob. Every stage is a pull stream, so a blob of any size
// passes through with a few buffers of memory and no helper thread.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/stream.h"

namespace korvel::snapshot {

// HMAC-SHA256 under one key, fed piece by piece.
class SnapshotHmac {
 public:
  static Result<SnapshotHmac> make(std::span<const unsigned char> key);
  SnapshotHmac(SnapshotHmac&&) noexcept = default;
  SnapshotHmac& operator=(SnapshotHmac&&) noexcept = default;
  SnapshotHmac(const SnapshotHmac&) = delete;
  SnapshotHmac& operator=(const SnapshotHmac&) = delete;
  ~SnapshotHmac() = default;

  void update(std::string_view bytes);
  // The 64 lower-case hexadecimal characters of the digest; the hash cannot be fed afterwards.
  std::string hexDigest();

 private:
  struct CtxFree {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
  };
  explicit SnapshotHmac(std::unique_ptr<EVP_MAC_CTX, CtxFree> ctx) : ctx_(std::move(ctx)) {}
  std::unique_ptr<EVP_MAC_CTX, CtxFree> ctx_;
};

// The content of gzip data (every member, one after the other), with each member's CRC and length
// checked; damaged or cut-off data is a read error.
std::unique_ptr<ByteReader> gzipDecompressReader(std::unique_ptr<ByteReader> source);

// Writes the sealed form of the plaintext into destination, feeding the plaintext to plainHash
// (when given) as it is sealed. Content larger than 256 KiB is encrypted and written from a second
// thread while this one reads and compresses; the plaintext is read on the calling thread only.
Result<void> sealInto(std::span<const unsigned char> key, ByteWriter& destination, ByteReader& plaintext,
                      SnapshotHmac* plainHash = nullptr);
// The plaintext of a sealed file, read on demand; a wrong key, damage or truncation reaches the
// caller as a read error.
Result<std::unique_ptr<ByteReader>> openSealed(std::span<const unsigned char> key, std::unique_ptr<ByteReader> sealed);

}  // namespace korvel::snapshot
