// The listener: Boost.Beast parses requests, Asio coroutines run one connection each on a strand
// of one of a few I/O contexts (one thread each), and the application runs on a separate worker
// pool so that a slow handler never holds up the I/O of other connections.
#include "http/server.h"

// GCC's flow analysis reports Asio's executor and shared-state pointers as possibly null once
// they are inlined here; they are not, and the warning would otherwise be an error.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/log.h"

namespace korvel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kFileChunk = std::size_t{64} * 1024;
constexpr std::size_t kIoBufferReserve = std::size_t{64} * 1024;
// How long a closing connection keeps reading what the client still sends, so that the client
// sees our answer (413, 400) instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 4 << 20;

// ---- Address ----

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// "host:port" as Go's net.SplitHostPort reads it: an IPv6 host needs brackets, a bare colon in
// the host part is refused, and the port must be a decimal number that fits 16 bits.
Result<HostPort> splitHostPort(std::string_view address) {
  auto refuse = [&](std::string_view why) { return badInput(fmt::format("address {}: {}", address, why)); };
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return refuse("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return refuse("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return refuse("unexpected bracket in address");
  } else if (host.find(':') != std::string_view::npos) {
    return refuse("too many colons in address");
  }
  HostPort result{std::string(host), 0};
  if (port.empty()) return result;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return refuse("invalid port");
  result.port = static_cast<std::uint16_t>(value);
  return result;
}

// ---- Small helpers ----

bool isTokenChar(char c) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         kSpecials.find(c) != std::string_view::npos;
}

bool isValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// A header value from a handler must not be able to start a new header line.
void appendFieldValue(std::string& out, std::string_view value) {
  for (char c : value) out.push_back((c == '\r' || c == '\n' || c == '\0') ? ' ' : c);
}

void appendNumber(std::string& out, std::uint64_t value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

// The Date header, formatted at most once per second per thread.
std::string_view httpDate() {
  thread_local std::time_t cachedSecond = 0;
  thread_local char text[40];
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm parts{};
    gmtime_r(&now, &parts);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    cachedSecond = now;
  }
  return {text, length};
}

bool statusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

