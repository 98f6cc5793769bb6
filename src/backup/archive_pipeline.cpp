#include "backup/archive_pipeline.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace korvel::backup {
namespace {

// An entry whose data may pass this gets ZIP64 sizes in its local header: deflate can grow data
// that does not compress by a few bytes per block, far less than the margin.
constexpr std::uint64_t kPipelineWideFrom = 0xFF000000ULL;

struct PipelinePiece;
std::size_t pipelineWeight(const PipelinePiece& piece);

struct PipelinePiece {
  bool folder = false;
  bool link = false;  // data holds the link's target, written as it is
  std::shared_ptr<const ZipEntryInfo> info;
  bool first = false;
  bool last = false;
  bool wide = false;
  std::string data;  // raw bytes until compressed, then the deflated ones
  std::uint64_t rawSize = 0;
  std::uint32_t crc = 0;
  std::size_t weight = 0;
  bool done = false;
};

// What a piece counts for against the in-flight budget: the room its buffer takes when handed
// in (a worker swaps it for one about as large).
std::size_t pipelineWeight(const PipelinePiece& piece) { return std::max<std::size_t>(piece.weight, 4096); }

// One worker's ISA-L compressor: level 1, raw deflate. A piece that is not an entry's last ends
// with a sync flush (byte-aligned, not final), so the next piece's independent run continues the
// same deflate stream.
class PipelineDeflater {
 public:
  PipelineDeflater() : levelBuffer_(std::make_unique<std::uint8_t[]>(ISAL_DEF_LVL1_DEFAULT)) {}

  Result<void> run(std::string_view in, bool final, std::string& out) {
    isal_deflate_init(&stream_);
    stream_.level = 1;
    stream_.level_buf = levelBuffer_.get();
    stream_.level_buf_size = ISAL_DEF_LVL1_DEFAULT;
    stream_.gzip_flag = IGZIP_DEFLATE;
    stream_.end_of_stream = final ? 1 : 0;
    stream_.flush = final ? NO_FLUSH : SYNC_FLUSH;
    stream_.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(in.data()));
    stream_.avail_in = static_cast<std::uint32_t>(in.size());
    // Room for data that does not compress; the bytes are written before they are read.
    out.resize_and_overwrite(in.size() + in.size() / 8 + 1024, [](char* /*bytes*/, std::size_t size) { return size; });
    std::size_t produced = 0;
    for (;;) {
      stream_.next_out = reinterpret_cast<std::uint8_t*>(out.data()) + produced;
      stream_.avail_out = static_cast<std::uint32_t>(out.size() - produced);
      const int rc = isal_deflate(&stream_);
      if (rc != COMP_OK) return internal(fmt::format("deflate failed (ISA-L error {})", rc));
      produced = out.size() - stream_.avail_out;
      const bool flushed = final ? stream_.internal_state.state == ZSTATE_END
                                 : stream_.avail_in == 0 && stream_.internal_state.state == ZSTATE_NEW_HDR;
      if (flushed && stream_.avail_out > 0) break;
      if (stream_.avail_out == 0) {
        out.resize_and_overwrite(out.size() * 2, [](char* /*bytes*/, std::size_t size) { return size; });
      }
    }
    out.resize(produced);
    return {};
  }

 private:
  isal_zstream stream_{};
  std::unique_ptr<std::uint8_t[]> levelBuffer_;
};

}  // namespace

struct ArchivePipeline::Shared {
  explicit Shared(ZipStreamWriter& z) : zip(z) {}

  ZipStreamWriter& zip;
  std::mutex mu;
  std::condition_variable workReady;
  std::condition_variable pieceDone;
  std::condition_variable spaceFree;
  std::deque<std::unique_ptr<PipelinePiece>> ordered;  // every piece in flight, in hand-in order
  std::deque<PipelinePiece*> todo;                     // pieces no worker has taken yet
  // Pieces in flight are bounded by their bytes (about one piece per worker and a few more, so
  // a busy machine's late wake-ups do not stall the line) and by their number (small files).
  std::size_t maxInFlightBytes = kPipelinePiece * 4;
  std::size_t maxInFlightCount = 4096;
  std::size_t inFlightBytes = 0;
  bool stopping = false;
  bool aborted = false;
  std::optional<Error> failure;
  std::vector<std::thread> workers;
  std::thread writer;
  bool joined = false;

  // Piece buffers go round (producer, worker, writer, back to the producer) instead of being
  // allocated anew: a fresh megabyte is mapped, faulted in and zeroed every time.
  std::vector<std::string> spare;

  std::string takeBuffer() {
    {
      const std::lock_guard lock(mu);
      if (!spare.empty()) {
        std::string buffer = std::move(spare.back());
        spare.pop_back();
        buffer.clear();
        return buffer;
      }
    }
    std::string buffer;
    buffer.reserve(kPipelinePiece);
    return buffer;
  }

