// One connection's session: read a request head, check it, read the body under a deadline, have
// the application answer it (on the I/O thread when it only reads memory, else on the worker
// pool) and write the answer under a deadline; then the next request. A template over the
// stream (plain or TLS), instantiated once in connection.cpp and once in tls.cpp so that neither
// translation unit carries both. Internal to src/http; the only header that includes Beast.
#pragma once

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <type_traits>

#include "common/log.h"
#include "http/request_parser.h"
#include "http/server_core.h"
#include "http/wire.h"

namespace korvel::http::session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
inline constexpr std::size_t kFileChunk = std::size_t{64} * 1024;
inline constexpr std::size_t kIoBufferReserve = std::size_t{64} * 1024;
// Writes that wait on the client go in slices of this size, each with a deadline of its own.
inline constexpr std::size_t kWriteSlice = std::size_t{256} * 1024;
// How long a closing connection keeps reading what the client still sends, so that the client
// sees our answer (413, 400) instead of a reset.
inline constexpr auto kLingerTime = std::chrono::seconds(2);
inline constexpr std::size_t kLingerBytes = 4 << 20;

// Runs `work` on the worker pool and resumes the awaiting coroutine on its own I/O thread.
template <typename Work>
auto runOnWorker(WorkerPool& pool, Work work) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&pool](auto handler, Work job) {
        auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
        pool.post([job = std::move(job), handler = std::move(handler), guard = std::move(guard)]() mutable {
          job();
          auto executor = guard.get_executor();
          asio::post(executor, std::move(handler));
          guard.reset();
        });
      },
      asio::use_awaitable, std::move(work));
}

// Waits on the connection's I/O thread until the producer has a chunk ready or has finished.
inline auto waitForProducer(StreamChannel& channel) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&channel](auto handler) {
        auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
        std::move_only_function<void()> resume = [handler = std::move(handler), guard = std::move(guard)]() mutable {
          auto executor = guard.get_executor();
          asio::post(executor, std::move(handler));
          guard.reset();
        };
        std::unique_lock lock(channel.mutex);
        if (channel.chunkReady || channel.finished) {
          lock.unlock();
          resume();
          return;
        }
        channel.resumeConnection = std::move(resume);
      },
      asio::use_awaitable);
}

template <typename Stream>
class Connection {
 public:
  Connection(ServerCore& server, Stream& stream, bool tls) : server_(server), stream_(stream), tls_(tls) {}

  asio::awaitable<void> run();

 private:
  static constexpr bool kPlain = std::is_same_v<Stream, beast::tcp_stream>;

  auto& lowest() { return beast::get_lowest_layer(stream_); }
  // The time limit for moving `bytes` from `from` on: the header time-out plus what the minimum
  // rate allows, so a large transfer gets longer but a stalled one is cut off.
  void armDeadline(Clock::time_point from, std::uint64_t bytes);
  void abortiveClose(bool on);

  asio::awaitable<bool> readHead(RequestParser& parser, bool first);
  // oversized: the body broke a cap that the route wants to answer itself (nothing past the cap
  // was kept, and the rest is not read).
  asio::awaitable<bool> readBody(RequestParser& parser, bool expectContinue, bool& oversized);
  asio::awaitable<void> answerError(int status, std::string_view message);
  asio::awaitable<void> lingeringClose();
  // Every write takes up to three buffers in one type, so that each stream instantiates the
  // composed write once (the TLS one is the costliest code to compile here).
  using Buffers = std::array<asio::const_buffer, 3>;
  asio::awaitable<bool> write(asio::const_buffer first, asio::const_buffer second = {}, asio::const_buffer third = {}) {
    return writeAll(Buffers{first, second, third});
  }
  asio::awaitable<bool> writeAll(Buffers buffers);
  bool sendNow(beast::buffers_suffix<Buffers>& rest);
  asio::awaitable<bool> respond(bool keepAlive);
  asio::awaitable<bool> sendFile(std::uint64_t length);
  asio::awaitable<bool> sendStream(StreamProducer producer, std::optional<std::uint64_t> length, bool chunked);
  void buildHead(std::optional<std::uint64_t> contentLength, bool chunked, bool close) {
    wire::writeHead(head_, response_, request_.version, contentLength, chunked, close);
  }
  void resetRequest();
  void releaseBody();
  // While a worker answers, a wait on the socket notices a client that hangs up and raises the
  // request's hangUp flag. Pipelined bytes end the watch without a word: the client is there.
  struct HangUpWatch {
    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
    bool done = false;
  };
  std::shared_ptr<HangUpWatch> watchHangUp();
  void stopWatching(HangUpWatch& watch);