// A protocol error of Beast's parser (malformed request), as opposed to a socket error.
bool isParseError(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

std::string errorJson(std::string_view message) {
  Response scratch;
  scratch.setError(500, message);
  return std::get<std::string>(std::move(scratch.body));
}

// ---- Request body sink ----

// Collects the body while Beast parses it: in memory up to the memory limit, then in a spool
// file (0600, created exclusively, removed when the last RequestBody copy goes).
class BodySink {
 public:
  enum class Failure { None, TooLarge, Storage };

  BodySink() = default;
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;
  ~BodySink() { discard(); }

  void reset(std::uint64_t memoryLimit, std::optional<std::uint64_t> bodyLimit, const std::filesystem::path* spoolDir,
             std::optional<std::uint64_t> announcedLength) {
    discard();
    memory_.clear();
    size_ = 0;
    failure_ = Failure::None;
    memoryLimit_ = memoryLimit;
    bodyLimit_ = bodyLimit;
    spoolDir_ = spoolDir;
    if (announcedLength && *announcedLength <= memoryLimit) memory_.reserve(static_cast<std::size_t>(*announcedLength));
  }

  std::size_t append(std::string_view data, error_code& ec) {
    if (bodyLimit_ && size_ + data.size() > *bodyLimit_) {
      failure_ = Failure::TooLarge;
      ec = bhttp::error::body_limit;
      return 0;
    }
    if (fd_ < 0 && memory_.size() + data.size() > memoryLimit_ && !startSpool()) {
      failure_ = Failure::Storage;
      ec = asio::error::no_buffer_space;
      return 0;
    }
    if (fd_ >= 0) {
      if (!writeAll(data)) {
        failure_ = Failure::Storage;
        ec = asio::error::no_buffer_space;
        return 0;
      }
    } else {
      memory_.append(data);
    }
    size_ += data.size();
    return data.size();
  }

  Failure failure() const { return failure_; }

  RequestBody finish() {
    if (fd_ < 0) return RequestBody::fromMemory(std::move(memory_));
    ::close(fd_);
    fd_ = -1;
    return RequestBody::fromFile(std::move(path_), size_);
  }

  void discard() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  bool startSpool() {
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
    std::string held = std::move(memory_);
    memory_.clear();
    return writeAll(held);
  }

  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        log::printf("Warning: cannot spool a request body: {}", errnoText(errno));
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  std::string memory_;
  int fd_ = -1;
  std::string path_;
  std::uint64_t size_ = 0;
  std::uint64_t memoryLimit_ = 0;
  std::optional<std::uint64_t> bodyLimit_;
  const std::filesystem::path* spoolDir_ = nullptr;
  Failure failure_ = Failure::None;
};

// ---- Parser ----

// Beast's parser with the callbacks writing straight into our Request, so no intermediate
// header container is built per request.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  RequestParser(Request& request, BodySink& sink) : request_(request), sink_(sink) {}
  int hostFields = 0;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       error_code&) override {
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    request_.version = static_cast<unsigned>(version);
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override { ec = bhttp::error::bad_version; }
  void on_field_impl(bhttp::field name, beast::string_view nameText, beast::string_view value, error_code&) override {
    if (name == bhttp::field::host) ++hostFields;
    request_.headers.add(std::string(nameText.data(), nameText.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override {
    return sink_.append({body.data(), body.size()}, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return sink_.append({body.data(), body.size()}, ec);
  }
  void on_finish_impl(error_code&) override {}

  Request& request_;
  BodySink& sink_;
};

// ---- Worker pool ----

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Runs handlers off the I/O threads. A hand-off that always wakes a sleeping thread costs a few
// microseconds of futex and scheduler work per request, about as much as serving a small file,
// so a few idle workers spin briefly before they sleep and posting then needs no system call.
class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  explicit WorkerPool(std::size_t threads) : maxSpinners_(std::clamp<std::size_t>(threads / 8, 1, 2)) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  ~WorkerPool() { join(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(Task task) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
      queued_.store(queue_.size(), std::memory_order_release);
      wake = sleeping_ > 0 && spinning_.load(std::memory_order_acquire) == 0;
    }
    if (wake) wakeup_.notify_one();
  }

  // Runs what is queued, then ends the threads.
  void join() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    wakeup_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

 private:
  Task take() {
    Task task = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_release);
    return task;
  }

  bool spinForWork() {
    if (spinning_.fetch_add(1, std::memory_order_acq_rel) >= maxSpinners_) {
      spinning_.fetch_sub(1, std::memory_order_acq_rel);
      return false;
    }
    bool found = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    for (unsigned round = 1;; ++round) {
      if (queued_.load(std::memory_order_acquire) > 0) {
        found = true;
        break;
      }
      cpuRelax();
      if (round % 64 == 0 && std::chrono::steady_clock::now() > until) break;
    }
    spinning_.fetch_sub(1, std::memory_order_acq_rel);
    return found;
  }

  void work() {
    for (;;) {
      Task task;
      {
        std::unique_lock lock(mutex_);
        if (queue_.empty()) {
          if (stopping_) return;
          lock.unlock();
          if (spinForWork()) continue;
          lock.lock();
          ++sleeping_;
          wakeup_.wait(lock, [this] { return !queue_.empty() || stopping_; });
          --sleeping_;
          if (queue_.empty()) return;
        }
        task = take();
        // More waiting than this thread can take, and nobody spinning to pick it up.
        if (!queue_.empty() && sleeping_ > 0 && spinning_.load(std::memory_order_acquire) == 0) wakeup_.notify_one();
      }
      task();
    }
  }

  const std::size_t maxSpinners_;
  std::mutex mutex_;
  std::condition_variable wakeup_;
  std::deque<Task> queue_;
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::size_t> spinning_{0};
  std::size_t sleeping_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// ---- Cross-thread hand-offs ----

// Runs `work` on the worker pool and resumes the awaiting coroutine on its own strand.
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

// The meeting point of a streaming producer (worker thread) and its connection (I/O strand).
struct StreamChannel {
  std::mutex mutex;
  std::condition_variable producerWake;
  std::string_view chunk;
  bool chunkReady = false;
  bool finished = false;
  bool gone = false;
  Result<void> result;
  std::move_only_function<void()> resumeConnection;

  // Wakes the connection if it waits; call with the lock held, run the result without it.
  std::move_only_function<void()> takeWaiter() { return std::exchange(resumeConnection, nullptr); }

  void abandon() {
    std::move_only_function<void()> waiter;
    {
      std::lock_guard lock(mutex);
      gone = true;
      waiter = takeWaiter();
    }
    producerWake.notify_all();
    // Dropping the waiter without running it ends the coroutine frame it holds.
  }
};

class StreamSink final : public ChunkSink {
 public:
  explicit StreamSink(StreamChannel& channel) : channel_(channel) {}
  bool write(std::string_view data) override {
    std::unique_lock lock(channel_.mutex);
    if (channel_.gone) return false;
    if (data.empty()) return true;
    channel_.chunk = data;
    channel_.chunkReady = true;
    auto waiter = channel_.takeWaiter();
    if (waiter) {
      lock.unlock();
      waiter();
      lock.lock();
    }
    channel_.producerWake.wait(lock, [&] { return !channel_.chunkReady || channel_.gone; });
    return !channel_.gone;
  }

 private:
  StreamChannel& channel_;
};

// Waits on the connection's strand until the producer has a chunk ready or has finished.
auto waitForProducer(StreamChannel& channel) {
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

// ---- Server state ----

struct ServerCore {
  ServerCore(ServerOptions opts, Application& application) : options(std::move(opts)), app(application) {
    std::size_t count = options.ioThreads;
    // Half the processors: the handlers run on the worker pool, and I/O threads beyond that only
    // add wake-ups (measured with bench/run: about a tenth more requests per second than one per
    // processor).
    if (count == 0) count = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 8);
    for (std::size_t i = 0; i < count; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
    workers = std::make_unique<WorkerPool>(std::max<std::size_t>(options.workerThreads, 1));
  }

  ServerOptions options;
  Application& app;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::unique_ptr<WorkerPool> workers;
  std::unique_ptr<asio::ssl::context> tlsContext;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  std::vector<std::thread> threads;
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> nextContext{0};

  std::mutex stateMutex;
  std::condition_variable stateChanged;
  std::optional<Error> failure;
  bool started = false;
  bool stopped = false;

  std::mutex streamsMutex;
  std::set<std::shared_ptr<StreamChannel>> streams;

  void fail(Error error) {
    {
      std::lock_guard lock(stateMutex);
      if (!failure) failure = std::move(error);
    }
    stateChanged.notify_all();
  }

  Result<void> setUpTls();
  asio::awaitable<void> acceptLoop();
  void serveOnWorker(Request& request, Response& response, int& fileFd);
  void startConnection(tcp::socket socket);
  std::shared_ptr<StreamChannel> openStream() {
    auto channel = std::make_shared<StreamChannel>();
    std::lock_guard lock(streamsMutex);
    streams.insert(channel);
    return channel;
  }
  void closeStream(const std::shared_ptr<StreamChannel>& channel) {
    std::lock_guard lock(streamsMutex);
    streams.erase(channel);
  }
};

}  // namespace

namespace {

int certificateCallback(SSL* ssl, void* arg) {
  auto* callback = static_cast<CertificateCallback*>(arg);
  try {
    return (*callback)(ssl) ? 1 : 0;
  } catch (const std::exception& e) {
    log::printf("Warning: TLS certificate callback failed: {}", e.what());
    return 0;
  }
}

}  // namespace

Result<void> ServerCore::setUpTls() {
  if (!options.tls) return {};
  tlsContext = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* ctx = tlsContext->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return internal("TLS: cannot set the minimum version");
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  // Idle kept-alive TLS connections then hold no read and write buffers.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_cert_cb(ctx, certificateCallback, &*options.tls);
  return {};
}

namespace {

// ---- One connection ----

template <typename Stream>
class Connection {
 public:
  Connection(ServerCore& server, Stream& stream, bool tls) : server_(server), stream_(stream), tls_(tls) {}

  asio::awaitable<void> run();

 private:
  auto& lowest() { return beast::get_lowest_layer(stream_); }

  asio::awaitable<bool> readHead(RequestParser& parser, bool first);
  bool parseTarget();
  asio::awaitable<void> answerError(int status, std::string_view message);
  asio::awaitable<void> lingeringClose();
  void buildHead(const Response& response, std::optional<std::uint64_t> contentLength, bool chunked, bool close);
  asio::awaitable<bool> respond(bool keepAlive);
  asio::awaitable<bool> sendFile(std::uint64_t length);
  asio::awaitable<bool> sendStream(StreamProducer producer, std::optional<std::uint64_t> length, bool chunked);
  void resetRequest();
  void releaseBody();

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
  response_.status = 200;
  response_.headers.clear();
  response_.body = std::string();
  response_.streamLength.reset();
  response_.closeConnection = false;
}

// A spooled body's file is removed on a worker: unlink may wait on the disk.
template <typename Stream>
void Connection<Stream>::releaseBody() {
  if (request_.body.inMemory()) {
    request_.body = RequestBody();
    return;
  }
  server_.workers->post([body = std::move(request_.body)]() {});
  request_.body = RequestBody();
}

template <typename Stream>
bool Connection<Stream>::parseTarget() {
  std::string_view target = request_.target;
  if (target == "*") {
    request_.rawPath = request_.path = "*";
    return true;
  }
  // Absolute form ("http://host/path"), which HTTP/1.1 servers must accept.
  std::size_t scheme = target.find("://");
  if (!target.empty() && target.front() != '/' && scheme != std::string_view::npos &&
      (equalsIgnoreCase(target.substr(0, scheme), "http") || equalsIgnoreCase(target.substr(0, scheme), "https"))) {
    std::size_t slash = target.find_first_of("/?", scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.front() == '?') return false;
  }
  if (target.empty() || target.front() != '/') return false;
  std::size_t question = target.find('?');
  request_.rawPath.assign(target.substr(0, question));
  if (question != std::string_view::npos) request_.rawQuery.assign(target.substr(question + 1));
  auto decoded = percentDecode(request_.rawPath);
  if (!decoded) return false;
  request_.path = std::move(*decoded);
  return true;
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

template <typename Stream>
asio::awaitable<void> Connection<Stream>::run() {
  const auto& options = server_.options;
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
  lowest().expires_after(options.headerTimeout);
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) co_return;
  }

  for (bool first = true;; first = false) {
    resetRequest();
    RequestParser parser(request_, sink_);
    if (!co_await readHead(parser, first)) co_return;
    lowest().expires_never();

    if (request_.version != 10 && request_.version != 11) {
      co_await answerError(505, "HTTP Version Not Supported");
      co_return;
    }
    if (!parseTarget()) {
      co_await answerError(400, "Bad Request: malformed request target");
      co_return;
    }
    if (parser.hostFields > 1 || (request_.version == 11 && parser.hostFields == 0)) {
      co_await answerError(400, "Bad Request: missing or repeated Host header");
      co_return;
    }
    bool expectContinue = false;
    if (auto expect = request_.headers.get("Expect")) {
      if (!equalsIgnoreCase(*expect, "100-continue")) {
        co_await answerError(417, "Expectation Failed");
        co_return;
      }
      expectContinue = request_.version == 11;
    }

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
      co_return;
    }
    std::optional<std::uint64_t> announced;
    if (auto length = parser.content_length()) announced = *length;
    if (limit && announced && *announced > *limit) {
      co_await answerError(413, "Request body too large");
      co_return;
    }

    sink_.reset(options.memoryBodyLimit, limit, &options.spoolDir, announced);
    if (!parser.is_done()) {
      if (expectContinue) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kTuple);
        if (ec) co_return;
      }
      if (!announced || *announced > buffer_.size()) buffer_.reserve(kIoBufferReserve);
      auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, parser, kTuple);
      if (buffer_.capacity() > 2 * kIoBufferReserve) buffer_.shrink_to_fit();
      if (ec) {
        switch (sink_.failure()) {
          case BodySink::Failure::TooLarge:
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
        co_return;
      }
    }
    request_.body = sink_.finish();
    bool keepAlive = parser.keep_alive();

    co_await runOnWorker(*server_.workers, [this] { server_.serveOnWorker(request_, response_, fileFd_); });

    bool ok = co_await respond(keepAlive);
    if (fileFd_ >= 0) {
      ::close(fileFd_);
      fileFd_ = -1;
    }
    releaseBody();
    if (!ok) co_return;
  }
}

