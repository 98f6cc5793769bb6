/*
 * Gathers a body in a string and moves it to a temporary file once the next piece would pass the
 * memory limit; fd_ >= 0 marks the spooled state the methods branch on. Callers run reset() first,
 * then append() for each piece. After that finish() hands the string or the file to a RequestBody,
 * while discard() deletes a file not handed over.
 */
#include "http/body_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/fd_io.h"
#include "common/log.h"

namespace korvel::http {

void BodySink::reset(std::uint64_t memoryLimit, std::optional<std::uint64_t> bodyLimit,
                     const std::filesystem::path* spoolDir, std::optional<std::uint64_t> announcedLength) {
  discard();
  memory_.clear();
  size_ = 0;
  failure_ = Failure::None;
  memoryLimit_ = memoryLimit;
  bodyLimit_ = bodyLimit;
  spoolDir_ = spoolDir;
  if (announcedLength && *announcedLength <= memoryLimit) memory_.reserve(static_cast<std::size_t>(*announcedLength));
}

bool BodySink::append(std::string_view data) {
  // Checked before storing, so a refused piece leaves nothing behind: with a limit of 10 and 8
  // bytes held, 2 more fit and 3 do not.
  if (bodyLimit_ && size_ + data.size() > *bodyLimit_) {
    failure_ = Failure::TooLarge;
    return false;
  }
  if (fd_ < 0 && memory_.size() + data.size() > memoryLimit_ && !startSpool()) {
    failure_ = Failure::Storage;
    return false;
  }
  if (fd_ >= 0) {
    if (!writeAll(data)) {
      failure_ = Failure::Storage;
      return false;
    }
  } else {
    memory_.append(data);
  }
  size_ += data.size();
  return true;
}

RequestBody BodySink::finish() {
  if (fd_ < 0) return RequestBody::fromMemory(std::move(memory_));
  ::close(fd_);
  fd_ = -1;
  // With fd_ at -1, a later discard() leaves the file alone; it now belongs to the RequestBody.
  return RequestBody::fromFile(std::move(path_), size_);
}

void BodySink::discard() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(path_.c_str());
  path_.clear();
}

bool BodySink::startSpool() {
  std::filesystem::path dir =
      (spoolDir_ != nullptr && !spoolDir_->empty()) ? *spoolDir_ : std::filesystem::temp_directory_path();
  std::string pattern = (dir / "korvel-body-XXXXXX").string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    log::printf("Warning: cannot spool a request body in {}: {}", dir.string(), errnoText(errno));
    return false;
  }
  fd_ = fd;
  path_ = std::move(pattern);
  // The bytes held so far must open the file, ahead of the piece append() writes next.
  std::string held = std::move(memory_);
  memory_.clear();
  return writeAll(held);
}

bool BodySink::writeAll(std::string_view data) {
  if (auto written = korvel::writeAll(fd_, data); !written) {
    log::printf("Warning: cannot spool a request body: {}", written.error().message());
    return false;
  }
  return true;
}

}  // namespace korvel::http
