#include "snapshot/seal.h"

#include <isa-l/igzip_lib.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "backup/stream.h"

namespace korvel::snapshot {
namespace {

// Input is taken from the source in pieces of this size.
constexpr std::size_t kSealInputSize = std::size_t{256} << 10;

// A byte buffer that is never cleared: every byte handed on has been written first.
struct SealBytes {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
  std::size_t capacity = 0;

  void reserve(std::size_t wanted) {
    if (wanted <= capacity) return;
    auto grown = std::make_unique_for_overwrite<char[]>(wanted);
    std::copy_n(bytes.get(), size, grown.get());
    bytes = std::move(grown);
    capacity = wanted;
  }
  std::string_view view() const { return {bytes.get(), size}; }
};

// One gzip member made piece by piece: the pieces of plaintext go in one after the other and the
// compressed bytes of each come out, the trailer with the last.
class SealPieceDeflater {
 public:
  // The level buffer is left uninitialised (the library resets its tables at the start of a
  // stream): clearing a quarter of a megabyte would cost more than sealing a small file.
  SealPieceDeflater() : levelBuffer_(std::make_unique_for_overwrite<std::uint8_t[]>(ISAL_DEF_LVL1_DEFAULT)) {
    isal_deflate_init(&stream_);
    stream_.level = 1;
    stream_.level_buf = levelBuffer_.get();
    stream_.level_buf_size = ISAL_DEF_LVL1_DEFAULT;
    stream_.gzip_flag = IGZIP_GZIP;
    stream_.flush = NO_FLUSH;
  }

  // Appends nothing: out is replaced by the compressed bytes of this piece. Its buffer is left
  // uninitialised and grows as needed.
  Result<void> compress(const std::uint8_t* input, std::size_t size, bool last, SealBytes& out) {
    stream_.next_in = const_cast<std::uint8_t*>(input);
    stream_.avail_in = static_cast<std::uint32_t>(size);
    stream_.end_of_stream = last ? 1 : 0;
    // Each piece ends its deflate blocks (a sync flush), so every piece gets its own choice: a
    // piece that does not compress (media, archives) is kept in stored blocks, which inflate at
    // the speed of a copy, instead of being coded across the piece boundary.
    stream_.flush = last ? NO_FLUSH : SYNC_FLUSH;
    out.size = 0;
    // Room for the piece stored as it is: the library falls back to stored blocks only when they
    // fit in the output space it is given, and keeps Huffman-coding incompressible data otherwise.
    out.reserve(size + size / 64 + 1024);
    while (true) {
      stream_.next_out = reinterpret_cast<std::uint8_t*>(out.bytes.get() + out.size);
      stream_.avail_out = static_cast<std::uint32_t>(out.capacity - out.size);
      if (isal_deflate(&stream_) != COMP_OK) return internal("gzip compression failed");
      out.size = out.capacity - stream_.avail_out;
      const bool finished = last ? stream_.internal_state.state == ZSTATE_END : stream_.avail_in == 0;
      if (finished && stream_.avail_out > 0) return {};
      if (stream_.avail_out == 0) out.reserve(out.capacity * 2);
    }
  }