template <typename Stream>
void Connection<Stream>::buildHead(const Response& response, std::optional<std::uint64_t> contentLength, bool chunked,
                                   bool close) {
  head_.clear();
  head_.append("HTTP/1.1 ");
  appendNumber(head_, static_cast<std::uint64_t>(response.status));
  head_.push_back(' ');
  std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(response.status));
  head_.append(reason.starts_with('<') ? std::string_view("Unknown") : reason);
  head_.append("\r\n");
  bool hasDate = false;
  for (const auto& [name, value] : response.headers) {
    if (!isValidFieldName(name) || equalsIgnoreCase(name, "Transfer-Encoding") || equalsIgnoreCase(name, "Connection"))
      continue;
    // Our own framing wins, except a HEAD answer may state the length of what GET would send.
    if (equalsIgnoreCase(name, "Content-Length") && (contentLength || chunked)) continue;
    if (!hasDate && equalsIgnoreCase(name, "Date")) hasDate = true;
    head_.append(name);
    head_.append(": ");
    appendFieldValue(head_, value);
    head_.append("\r\n");
  }
  if (!hasDate) {
    head_.append("Date: ");
    head_.append(httpDate());
    head_.append("\r\n");
  }
  if (contentLength) {
    head_.append("Content-Length: ");
    appendNumber(head_, *contentLength);
    head_.append("\r\n");
  }
  if (chunked) head_.append("Transfer-Encoding: chunked\r\n");
  if (close) {
    head_.append("Connection: close\r\n");
  } else if (request_.version == 10) {
    head_.append("Connection: keep-alive\r\n");
  }
  head_.append("\r\n");
}

