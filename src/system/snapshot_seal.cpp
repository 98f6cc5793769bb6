#include "system/snapshot_seal.h"

#include <isa-l/igzip_lib.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "system/backup_stream.h"

namespace korvel::system {
namespace {

// Input is taken from the source in pieces of this size.
constexpr std::size_t kSealInputSize = std::size_t{256} << 10;

class SealDeflateReader final : public ByteReader {
 public:
  // The buffers are left uninitialised (the library resets its tables at the start of a stream):
  // clearing half a megabyte would cost more than sealing a small file.
  explicit SealDeflateReader(ByteReader& source)
      : source_(source),
        input_(std::make_unique_for_overwrite<std::uint8_t[]>(kSealInputSize)),
        levelBuffer_(std::make_unique_for_overwrite<std::uint8_t[]>(ISAL_DEF_LVL1_DEFAULT)) {
    isal_deflate_init(&stream_);
    stream_.level = 1;
    stream_.level_buf = levelBuffer_.get();
    stream_.level_buf_size = ISAL_DEF_LVL1_DEFAULT;
    stream_.gzip_flag = IGZIP_GZIP;
    stream_.flush = NO_FLUSH;
  }

  Result<std::size_t> read(std::span<char> buffer) override {
    if (buffer.empty() || done_) return 0;
    while (true) {
      if (stream_.avail_in == 0 && stream_.end_of_stream == 0) {
        const std::size_t got =
            TRY(source_.read(std::span<char>(reinterpret_cast<char*>(input_.get()), kSealInputSize)));
        stream_.next_in = input_.get();
        stream_.avail_in = static_cast<std::uint32_t>(got);
        if (got == 0) stream_.end_of_stream = 1;
      }
      const std::size_t room = std::min<std::size_t>(buffer.size(), UINT32_MAX);
      stream_.next_out = reinterpret_cast<std::uint8_t*>(buffer.data());
      stream_.avail_out = static_cast<std::uint32_t>(room);
      if (isal_deflate(&stream_) != COMP_OK) return internal("gzip compression failed");
      const std::size_t produced = room - stream_.avail_out;
      if (stream_.internal_state.state == ZSTATE_END) {
        done_ = true;
        return produced;
      }
      if (produced > 0) return produced;
    }
  }

 private:
  ByteReader& source_;
  std::unique_ptr<std::uint8_t[]> input_;
  std::unique_ptr<std::uint8_t[]> levelBuffer_;
  isal_zstream stream_{};
  bool done_ = false;
};

class SealInflateReader final : public ByteReader {
 public:
  explicit SealInflateReader(std::unique_ptr<ByteReader> source)
      : source_(std::move(source)),
        input_(std::make_unique_for_overwrite<std::uint8_t[]>(kSealInputSize)),
        state_(std::make_unique_for_overwrite<inflate_state>()) {
    isal_inflate_init(state_.get());
    state_->crc_flag = ISAL_GZIP;
  }

  Result<std::size_t> read(std::span<char> buffer) override {
    if (buffer.empty()) return 0;
    if (failure_) return std::unexpected(*failure_);
    Result<std::size_t> got = step(buffer);
    if (!got) failure_ = got.error();
    return got;
  }

 private:
  Result<void> refill() {
    const std::size_t got = TRY(source_->read(std::span<char>(reinterpret_cast<char*>(input_.get()), kSealInputSize)));
    state_->next_in = input_.get();
    state_->avail_in = static_cast<std::uint32_t>(got);
    if (got == 0) sourceEnded_ = true;
    return {};
  }

  Result<std::size_t> step(std::span<char> buffer) {
    while (true) {
      if (memberDone_) {
        // Another member may follow; data after the last one ends the stream only if there is none.
        if (state_->avail_in == 0 && !sourceEnded_) TRY_VOID(refill());
        if (state_->avail_in == 0) return 0;
        const std::uint8_t* next = state_->next_in;
        const std::uint32_t left = state_->avail_in;
        isal_inflate_reset(state_.get());
        state_->crc_flag = ISAL_GZIP;
        state_->next_in = const_cast<std::uint8_t*>(next);
        state_->avail_in = left;
        memberDone_ = false;
      }
      if (state_->avail_in == 0 && !sourceEnded_) TRY_VOID(refill());
      const std::size_t room = std::min<std::size_t>(buffer.size(), UINT32_MAX);
      state_->next_out = reinterpret_cast<std::uint8_t*>(buffer.data());
      state_->avail_out = static_cast<std::uint32_t>(room);
      const int status = isal_inflate(state_.get());
      if (status == ISAL_INCORRECT_CHECKSUM) return internal("gzip: checksum mismatch");
      if (status < 0) return internal("gzip: invalid compressed data");
      const std::size_t produced = room - state_->avail_out;
      if (state_->block_state == ISAL_BLOCK_FINISH) memberDone_ = true;
      if (produced > 0) return produced;
      if (!memberDone_ && state_->avail_in == 0 && sourceEnded_) return internal("gzip: unexpected end of data");
    }
  }

  std::unique_ptr<ByteReader> source_;
  std::unique_ptr<std::uint8_t[]> input_;
  std::unique_ptr<inflate_state> state_;
  bool sourceEnded_ = false;
  bool memberDone_ = false;
  std::optional<Error> failure_;
};

EVP_MAC* snapshotHmacAlgorithm() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

}  // namespace

Result<SnapshotHmac> SnapshotHmac::make(std::span<const unsigned char> key) {
  EVP_MAC* mac = snapshotHmacAlgorithm();
  if (mac == nullptr) return internal("HMAC is not available");
  std::unique_ptr<EVP_MAC_CTX, CtxFree> ctx(EVP_MAC_CTX_new(mac));
  if (!ctx) return internal("HMAC set-up failed");
  std::array<char, 7> digest{"SHA256"};
  const std::array<OSSL_PARAM, 2> params = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest.data(), 0),
                                            OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params.data()) != 1) return internal("HMAC set-up failed");
  return SnapshotHmac(std::move(ctx));
}

void SnapshotHmac::update(std::string_view bytes) {
  if (!bytes.empty()) EVP_MAC_update(ctx_.get(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string SnapshotHmac::hexDigest() {
  std::array<unsigned char, 32> digest{};
  std::size_t size = 0;
  if (EVP_MAC_final(ctx_.get(), digest.data(), &size, digest.size()) != 1 || size != digest.size()) return {};
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (const unsigned char byte : digest) {
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 0x0f]);
  }
  return hex;
}

std::unique_ptr<ByteReader> gzipCompressReader(ByteReader& source) {
  return std::make_unique<SealDeflateReader>(source);
}

std::unique_ptr<ByteReader> gzipDecompressReader(std::unique_ptr<ByteReader> source) {
  return std::make_unique<SealInflateReader>(std::move(source));
}

Result<void> sealInto(std::span<const unsigned char> key, ByteWriter& destination, ByteReader& plaintext) {
  const std::unique_ptr<ByteReader> compressed = gzipCompressReader(plaintext);
  return EncryptStreamKey(key, destination, *compressed);
}

Result<std::unique_ptr<ByteReader>> openSealed(std::span<const unsigned char> key, std::unique_ptr<ByteReader> sealed) {
  std::unique_ptr<ByteReader> decrypted = TRY(DecryptStreamReader(key, std::move(sealed)));
  return gzipDecompressReader(std::move(decrypted));
}

}  // namespace korvel::system