  ServerCore& server_;
  Stream& stream_;
  bool tls_;
  beast::flat_buffer buffer_;
  Request request_;
  Response response_;
  BodySink sink_;
  std::string head_;
  int fileFd_ = -1;
  std::string peerAddress_;
  std::uint16_t peerPort_ = 0;
};

template <typename Stream>
void Connection<Stream>::armDeadline(Clock::time_point from, std::uint64_t bytes) {
  const std::uint64_t rate = std::max<std::uint64_t>(server_.options.minTransferRate, 1);
  lowest().expires_at(from + server_.options.headerTimeout + std::chrono::milliseconds(bytes * 1000 / rate));
}

// A connection cut off at a write deadline is reset rather than closed: what it has not read is
// dropped at once instead of being kept by the kernel for a client that may never read it.
template <typename Stream>
void Connection<Stream>::abortiveClose(bool on) {
  ::linger value{on ? 1 : 0, 0};
  ::setsockopt(lowest().socket().native_handle(), SOL_SOCKET, SO_LINGER, &value, sizeof value);
}

template <typename Stream>
void Connection<Stream>::resetRequest() {
  request_.method.clear();
  request_.target.clear();
  request_.path.clear();
  request_.rawPath.clear();
  request_.rawQuery.clear();
  request_.version = 11;
  request_.headers.clear();
  request_.body = RequestBody();
  request_.peerAddress = peerAddress_;
  request_.peerPort = peerPort_;
  request_.tls = tls_;
  request_.hangUp.reset();
  response_.status = 200;
  response_.headers.clear();
  response_.body = std::string();
  response_.streamLength.reset();
  response_.closeConnection = false;
}

template <typename Stream>
std::shared_ptr<typename Connection<Stream>::HangUpWatch> Connection<Stream>::watchHangUp() {
  auto watch = std::make_shared<HangUpWatch>();
  request_.hangUp = watch->gone;
  if (buffer_.size() > 0) return watch;  // a pipelined request is already here
  auto& socket = lowest().socket();
  socket.async_wait(tcp::socket::wait_read, [watch, &socket](const error_code& ec) {
    // Both this and stopWatching run on the connection's I/O thread; once done is set the
    // socket may be closed, so it is not touched again.
    if (ec || watch->done) return;
    char byte = 0;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      watch->gone->store(true, std::memory_order_relaxed);
    }
  });
  return watch;
}

template <typename Stream>
void Connection<Stream>::stopWatching(HangUpWatch& watch) {
  watch.done = true;
  if (!watch.gone->load(std::memory_order_relaxed)) {
    error_code ignored;
    lowest().socket().cancel(ignored);
  }
  request_.hangUp.reset();
}

// A spooled body's file is removed on a worker: unlink may wait on the disk.
template <typename Stream>
void Connection<Stream>::releaseBody() {
  if (!request_.body.inMemory()) server_.workers->post([body = std::move(request_.body)]() {});
  request_.body = RequestBody();
}

template <typename Stream>
asio::awaitable<void> Connection<Stream>::run() {
  {
    error_code ec;
    auto endpoint = lowest().socket().remote_endpoint(ec);
    if (ec) co_return;
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    peerAddress_ = address.to_string();
    peerPort_ = endpoint.port();
  }
  lowest().expires_after(server_.options.headerTimeout);
  if constexpr (!kPlain) {
    auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) co_return;
  }

  for (bool first = true;; first = false) {
    resetRequest();
    RequestParser parser(request_, sink_);
    if (!co_await readHead(parser, first)) co_return;
    lowest().expires_never();

    bool expectContinue = false;
    if (auto refusal = wire::checkHead(request_, parser.counts, expectContinue)) {
      co_await answerError(refusal->status, refusal->message);
      co_return;
    }
    if (server_.checksBeforeBody(request_)) {
      bool answered = false;
      co_await runOnWorker(*server_.workers,
                           [this, &answered] { answered = server_.answerBeforeBody(request_, response_); });
      if (answered) {
        // Refused on its head: the body is never read, so a connection that still has one coming
        // cannot carry another request.
        const bool bodyComing = !parser.is_done();
        const bool ok = co_await respond(parser.keep_alive() && !bodyComing);
        if (ok) continue;
        if (bodyComing) co_await lingeringClose();
        co_return;
      }
    }
    bool oversized = false;
    if (!co_await readBody(parser, expectContinue, oversized)) co_return;
    request_.body = oversized ? RequestBody::overLimit() : sink_.finish();
    const bool keepAlive = parser.keep_alive() && !oversized;

    // What is quick (the embedded interface, the health check, routes marked inline-safe) is
    // answered here; a hand-off to a worker would cost more than the answer.
    if (server_.answersInline(request_)) {
      server_.serve(request_, response_, fileFd_);
    } else {
      auto watch = watchHangUp();
      co_await runOnWorker(*server_.workers, [this] { server_.serve(request_, response_, fileFd_); });
      stopWatching(*watch);
    }
    const bool ok = co_await respond(keepAlive);
    if (fileFd_ >= 0) {
      ::close(fileFd_);
      fileFd_ = -1;
    }
    releaseBody();
    if (oversized) co_await lingeringClose();
    if (!ok) co_return;
  }
}

