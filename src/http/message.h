// Request and response as the rest of the panel sees them: plain types, no Boost.
// The server (server.cpp) fills a Request from the wire and writes a Response back.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/stream.h"

namespace korvel::http {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void add(std::string name, std::string value);
  // Replaces every field of that name with one field.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  // Value of the first field of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> getAll(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  // Drops every field but keeps the storage, so a connection can reuse it for its next request.
  void clear() { fields_.clear(); }

  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Strict percent-decoding of a URL path ('+' stays '+'); nullopt when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view text);

// What reading a body over its route's cap says.
inline constexpr std::string_view kBodyTooLarge = "http: request body too large";

// The body of a request. Small bodies are held in memory; larger ones were spooled by the
// server to a temporary file, which is removed when the last copy of the body goes away.
class RequestBody {
 public:
  RequestBody() = default;
  static RequestBody fromMemory(std::string data);
  static RequestBody fromFile(std::filesystem::path path, std::uint64_t size);
  // The bytes [offset, offset + length) of this body. A spooled body's slice reads that range of
  // the same file, which stays until the last body that reads it goes: a part of a spooled upload
  // is read where it lies instead of being written out once more.
  RequestBody slice(std::uint64_t offset, std::uint64_t length) const;
  // A body that was larger than its route's cap and was not kept: reading it fails with
  // kBodyTooLarge (see Route::capBody).
  static RequestBody overLimit();

  std::uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0 && !overLimit_; }
  bool isOverLimit() const { return overLimit_; }
  bool inMemory() const { return !file_; }
  // The bytes, when held in memory (empty otherwise).
  const std::string& memory() const { return memory_; }
  // The spool file, when not in memory (a slice reads only its range of it).
  const std::filesystem::path* file() const { return file_ ? &file_->path : nullptr; }

  // The whole body as text; fails (BadInput) when it is larger than `limit` bytes.
  Result<std::string> readAll(std::uint64_t limit) const;

  // Sequential reader over either form, so that a body can go wherever a stream is taken
  // (readFull, copyStream). A value, not a heap object, because a multipart parser holds one.
  // It reads through the body it came from, which must outlive it.
  class Reader final : public ByteReader {
   public:
    Result<std::size_t> read(std::span<char> buffer) override;
    ~Reader() override;
    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) = delete;
    Reader(const Reader&) = delete;

   private:
    friend class RequestBody;
    explicit Reader(const RequestBody& body);
    const RequestBody* body_;
    std::uint64_t offset_ = 0;
    int fd_ = -1;
  };
  Result<Reader> reader() const;

 private:
  struct SpoolFile {
    std::filesystem::path path;
    ~SpoolFile();
  };
  std::string memory_;
  std::shared_ptr<SpoolFile> file_;
  std::uint64_t fileOffset_ = 0;  // where the body starts in the spool file
  std::uint64_t size_ = 0;
  bool overLimit_ = false;
};

struct Request {
  std::string method;     // "GET", "POST", ...
  std::string target;     // the request target as sent ("/a%20b?x=1")
  std::string path;       // percent-decoded path ("/a b")
  std::string rawPath;    // the path as sent ("/a%20b")
  std::string rawQuery;   // after "?", as sent ("x=1")
  unsigned version = 11;  // 10 or 11
  Headers headers;
  RequestBody body;
  std::string peerAddress;  // IP address of the TCP peer, without port
  std::uint16_t peerPort = 0;
  bool tls = false;
  // Set by the connection when the client hangs up while the request is being answered on a
  // worker; null when nobody watches (answers given on the I/O thread, requests built in tests).
  std::shared_ptr<const std::atomic<bool>> hangUp;

  // First value of a query parameter, decoded.
  std::optional<std::string> query(std::string_view key) const;
  std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
  // Value of a cookie from the Cookie header(s).
  std::optional<std::string> cookie(std::string_view name) const;
  // Host header without surrounding blanks.
  std::string host() const;
};

// Receives the chunks of a streamed answer on a worker thread. write() blocks until the
// connection has taken the chunk, so a slow client slows the producer instead of filling memory.
// Not a ByteWriter: a client that has gone is the normal end of a download, not an I/O error to
// wrap and report, and the producer only needs to know to stop.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  // False when the client has gone; the producer should stop.
  virtual bool write(std::string_view chunk) = 0;
};

// Produces a streamed body. Runs on a worker thread after the status and headers are sent; an
// error after the first chunk can only end the connection early, so check what you can first.
using StreamProducer = std::function<Result<void>(ChunkSink&)>;

// A part of a file on disk, sent without being read into memory: exactly `length` bytes from
// `offset` (the server opens the file after the handler returns; a missing file answers 404).
struct FileBody {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  // The body, one of: text owned by the response; bytes that live as long as the process
  // (embedded files); a file region; a producer (Content-Length when known, else chunked).
  std::variant<std::string, std::string_view, FileBody, StreamProducer> body = std::string();
  std::optional<std::uint64_t> streamLength;  // for a StreamProducer body, when known
  bool closeConnection = false;

  void setText(int code, std::string text, std::string_view contentType);
  // JSON text already serialised.
  void setJsonText(int code, std::string json);
  // {"error": message}
  void setError(int code, std::string_view message);
  // Status and kind of an Error value: {"error": message} with the kind's status.
  void setError(const Error& error);
  void setEmpty(int code);
};

// Status that an error kind is answered with.
int statusFor(ErrorKind kind);

}  // namespace korvel::http