// Writes the answer; false when the connection is to be closed afterwards.
template <typename Stream>
asio::awaitable<bool> Connection<Stream>::respond(bool keepAlive) {
  Response& response = response_;
  if (response.status < 100 || response.status > 999) response.status = 500;
  if (response.status < 200) response.status = 500;  // interim answers are the server's business
  if (auto connection = response.headers.get("Connection"); connection && equalsIgnoreCase(*connection, "close")) {
    keepAlive = false;
  }
  if (response.closeConnection) keepAlive = false;
  const bool head = request_.method == "HEAD";
  const bool withBody = statusHasBody(response.status) && !head;

  if (auto* producer = std::get_if<StreamProducer>(&response.body)) {
    std::optional<std::uint64_t> length = response.streamLength;
    bool chunked = !length && request_.version == 11;
    if (!length && !chunked) keepAlive = false;  // HTTP/1.0: the end of the connection ends the body
    if (!statusHasBody(response.status)) {
      chunked = false;
      length.reset();
    }
    buildHead(response, length, withBody && chunked, !keepAlive);
    if (!withBody || !*producer) {
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(head_), kTuple);
      co_return !ec && keepAlive;
    }
    bool ok = co_await sendStream(std::move(*producer), length, chunked);
    co_return ok&& keepAlive;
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
  if (statusHasBody(response.status)) contentLength = length;
  // HEAD with an empty text body: the handler may have stated the length itself.
  if (head && length == 0 && !isFile && response.headers.has("Content-Length")) contentLength.reset();
  buildHead(response, contentLength, false, !keepAlive);

  if (!withBody || length == 0) {
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(head_), kTuple);
    co_return !ec && keepAlive;
  }
  if (isFile) co_return co_await sendFile(length) && keepAlive;
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::buffer(bytes.data(), bytes.size())};
  auto [ec, n] = co_await asio::async_write(stream_, buffers, kTuple);
  co_return !ec && keepAlive;
}

