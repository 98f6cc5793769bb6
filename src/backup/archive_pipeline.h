// Entries of a streamed zip archive deflated on several threads and written in the order they
// were given. Entry data is cut into pieces of up to kPipelinePiece bytes; each piece is an
// independent deflate run (level 1, ISA-L) ending on a byte boundary, so the pieces of one entry
// join into one valid deflate stream. The producer (one thread) hands entries in; worker threads
// compress; one writer thread takes the finished pieces in order into the zip writer. Pieces in
// flight are bounded, so memory stays at about two pieces per worker whatever the entry sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "backup/zip_stream.h"
#include "common/error.h"

namespace korvel::backup {

inline constexpr std::size_t kPipelinePiece = std::size_t{1} << 20;

class ArchivePipeline {
 public:
  // workers: compressing threads (at least 1). zip must outlive the pipeline.
  ArchivePipeline(ZipStreamWriter& zip, unsigned workers);
  // Stops and joins every thread; an unfinished archive is left as it is.
  ~ArchivePipeline();
  ArchivePipeline(const ArchivePipeline&) = delete;
  ArchivePipeline& operator=(const ArchivePipeline&) = delete;
  ArchivePipeline(ArchivePipeline&&) = delete;
  ArchivePipeline& operator=(ArchivePipeline&&) = delete;

  // The producer's calls. Each fails at once with the pipeline's first error once anything failed.
  Result<void> folder(ZipEntryInfo info);
  // A symbolic link whose target text is target; stored as it is, not compressed.
  Result<void> link(ZipEntryInfo info, std::string target);
  // The content of fd (a regular file), at most limit bytes, read on the calling thread.
  // shown names the file in errors.
  Result<void> file(ZipEntryInfo info, int fd, std::uint64_t limit, std::string_view shown);
  // An entry of unknown length: begin, write any number of times, end.
  Result<void> beginStream(ZipEntryInfo info);
  Result<void> writeStream(std::string_view bytes);
  Result<void> endStream();
  // Whole data in memory.
  Result<void> bytes(ZipEntryInfo info, std::string_view data);

  // Waits until every piece is written and gives the first error of the run, if any. Nothing
  // may be handed in after.
  Result<void> finish();

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

}  // namespace korvel::backup