  // The entry of unknown length being handed in.
  std::shared_ptr<const ZipEntryInfo> streamInfo;
  std::string streamBuffer;
  bool streamFirst = true;

  // With mu held.
  void failLocked(const Error& error) {
    if (!failure) failure = error;
    aborted = true;
    workReady.notify_all();
    pieceDone.notify_all();
    spaceFree.notify_all();
  }

  Result<void> submit(std::unique_ptr<PipelinePiece> piece) {
    std::unique_lock lock(mu);
    piece->weight = std::max(piece->data.size(), piece->data.capacity());
    const std::size_t bytes = pipelineWeight(*piece);
    spaceFree.wait(lock, [&] {
      return (ordered.size() < maxInFlightCount && (inFlightBytes + bytes <= maxInFlightBytes || ordered.empty())) ||
             failure || stopping;
    });
    if (failure) return std::unexpected(*failure);
    if (stopping) return internal("archive is already finished");
    PipelinePiece* raw = piece.get();
    inFlightBytes += bytes;
    ordered.push_back(std::move(piece));
    if (raw->folder || raw->link) {
      raw->done = true;
      pieceDone.notify_all();
    } else {
      todo.push_back(raw);
      workReady.notify_one();
    }
    return {};
  }

  void workerLoop() {
    PipelineDeflater deflater;
    std::string out;
    for (;;) {
      PipelinePiece* piece = nullptr;
      {
        std::unique_lock lock(mu);
        workReady.wait(lock, [&] { return !todo.empty() || stopping || aborted; });
        if (aborted || todo.empty()) return;
        piece = todo.front();
        todo.pop_front();
      }
      Result<void> compressed;
      try {
        piece->rawSize = piece->data.size();
        piece->crc = crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(piece->data.data()), piece->data.size());
        compressed = deflater.run(piece->data, piece->last, out);
        if (compressed) {
          // The raw buffer goes back to the worker for its next piece's output.
          if (piece->rawSize >= kPipelinePiece / 4) {
            std::swap(piece->data, out);
          } else {
            // A small piece keeps a buffer of its own size, not the worker's megabyte.
            piece->data = std::string(out);
          }
        }
      } catch (const std::exception& e) {
        compressed = internal(std::string("deflate failed: ") + e.what());
      }
      const std::lock_guard lock(mu);
      if (!compressed) failLocked(compressed.error());
      piece->done = true;
      pieceDone.notify_all();
    }
  }

  Result<void> writePiece(const PipelinePiece& piece, std::uint32_t& crc, std::uint64_t& size) {
    if (piece.folder) return zip.addFolder(*piece.info);
    if (piece.link) return zip.addLink(*piece.info, piece.data);
    if (piece.first && piece.last) return zip.addDeflated(*piece.info, piece.crc, piece.rawSize, piece.data);
    if (piece.first) {
      TRY_VOID(zip.beginDeflated(*piece.info, piece.wide));
      crc = piece.crc;
      size = piece.rawSize;
    } else {
      crc = static_cast<std::uint32_t>(::crc32_combine(crc, piece.crc, static_cast<z_off_t>(piece.rawSize)));
      size += piece.rawSize;
    }
    TRY_VOID(zip.writeDeflated(piece.data));
    if (piece.last) TRY_VOID(zip.endDeflated(crc, size));
    return {};
  }

  void writerLoop() {
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    for (;;) {
      std::unique_ptr<PipelinePiece> piece;
      {
        std::unique_lock lock(mu);
        pieceDone.wait(lock, [&] {
          return aborted || (!ordered.empty() && ordered.front()->done) || (stopping && ordered.empty());
        });
        if (aborted || ordered.empty()) return;
        piece = std::move(ordered.front());
        ordered.pop_front();
        inFlightBytes -= pipelineWeight(*piece);
        spaceFree.notify_one();
      }
      Result<void> written;
      try {
        written = writePiece(*piece, crc, size);
      } catch (const std::exception& e) {
        written = internal(std::string("write archive: ") + e.what());
      }
      const std::lock_guard lock(mu);
      if (!written) {
        failLocked(written.error());
        return;
      }
      if (piece->data.capacity() >= kPipelinePiece / 2 &&
          spare.size() < (maxInFlightBytes / kPipelinePiece) + workers.size()) {
        spare.push_back(std::move(piece->data));
      }
    }
  }

  void stopAndJoin(bool abort) {
    {
      const std::lock_guard lock(mu);
      stopping = true;
      if (abort) aborted = true;
      workReady.notify_all();
      pieceDone.notify_all();
      spaceFree.notify_all();
    }
    if (joined) return;
    joined = true;
    if (writer.joinable()) writer.join();
    {
      // The writer is gone: workers must not wait for pieces nobody will take.
      const std::lock_guard lock(mu);
      if (!ordered.empty()) aborted = true;
      workReady.notify_all();
    }
    for (std::thread& worker : workers) {
      if (worker.joinable()) worker.join();
    }
  }
};