template <typename Stream>
asio::awaitable<bool> Connection<Stream>::sendFile(std::uint64_t length) {
  const FileBody& file = std::get<FileBody>(response_.body);
  {
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(head_), kTuple);
    if (ec) co_return false;
  }
  std::uint64_t offset = file.offset;
  std::uint64_t remaining = length;
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    auto& socket = lowest().socket();
    error_code ec;
    socket.native_non_blocking(true, ec);
    if (ec) co_return false;
    while (remaining > 0) {
      auto position = static_cast<off_t>(offset);
      ssize_t sent = ::sendfile(socket.native_handle(), fileFd_, &position,
                                static_cast<std::size_t>(std::min<std::uint64_t>(remaining, 1 << 20)));
      if (sent > 0) {
        offset += static_cast<std::uint64_t>(sent);
        remaining -= static_cast<std::uint64_t>(sent);
      } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        auto [waitError] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
        if (waitError) co_return false;
      } else if (sent < 0 && errno == EINTR) {
        continue;
      } else {
        co_return false;  // the file shrank under us or the peer went away: the length is a lie now
      }
    }
  } else {
    auto chunk = std::make_unique<char[]>(kFileChunk);
    while (remaining > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kFileChunk));
      ssize_t got = ::pread(fileFd_, chunk.get(), want, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) co_return false;
      auto [ec, n] =
          co_await asio::async_write(stream_, asio::buffer(chunk.get(), static_cast<std::size_t>(got)), kTuple);
      if (ec) co_return false;
      offset += static_cast<std::uint64_t>(got);
      remaining -= static_cast<std::uint64_t>(got);
    }
  }
  co_return true;
}