 private:
  std::unique_ptr<std::uint8_t[]> levelBuffer_;
  isal_zstream stream_{};
};

// A piece of plaintext with its compressed bytes, on its way from the compressing thread to the
// encrypting one.
struct SealPiece {
  std::unique_ptr<std::uint8_t[]> plain;
  std::size_t plainSize = 0;
  SealBytes compressed;
};

// A short queue between the two: the compressing side waits while it is full, the encrypting
// side while it is empty. Either side can give up, which releases the other.
class SealPieceQueue {
 public:
  // False when the encrypting side has given up.
  bool push(SealPiece piece) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return pieces_.size() < kDepth || abandoned_; });
    if (abandoned_) return false;
    pieces_.push_back(std::move(piece));
    changed_.notify_all();
    return true;
  }
  void finish(std::optional<Error> failure) {
    const std::lock_guard lock(mu_);
    finished_ = true;
    failure_ = std::move(failure);
    changed_.notify_all();
  }
  void abandon() {
    const std::lock_guard lock(mu_);
    abandoned_ = true;
    pieces_.clear();
    changed_.notify_all();
  }
  // The next piece; nothing at the end; the compressing side's error where it failed.
  Result<std::optional<SealPiece>> pop() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !pieces_.empty() || finished_; });
    if (failure_) return std::unexpected(*failure_);
    if (pieces_.empty()) return std::optional<SealPiece>();
    std::optional<SealPiece> piece(std::move(pieces_.front()));
    pieces_.pop_front();
    changed_.notify_all();
    return piece;
  }

 private:
  static constexpr std::size_t kDepth = 4;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<SealPiece> pieces_;
  bool finished_ = false;
  bool abandoned_ = false;
  std::optional<Error> failure_;
};

// The compressed bytes of the queued pieces as one stream, each piece's plaintext fed to the hash
// as the piece is taken.
class SealQueueReader final : public ByteReader {
 public:
  SealQueueReader(SealPieceQueue& queue, SnapshotHmac* plainHash) : queue_(queue), plainHash_(plainHash) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    if (buffer.empty()) return 0;
    while (used_ == current_.compressed.size) {
      if (ended_) return 0;
      std::optional<SealPiece> next = TRY(queue_.pop());
      if (!next) {
        ended_ = true;
        return 0;
      }
      current_ = std::move(*next);
      used_ = 0;
      if (plainHash_ != nullptr) {
        plainHash_->update(std::string_view(reinterpret_cast<const char*>(current_.plain.get()), current_.plainSize));
      }
    }
    const std::size_t count = std::min(buffer.size(), current_.compressed.size - used_);
    std::copy_n(current_.compressed.bytes.get() + used_, count, buffer.data());
    used_ += count;
    return count;
  }

 private:
  SealPieceQueue& queue_;
  SnapshotHmac* plainHash_;
  SealPiece current_;
  std::size_t used_ = 0;
  bool ended_ = false;
};

Result<std::size_t> sealReadPiece(ByteReader& source, SealPiece& piece) {
  if (!piece.plain) piece.plain = std::make_unique_for_overwrite<std::uint8_t[]>(kSealInputSize);
  piece.plainSize = TRY(readFull(source, std::span<char>(reinterpret_cast<char*>(piece.plain.get()), kSealInputSize)));
  return piece.plainSize;
}

// The same stages on one thread: each piece is read, hashed and compressed when the encryption
// asks for more.
class SealSerialReader final : public ByteReader {
 public:
  SealSerialReader(ByteReader& source, SealPieceDeflater& deflater, SnapshotHmac* plainHash, SealPiece first)
      : source_(source), deflater_(deflater), plainHash_(plainHash), current_(std::move(first)) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    if (buffer.empty()) return 0;
    while (used_ == current_.compressed.size) {
      if (last_) return 0;
      if (started_) TRY(sealReadPiece(source_, current_));
      started_ = true;
      last_ = current_.plainSize < kSealInputSize;
      TRY_VOID(deflater_.compress(current_.plain.get(), current_.plainSize, last_, current_.compressed));
      if (plainHash_ != nullptr) {
        plainHash_->update(std::string_view(reinterpret_cast<const char*>(current_.plain.get()), current_.plainSize));
      }
      used_ = 0;
    }
    const std::size_t count = std::min(buffer.size(), current_.compressed.size - used_);
    std::copy_n(current_.compressed.bytes.get() + used_, count, buffer.data());
    used_ += count;
    return count;
  }

 private:
  ByteReader& source_;
  SealPieceDeflater& deflater_;
  SnapshotHmac* plainHash_;
  SealPiece current_;
  std::size_t used_ = 0;
  bool started_ = false;
  bool last_ = false;
};