// Waits for the next request and reads its header. False: the connection is to be closed
// (anything worth answering has been answered).
template <typename Stream>
asio::awaitable<bool> Connection<Stream>::readHead(RequestParser& parser, bool first) {
  const auto& options = server_.options;
  if (!first) {
    if (buffer_.size() == 0) {
      lowest().expires_after(options.idleTimeout);
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(4096), kTuple);
      if (ec) co_return false;
      buffer_.commit(n);
    }
    lowest().expires_after(options.headerTimeout);
  }
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.maxHeaderBytes, UINT32_MAX)));
  parser.body_limit(boost::none);
  auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer_, parser, kTuple);
  if (!ec) co_return true;
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    co_await answerError(431, "Request Header Fields Too Large");
  } else if ((ec == bhttp::error::partial_message && parser.got_some()) || isParseError(ec)) {
    co_await answerError(400, "Bad Request");
  }
  // Time-outs, resets and clean ends are closed without a word.
  co_return false;
}

// Reads the body into the sink. The whole body must arrive within the header time-out plus what
// the minimum rate allows for the bytes received so far: a client that stops, or sends a byte
// now and then, is cut off. False: the connection is to be closed.
template <typename Stream>
asio::awaitable<bool> Connection<Stream>::readBody(RequestParser& parser, bool expectContinue, bool& oversized) {
  const auto& options = server_.options;
  std::optional<std::uint64_t> limit;
  bool limitFailed = false;
  try {
    limit = server_.app.bodyLimit(request_);
  } catch (const std::exception& e) {
    log::printf("http: body limit for {} {} failed: {}", request_.method, request_.path, e.what());
    limitFailed = true;
  }
  if (limitFailed) {
    co_await answerError(500, "Internal Server Error");
    co_return false;
  }
  std::optional<std::uint64_t> announced;
  if (auto length = parser.content_length()) announced = *length;
  if (limit && announced && *announced > *limit) {
    if (server_.handsOverOversizedBody(request_)) {
      oversized = true;
      co_return true;
    }
    co_await answerError(413, "Request body too large");
    co_return false;
  }
  sink_.reset(options.memoryBodyLimit, limit, &options.spoolDir, announced);
  if (parser.is_done()) co_return true;
  if (expectContinue) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!co_await write(asio::buffer(kContinue))) co_return false;
  }
  if (!announced || *announced > buffer_.size()) buffer_.reserve(kIoBufferReserve);
  const auto started = Clock::now();
  std::uint64_t received = 0;
  error_code ec;
  while (!ec && !parser.is_done()) {
    armDeadline(started, received);
    std::size_t n = 0;
    std::tie(ec, n) = co_await bhttp::async_read_some(stream_, buffer_, parser, kTuple);
    received += n;
  }
  lowest().expires_never();
  if (buffer_.capacity() > 2 * kIoBufferReserve) buffer_.shrink_to_fit();
  if (!ec) co_return true;
  switch (sink_.failure()) {
    case BodySink::Failure::TooLarge:
      if (server_.handsOverOversizedBody(request_)) {
        sink_.discard();
        oversized = true;
        co_return true;
      }
      co_await answerError(413, "Request body too large");
      break;
    case BodySink::Failure::Storage:
      co_await answerError(500, "Request body could not be stored");
      break;
    case BodySink::Failure::None:
      if (ec == bhttp::error::partial_message || isParseError(ec)) {
        co_await answerError(400, "Bad Request: incomplete or malformed body");
      }
      break;
  }
  sink_.discard();
  co_return false;
}