template <typename Stream>
asio::awaitable<bool> Connection<Stream>::sendStream(StreamProducer producer, std::optional<std::uint64_t> length,
                                                     bool chunked) {
  {
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(head_), kTuple);
    if (ec) co_return false;
  }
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

  server_.workers->post([producer = std::move(producer), channel]() mutable {
    StreamSink sink(*channel);
    Result<void> result;
    try {
      result = producer(sink);
    } catch (const std::exception& e) {
      result = internal(e.what());
    } catch (...) {
      result = internal("unknown exception");
    }
    producer = nullptr;
    std::move_only_function<void()> waiter;
    {
      std::lock_guard lock(channel->mutex);
      channel->finished = true;
      channel->result = std::move(result);
      waiter = channel->takeWaiter();
    }
    if (waiter) waiter();
  });

  std::uint64_t sent = 0;
  bool clientOk = true;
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
      char sizeLine[24];
      std::size_t sizeLength = 0;
      if (chunked) {
        auto [end, ec] = std::to_chars(sizeLine, sizeLine + sizeof sizeLine - 2, chunk.size(), 16);
        *end++ = '\r';
        *end++ = '\n';
        sizeLength = static_cast<std::size_t>(end - sizeLine);
      }
      std::array<asio::const_buffer, 3> buffers{asio::buffer(sizeLine, sizeLength), asio::buffer(chunk),
                                                asio::buffer("\r\n", chunked ? 2 : 0)};
      auto [ec, n] = co_await asio::async_write(stream_, buffers, kTuple);
      if (ec) writeOk = false;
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
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kLastChunk), kTuple);
    if (ec) co_return false;
  }
  co_return true;
}

template <typename Stream>
asio::awaitable<void> Connection<Stream>::answerError(int status, std::string_view message) {
  response_.status = status;
  response_.headers.clear();
  response_.headers.add("Content-Type", "application/json; charset=utf-8");
  response_.body = errorJson(message);
  response_.streamLength.reset();
  const auto& body = std::get<std::string>(response_.body);
  buildHead(response_, body.size(), false, true);
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::buffer(body)};
  lowest().expires_after(kLingerTime);
  auto [ec, n] = co_await asio::async_write(stream_, buffers, kTuple);
  if (!ec) co_await lingeringClose();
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

template <typename Stream>
asio::awaitable<void> serveConnection(ServerCore& server, std::unique_ptr<Stream> stream, bool tls) {
  struct Count {
    std::atomic<std::size_t>& counter;
    ~Count() { counter.fetch_sub(1, std::memory_order_relaxed); }
  } count{server.connections};
  Connection<Stream> connection(server, *stream, tls);
  co_await connection.run();
  error_code ignored;
  beast::get_lowest_layer(*stream).socket().close(ignored);
}