// Content larger than one piece: this thread reads and compresses while a second one hashes the
// plaintext and encrypts and writes the compressed bytes, so that deflate, the slowest stage, is
// all this thread does. The plaintext is read only here, on the caller's thread (which may carry
// an account's file-system identity); the destination is written from the second thread.
Result<void> sealPipelined(std::span<const unsigned char> key, ByteWriter& destination, ByteReader& plaintext,
                           SnapshotHmac* plainHash, SealPieceDeflater& deflater, SealPiece first) {
  SealPieceQueue queue;
  Result<void> encrypted;
  std::thread encrypting;
  try {
    encrypting = std::thread([&]() noexcept {
      try {
        SealQueueReader compressed(queue, plainHash);
        encrypted = backup::EncryptStreamKey(key, destination, compressed);
      } catch (const std::exception& e) {
        encrypted = internal(std::string("sealing failed: ") + e.what());
      }
      if (!encrypted) queue.abandon();
    });
  } catch (const std::system_error&) {
    return internal("cannot start a sealing thread");
  }
  Result<void> outcome;
  SealPiece piece = std::move(first);
  while (true) {
    const bool last = piece.plainSize < kSealInputSize;
    outcome = deflater.compress(piece.plain.get(), piece.plainSize, last, piece.compressed);
    if (!outcome || !queue.push(std::move(piece)) || last) break;
    piece = SealPiece{};
    if (const Result<std::size_t> got = sealReadPiece(plaintext, piece); !got) outcome = std::unexpected(got.error());
    if (!outcome) break;
  }
  queue.finish(outcome ? std::nullopt : std::optional<Error>(outcome.error()));
  encrypting.join();
  TRY_VOID(outcome);
  return encrypted;
}

class SealInflateReader final : public ByteReader {
 public:
  explicit SealInflateReader(std::unique_ptr<ByteReader> source)
      : source_(std::move(source)),
        lends_(source_->canLend()),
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
  // The next compressed bytes: inflated where the source keeps them when it lends them (the
  // decrypted chunk), otherwise copied into a buffer of our own first. Either way they stay put
  // until inflate has taken them all, the only time this is called.
  Result<void> refill() {
    std::size_t got = 0;
    if (lends_) {
      const std::span<const char> lent = TRY(source_->lend(kSealInputSize));
      state_->next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(lent.data()));
      got = lent.size();
    } else {
      if (!input_) input_ = std::make_unique_for_overwrite<std::uint8_t[]>(kSealInputSize);
      got = TRY(source_->read(std::span<char>(reinterpret_cast<char*>(input_.get()), kSealInputSize)));
      state_->next_in = input_.get();
    }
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
  bool lends_;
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

std::unique_ptr<ByteReader> gzipDecompressReader(std::unique_ptr<ByteReader> source) {
  return std::make_unique<SealInflateReader>(std::move(source));
}

Result<void> sealInto(std::span<const unsigned char> key, ByteWriter& destination, ByteReader& plaintext,
                      SnapshotHmac* plainHash) {
  SealPieceDeflater deflater;
  SealPiece first;
  const std::size_t size = TRY(sealReadPiece(plaintext, first));
  if (size == kSealInputSize) return sealPipelined(key, destination, plaintext, plainHash, deflater, std::move(first));
  // Content of one piece: no second thread, whose start would cost more than it saves.
  SealSerialReader compressed(plaintext, deflater, plainHash, std::move(first));
  return backup::EncryptStreamKey(key, destination, compressed);
}

Result<std::unique_ptr<ByteReader>> openSealed(std::span<const unsigned char> key, std::unique_ptr<ByteReader> sealed) {
  std::unique_ptr<ByteReader> decrypted = TRY(backup::DecryptStreamReader(key, std::move(sealed)));
  return gzipDecompressReader(std::move(decrypted));
}

}  // namespace korvel::snapshot
