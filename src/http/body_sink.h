// Where a request body goes while it arrives: memory up to a limit, then a spool file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace korvel::http {

// Collects the body while the parser reads it: in memory up to the memory limit, then in a spool
// file (0600, created exclusively, removed when the last RequestBody copy goes).
class BodySink {
 public:
  enum class Failure { None, TooLarge, Storage };

  BodySink() = default;
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;
  ~BodySink() { discard(); }

  void reset(std::uint64_t memoryLimit, std::optional<std::uint64_t> bodyLimit, const std::filesystem::path* spoolDir,
             std::optional<std::uint64_t> announcedLength);
  // False when the bytes cannot be taken; failure() tells why.
  bool append(std::string_view data);
  Failure failure() const { return failure_; }
  RequestBody finish();
  void discard();

 private:
  bool startSpool();
  bool writeAll(std::string_view data);

  std::string memory_;
  int fd_ = -1;
  std::string path_;
  std::uint64_t size_ = 0;
  std::uint64_t memoryLimit_ = 0;
  std::optional<std::uint64_t> bodyLimit_;
  const std::filesystem::path* spoolDir_ = nullptr;
  Failure failure_ = Failure::None;
};

}  // namespace korvel::http