void tuneSocket(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  int idle = 15;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

void logDetached(const std::exception_ptr& error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log::printf("Warning: connection ended by an error: {}", e.what());
  } catch (...) {
    log::line("Warning: connection ended by an unknown error");
  }
}

}  // namespace

void ServerCore::serveOnWorker(Request& request, Response& response, int& fileFd) {
  try {
    app.serve(request, response);
  } catch (const std::exception& e) {
    log::printf("http: handler for {} {} threw: {}", request.method, request.path, e.what());
    response = Response();
    response.status = 500;
  } catch (...) {
    log::printf("http: handler for {} {} threw an unknown exception", request.method, request.path);
    response = Response();
    response.status = 500;
  }
  // Opening the file is disk work too, so it happens here rather than on the I/O thread.
  if (const auto* file = std::get_if<FileBody>(&response.body)) {
    int fd = ::open(file->path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        file->offset <= static_cast<std::uint64_t>(info.st_size) &&
        file->length <= static_cast<std::uint64_t>(info.st_size) - file->offset) {
      fileFd = fd;
      return;
    }
    int err = errno;
    if (fd >= 0) ::close(fd);
    bool missing = fd < 0 && (err == ENOENT || err == ENOTDIR);
    if (!missing)
      log::printf("Warning: cannot send file {}: {}", file->path.string(),
                  fd < 0 ? errnoText(err) : "not a regular file of that size");
    response = Response();
    response.setError(missing ? 404 : 500, missing ? "File not found" : "File could not be read");
  }
}

void ServerCore::startConnection(tcp::socket socket) {
  tuneSocket(socket);
  auto executor = socket.get_executor();
  if (tlsContext) {
    using TlsStream = beast::ssl_stream<beast::tcp_stream>;
    auto stream = std::make_unique<TlsStream>(beast::tcp_stream(std::move(socket)), *tlsContext);
    asio::co_spawn(executor, serveConnection(*this, std::move(stream), true), logDetached);
  } else {
    auto stream = std::make_unique<beast::tcp_stream>(std::move(socket));
    asio::co_spawn(executor, serveConnection(*this, std::move(stream), false), logDetached);
  }
}

asio::awaitable<void> ServerCore::acceptLoop() {
  auto pause = std::chrono::milliseconds(5);
  auto lastWarning = std::chrono::steady_clock::time_point();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto& context = *contexts[nextContext.fetch_add(1, std::memory_order_relaxed) % contexts.size()];
    auto [ec, socket] = co_await acceptor->async_accept(asio::any_io_executor(asio::make_strand(context)), kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      const int code = ec.value();
      bool exhausted = ec.category() == boost::system::system_category() &&
                       (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM);
      bool transient = ec.category() == boost::system::system_category() &&
                       (code == ECONNABORTED || code == EPROTO || code == EPERM || code == EINTR ||
                        code == ECONNRESET || code == EAGAIN);
      if (transient) continue;
      if (!exhausted) {
        fail(Error(ErrorKind::Internal, fmt::format("accept on {}: {}", options.address, ec.message())));
        co_return;
      }
      // Out of descriptors: wait for connections to end instead of spinning or giving up.
      auto now = std::chrono::steady_clock::now();
      if (now - lastWarning > std::chrono::minutes(1)) {
        log::printf("Warning: accept on {}: {}; retrying", options.address, ec.message());
        lastWarning = now;
      }
      timer.expires_after(pause);
      co_await timer.async_wait(kTuple);
      pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(1));
      continue;
    }
    pause = std::chrono::milliseconds(5);
    if (connections.fetch_add(1, std::memory_order_relaxed) >= options.maxConnections) {
      connections.fetch_sub(1, std::memory_order_relaxed);
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    startConnection(std::move(socket));
  }
}

// ---- Server ----

struct Server::Impl : ServerCore {
  using ServerCore::ServerCore;
};

Server::Server(ServerOptions options, Application& app) : impl_(std::make_unique<Impl>(std::move(options), app)) {}