// Sends what the socket takes at once, without waiting; false on a failed connection.
template <typename Stream>
bool Connection<Stream>::sendNow(beast::buffers_suffix<Buffers>& rest) {
  const int fd = lowest().socket().native_handle();
  for (;;) {
    std::array<iovec, 8> parts{};
    std::size_t count = 0;
    for (auto it = asio::buffer_sequence_begin(rest); it != asio::buffer_sequence_end(rest) && count < parts.size();
         ++it) {
      asio::const_buffer part = *it;
      if (part.size() == 0) continue;
      parts[count++] = iovec{const_cast<void*>(part.data()), part.size()};
    }
    if (count == 0) return true;
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = count;
    const ssize_t sent = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      rest.consume(static_cast<std::size_t>(sent));
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else {
      return sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
}

// Writes all of `buffers`. Most answers fit the socket's send buffer and go out in one system
// call with no timer; the rest waits on the client in slices, each under a deadline.
template <typename Stream>
asio::awaitable<bool> Connection<Stream>::writeAll(Buffers buffers) {
  beast::buffers_suffix<Buffers> rest(buffers);
  if constexpr (kPlain) {
    if (!sendNow(rest)) co_return false;
    if (beast::buffer_bytes(rest) == 0) co_return true;
    abortiveClose(true);
  }
  while (beast::buffer_bytes(rest) > 0) {
    auto slice = beast::buffers_prefix(kWriteSlice, rest);
    armDeadline(Clock::now(), beast::buffer_bytes(slice));
    auto [ec, n] = co_await asio::async_write(stream_, slice, kTuple);
    if (ec) co_return false;
    rest.consume(n);
  }
  lowest().expires_never();
  if constexpr (kPlain) abortiveClose(false);
  co_return true;
}

// Writes the answer; false when the connection is to be closed afterwards.
template <typename Stream>
asio::awaitable<bool> Connection<Stream>::respond(bool keepAlive) {
  Response& response = response_;
  if (response.status < 200 || response.status > 999) response.status = 500;  // interim answers are ours
  if (auto connection = response.headers.get("Connection"); connection && equalsIgnoreCase(*connection, "close")) {
    keepAlive = false;
  }
  if (response.closeConnection) keepAlive = false;
  const bool head = request_.method == "HEAD";
  const bool withBody = wire::statusHasBody(response.status) && !head;

  if (auto* producer = std::get_if<StreamProducer>(&response.body)) {
    std::optional<std::uint64_t> length = response.streamLength;
    bool chunked = !length && request_.version == 11;
    if (!length && !chunked) keepAlive = false;  // HTTP/1.0: the end of the connection ends the body
    if (!wire::statusHasBody(response.status)) {
      chunked = false;
      length.reset();
    }
    buildHead(length, withBody && chunked, !keepAlive);
    if (!withBody || !*producer) co_return co_await write(asio::buffer(head_)) && keepAlive;
    co_return co_await sendStream(std::move(*producer), length, chunked) && keepAlive;
  }

  std::string_view bytes;
  std::uint64_t length = 0;
  const bool isFile = std::holds_alternative<FileBody>(response.body);
  if (const auto* text = std::get_if<std::string>(&response.body)) {
    bytes = *text;
    length = text->size();
  } else if (const auto* view = std::get_if<std::string_view>(&response.body)) {
    bytes = *view;
    length = view->size();
  } else {
    length = std::get<FileBody>(response.body).length;
  }

  std::optional<std::uint64_t> contentLength;
  if (wire::statusHasBody(response.status)) contentLength = length;
  // HEAD with an empty text body: the handler may have stated the length itself.
  if (head && length == 0 && !isFile && response.headers.has("Content-Length")) contentLength.reset();
  buildHead(contentLength, false, !keepAlive);

  if (!withBody || length == 0) co_return co_await write(asio::buffer(head_)) && keepAlive;
  if (isFile) co_return co_await sendFile(length) && keepAlive;
  co_return co_await write(asio::buffer(head_), asio::buffer(bytes.data(), bytes.size())) && keepAlive;
}

// A file region: sendfile while the socket takes it; when the socket is full, one chunk goes
// through write(), which waits on the client under the deadline.
template <typename Stream>
asio::awaitable<bool> Connection<Stream>::sendFile(std::uint64_t length) {
  if (!co_await write(asio::buffer(head_))) co_return false;
  std::uint64_t offset = std::get<FileBody>(response_.body).offset;
  std::uint64_t remaining = length;
  std::unique_ptr<char[]> chunk;
  while (remaining > 0) {
    if constexpr (kPlain) {
      auto position = static_cast<off_t>(offset);
      const ssize_t sent = ::sendfile(lowest().socket().native_handle(), fileFd_, &position,
                                      static_cast<std::size_t>(std::min<std::uint64_t>(remaining, 1 << 20)));
      if (sent > 0) {
        offset += static_cast<std::uint64_t>(sent);
        remaining -= static_cast<std::uint64_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      // Else the file shrank under us or the peer went away: the length is a lie now.
      if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) co_return false;
    }
    if (!chunk) chunk = std::make_unique<char[]>(kFileChunk);
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kFileChunk));
    const ssize_t got = ::pread(fileFd_, chunk.get(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) co_return false;
    if (!co_await write(asio::buffer(chunk.get(), static_cast<std::size_t>(got)))) co_return false;
    offset += static_cast<std::uint64_t>(got);
    remaining -= static_cast<std::uint64_t>(got);
  }
  co_return true;
}

template <typename Stream>
asio::awaitable<bool> Connection<Stream>::sendStream(StreamProducer producer, std::optional<std::uint64_t> length,
                                                     bool chunked) {
  if (!co_await write(asio::buffer(head_))) co_return false;
  auto channel = server_.openStream();
  // However this coroutine ends (even torn down with the server), the producer is released.
  struct Release {
    ServerCore& server;
    std::shared_ptr<StreamChannel> channel;
    ~Release() {
      channel->abandon();
      server.closeStream(channel);
    }
  } release{server_, channel};
  server_.workers->post([producer = std::move(producer), channel]() mutable { channel->produce(producer); });

  std::uint64_t sent = 0;
  bool clientOk = true;
  std::string sizeLine;
  for (;;) {
    co_await waitForProducer(*channel);
    std::string_view chunk;
    {
      std::lock_guard lock(channel->mutex);
      if (!channel->chunkReady) {
        if (channel->finished) break;
        continue;
      }
      chunk = channel->chunk;
    }
    bool writeOk = clientOk;
    if (length && sent + chunk.size() > *length) {
      chunk = chunk.substr(0, static_cast<std::size_t>(*length - sent));
      writeOk = false;  // the producer broke its own promise: send what was promised, then stop it
    }
    if (clientOk && !chunk.empty()) {
      sizeLine.clear();
      if (chunked) wire::appendChunkSize(sizeLine, chunk.size());
      if (!co_await write(asio::buffer(sizeLine), asio::buffer(chunk), asio::buffer("\r\n", chunked ? 2 : 0))) {
        writeOk = false;
      }
      sent += chunk.size();
    }
    {
      std::lock_guard lock(channel->mutex);
      channel->chunkReady = false;
      if (!writeOk) channel->gone = true;
    }
    channel->producerWake.notify_all();
    clientOk = clientOk && writeOk;
  }

  Result<void> result = std::move(channel->result);
  if (!result) {
    log::printf("Warning: streamed answer to {} {} ended early: {}", request_.method, request_.path,
                result.error().message());
    co_return false;
  }
  if (!clientOk || (length && sent != *length)) co_return false;
  if (chunked) {
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    if (!co_await write(asio::buffer(kLastChunk))) co_return false;
  }
  co_return true;
}

template <typename Stream>
asio::awaitable<void> Connection<Stream>::answerError(int status, std::string_view message) {
  response_.status = status;
  response_.headers.clear();
  response_.headers.add("Content-Type", "application/json; charset=utf-8");
  response_.body = wire::errorJson(message);
  response_.streamLength.reset();
  const auto& body = std::get<std::string>(response_.body);
  buildHead(body.size(), false, true);
  if (co_await write(asio::buffer(head_), asio::buffer(body))) co_await lingeringClose();
}

// Half-closes and reads what the client still sends for a moment, so that closing with unread
// data does not reset the connection before the client has read our answer.
template <typename Stream>
asio::awaitable<void> Connection<Stream>::lingeringClose() {
  auto& layer = lowest();
  error_code ignored;
  layer.socket().shutdown(tcp::socket::shutdown_send, ignored);
  layer.expires_after(kLingerTime);
  std::array<char, 4096> discard{};
  std::size_t total = 0;
  while (total < kLingerBytes) {
    auto [ec, n] = co_await layer.async_read_some(asio::buffer(discard), kTuple);
    if (ec) break;
    total += n;
  }
}

inline void logDetached(const std::exception_ptr& error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log::printf("Warning: connection ended by an error: {}", e.what());
  } catch (...) {
    log::line("Warning: connection ended by an unknown error");
  }
}

template <typename Stream>
asio::awaitable<void> serveConnection(ServerCore& server, std::unique_ptr<Stream> stream, bool tls, std::size_t lane) {
  struct Count {
    ServerCore& server;
    std::size_t lane;
    ~Count() {
      server.connections.fetch_sub(1, std::memory_order_relaxed);
      server.lanes->release(lane);
    }
  } count{server, lane};
  Connection<Stream> connection(server, *stream, tls);
  co_await connection.run();
  error_code ignored;
  beast::get_lowest_layer(*stream).socket().close(ignored);
}

}  // namespace korvel::http::session