ArchivePipeline::ArchivePipeline(ZipStreamWriter& zip, unsigned workers) : shared_(std::make_unique<Shared>(zip)) {
  const unsigned count = std::max(1U, workers);
  shared_->maxInFlightBytes = kPipelinePiece * (count + 8);
  shared_->writer = std::thread([s = shared_.get()] { s->writerLoop(); });
  for (unsigned i = 0; i < count; ++i) shared_->workers.emplace_back([s = shared_.get()] { s->workerLoop(); });
}

ArchivePipeline::~ArchivePipeline() { shared_->stopAndJoin(true); }

Result<void> ArchivePipeline::folder(ZipEntryInfo info) {
  auto piece = std::make_unique<PipelinePiece>();
  piece->folder = true;
  piece->info = std::make_shared<const ZipEntryInfo>(std::move(info));
  return shared_->submit(std::move(piece));
}

Result<void> ArchivePipeline::link(ZipEntryInfo info, std::string target) {
  auto piece = std::make_unique<PipelinePiece>();
  piece->link = true;
  piece->info = std::make_shared<const ZipEntryInfo>(std::move(info));
  piece->data = std::move(target);
  return shared_->submit(std::move(piece));
}

Result<void> ArchivePipeline::file(ZipEntryInfo info, int fd, std::uint64_t limit, std::string_view shown) {
  auto shared = std::make_shared<const ZipEntryInfo>(std::move(info));
  std::uint64_t left = limit;
  bool first = true;
  for (;;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPipelinePiece));
    std::string buffer = want >= kPipelinePiece / 4 ? shared_->takeBuffer() : std::string();
    int readError = 0;
    buffer.resize_and_overwrite(want, [&](char* bytes, std::size_t size) {
      std::size_t done = 0;
      while (done < size) {
        const ssize_t n = ::read(fd, bytes + done, size - done);
        if (n < 0) {
          if (errno == EINTR) continue;
          readError = errno;
          break;
        }
        if (n == 0) break;  // shrank meanwhile: stored as read
        done += static_cast<std::size_t>(n);
      }
      return done;
    });
    if (readError != 0) {
      return failErrno("read", shown, readError);
    }
    const std::size_t got = buffer.size();
    left -= got;
    auto piece = std::make_unique<PipelinePiece>();
    piece->info = shared;
    piece->first = first;
    piece->last = left == 0 || got < want;
    piece->wide = limit >= kPipelineWideFrom;
    piece->data = std::move(buffer);
    const bool last = piece->last;
    TRY_VOID(shared_->submit(std::move(piece)));
    if (last) return {};
    first = false;
  }
}

Result<void> ArchivePipeline::beginStream(ZipEntryInfo info) {
  shared_->streamInfo = std::make_shared<const ZipEntryInfo>(std::move(info));
  shared_->streamBuffer = shared_->takeBuffer();
  shared_->streamFirst = true;
  return {};
}

Result<void> ArchivePipeline::writeStream(std::string_view bytes) {
  Shared& s = *shared_;
  if (!s.streamInfo) return internal("no archive entry is open");
  while (!bytes.empty()) {
    // A full piece goes out only once a byte more has come: the entry's last piece must be marked.
    if (s.streamBuffer.size() == kPipelinePiece) {
      auto piece = std::make_unique<PipelinePiece>();
      piece->info = s.streamInfo;
      piece->first = s.streamFirst;
      piece->wide = true;
      piece->data = std::move(s.streamBuffer);
      s.streamBuffer = s.takeBuffer();
      s.streamFirst = false;
      TRY_VOID(s.submit(std::move(piece)));
    }
    const std::size_t take = std::min(bytes.size(), kPipelinePiece - s.streamBuffer.size());
    s.streamBuffer.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
  return {};
}

Result<void> ArchivePipeline::endStream() {
  Shared& s = *shared_;
  if (!s.streamInfo) return internal("no archive entry is open");
  auto piece = std::make_unique<PipelinePiece>();
  piece->info = std::move(s.streamInfo);
  piece->first = s.streamFirst;
  piece->last = true;
  piece->wide = true;
  piece->data = std::move(s.streamBuffer);
  s.streamBuffer = std::string();
  s.streamInfo.reset();
  return s.submit(std::move(piece));
}

Result<void> ArchivePipeline::bytes(ZipEntryInfo info, std::string_view data) {
  TRY_VOID(beginStream(std::move(info)));
  TRY_VOID(writeStream(data));
  return endStream();
}

Result<void> ArchivePipeline::finish() {
  shared_->stopAndJoin(false);
  const std::lock_guard lock(shared_->mu);
  if (const std::optional<Error>& failure = shared_->failure; failure.has_value())
    return std::unexpected(failure.value());
  if (!shared_->ordered.empty()) return internal("archive pieces were left unwritten");
  return {};
}

}  // namespace korvel::backup