Server::~Server() { stop(); }

namespace {

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

Result<tcp::endpoint> resolveListenAddress(asio::io_context& context, const std::string& address) {
  auto hostPort = TRY(splitHostPort(address));
  if (hostPort.host.empty()) return tcp::endpoint(tcp::v6(), hostPort.port);
  error_code ec;
  auto literal = asio::ip::make_address(hostPort.host, ec);
  if (!ec) return tcp::endpoint(literal, hostPort.port);
  tcp::resolver resolver(context);
  auto results = resolver.resolve(hostPort.host, std::to_string(hostPort.port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return badInput(fmt::format("listen tcp {}: lookup {}: {}", address, hostPort.host,
                                ec ? ec.message() : std::string("no address")));
  }
  // Like Go, a name is bound on one of its addresses, IPv4 first.
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint();
  }
  return results.begin()->endpoint();
}

}  // namespace

Result<void> Server::listen() {
  Impl& impl = *impl_;
  raiseOpenFileLimit();
  TRY_VOID(impl.setUpTls());
  auto& context = *impl.contexts.front();
  auto endpoint = TRY(resolveListenAddress(context, impl.options.address));
  const bool anyHost = endpoint.address().is_unspecified() && endpoint.address().is_v6();
  auto acceptor = std::make_unique<tcp::acceptor>(context);
  error_code ec;
  auto failed = [&](std::string_view step) {
    return internal(fmt::format("listen tcp {}: {}: {}", impl.options.address, step, ec.message()));
  };
  acceptor->open(endpoint.protocol(), ec);
  if (ec && anyHost) {
    // No IPv6 on this host: all IPv4 addresses then.
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    ec.clear();
    acceptor->open(endpoint.protocol(), ec);
  }
  if (ec) return failed("socket");
  if (endpoint.address().is_v6() && anyHost) acceptor->set_option(asio::ip::v6_only(false), ec);
  acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor->bind(endpoint, ec);
  if (ec) return failed("bind");
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen");
  impl.port = acceptor->local_endpoint(ec).port();
  impl.acceptor = std::move(acceptor);
  return {};
}

std::uint16_t Server::boundPort() const { return impl_->port; }

void Server::start() {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.stateMutex);
    if (impl.started) return;
    impl.started = true;
  }
  if (!impl.acceptor) {
    impl.fail(Error(ErrorKind::Internal, "server started before listen"));
    return;
  }
  asio::co_spawn(impl.acceptor->get_executor(), impl.acceptLoop(), [&impl](const std::exception_ptr& error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      impl.fail(Error(ErrorKind::Internal, fmt::format("accept on {}: {}", impl.options.address, e.what())));
    }
  });
  for (auto& context : impl.contexts) {
    impl.threads.emplace_back([&context] {
      auto guard = asio::make_work_guard(*context);
      for (;;) {
        try {
          context->run();
          return;
        } catch (const std::exception& e) {
          log::printf("Warning: I/O thread: {}", e.what());
        }
      }
    });
  }
}

Error Server::run() {
  start();
  Impl& impl = *impl_;
  std::unique_lock lock(impl.stateMutex);
  impl.stateChanged.wait(lock, [&] { return impl.failure.has_value() || impl.stopped; });
  if (impl.failure) return *impl.failure;
  return Error(ErrorKind::Internal, "server stopped");
}

void Server::stop() {
  if (!impl_) return;
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.stateMutex);
    if (impl.stopped) return;
    impl.stopped = true;
  }
  impl.stateChanged.notify_all();
  for (auto& context : impl.contexts) context->stop();
  for (auto& thread : impl.threads) thread.join();
  impl.threads.clear();
  // Producers blocked on a connection that will never write again are released, then the
  // handlers still running finish before the connection state they use goes away.
  std::set<std::shared_ptr<StreamChannel>> streams;
  {
    std::lock_guard lock(impl.streamsMutex);
    streams.swap(impl.streams);
  }
  for (const auto& channel : streams) channel->abandon();
  impl.workers->join();
  streams.clear();
  impl.acceptor.reset();
  for (auto& context : impl.contexts) context.reset();
}

}  // namespace korvel::http
