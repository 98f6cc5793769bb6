// The HTTP server in-process on a loopback port, driven by a small raw client (plain and TLS).
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/server.h"
#include "support/temp_dir.h"

namespace korvel::http {
namespace {

using namespace std::chrono_literals;

// ---- Test application ----

class TestApp : public Application {
 public:
  // Answers every path alike until a test puts its own handler here. Handlers often capture a
  // test's locals by reference, so a test must have its answers in hand before those locals go out
  // of scope.
  std::function<void(Request&, Response&)> handler = [](Request&, Response& response) {
    response.setText(200, "hello", "text/plain");
  };
  // 1 << 20 is 1048576 bytes (1 MiB). bodyLimit() returns this same value whatever the request is,
  // so a test that wants a tighter limit sets it before sending.
  std::optional<std::uint64_t> limit = 1 << 20;

  // Nothing is caught here: an exception thrown by the handler passes on into the server, which is
  // what the 500 test relies on.
  void serve(Request& request, Response& response) override { handler(request, response); }
  std::optional<std::uint64_t> bodyLimit(const Request&) const override { return limit; }
};

// ---- Raw client ----

struct Reply {
  // Stays 0 when the connection ended before a usable status line, so a comparison with a real
  // status fails cleanly.
  int status = 0;
  Headers headers;
  std::string body;
  bool complete = false;  // the body ended as its framing said
};

// Blocking client for one connection. All reading goes through readSome() and pending_, so bytes
// that arrive beyond the current answer wait there for the next read(); hungUpWithin() alone reads
// the socket directly.
class Client {
 public:
  // A non-zero receiveBuffer shrinks the socket's receive buffer, so that a client that does not
  // read holds up the server's writes soon.
  explicit Client(std::uint16_t port, SSL_CTX* tls = nullptr, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect(), because TCP settles its window scaling during the connection
    // handshake.
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    // A server that never answers fails the test instead of hanging it.
    timeval timeout{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect failed");
    }
    if (tls != nullptr) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd_);
      // The outcome is recorded, not thrown, so that tests can expect a refused handshake. A plain
      // connection keeps the initial true.
      handshakeOk_ = SSL_connect(ssl_) == 1;
    }
  }
  ~Client() {
    // SSL_set_fd() leaves the descriptor with the caller, so freeing the SSL object does not close
    // it and the close() below is still needed.
    if (ssl_ != nullptr) SSL_free(ssl_);
    ::close(fd_);
  }
  // A copy would close the same descriptor and free the same SSL object a second time.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool handshakeOk() const { return handshakeOk_; }
  // Ends only the sending direction: the server sees the end of input in the middle of a request,
  // while its answer can still be read here.
  void halfClose() { ::shutdown(fd_, SHUT_WR); }

  // Loops because one call may take only part of the bytes. MSG_NOSIGNAL makes a plain send to a
  // closed connection return an error instead of killing the process with SIGPIPE; the caller then
  // gets false.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ssl_ != nullptr ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                                  : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Bytes already received or newly read; empty at the end of the connection.
  std::string_view readSome() {
    // Touches the socket only when nothing is buffered, so pipelined answers that came in one read
    // are handed out before anything new. A receive that times out or fails gives the same empty
    // result as an orderly end.
    if (pending_.empty()) {
      char chunk[65536];
      ssize_t n = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return {};
      pending_.assign(chunk, static_cast<std::size_t>(n));
    }
    // The view points into pending_, so it is valid only until the next consume(). Callers copy or
    // pass on the bytes first and consume afterwards.
    return pending_;
  }
  void consume(std::size_t n) { pending_.erase(0, n); }

  // True when the server has closed the connection (nothing more arrives).
  bool closedByServer() {
    // Throws away whatever still arrives, so an unread rest of an answer does not hide the close
    // behind it.
    for (;;) {
      auto bytes = readSome();
      if (bytes.empty()) return true;
      consume(bytes.size());
    }
  }

  // Waits up to `limit` for the server to end the connection (a close or a reset; data still
  // unread does not count), taking one byte a second meanwhile when `trickle` is set. Unlike
  // closedByServer(), a connection that merely stays silent is not mistaken for a closed one.
  bool hungUpWithin(std::chrono::seconds limit, bool trickle) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      // Only the hang-up is asked for, not readable data, so with data waiting poll() still sleeps
      // its full second. That sets the pace of one byte a second. POLLHUP and POLLERR are reported
      // without being requested.
      pollfd watch{fd_, POLLRDHUP, 0};
      if (::poll(&watch, 1, 1000) > 0 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
      char byte = 0;
      // Goes past pending_ and TLS straight to the socket, so this suits plain connections on
      // which no further answer will be parsed. MSG_DONTWAIT returns -1 when nothing is there,
      // which is ignored; 0 means the peer has closed.
      if (trickle && ::recv(fd_, &byte, 1, MSG_DONTWAIT) == 0) return true;
    }
    return false;
  }

  // Gives the next line without its CRLF, or nullopt if the connection ends first, in which case
  // the partial line is dropped. An empty string therefore means a blank line, not the end.
  std::optional<std::string> readLine() {
    std::string line;
    for (;;) {
      auto bytes = readSome();
      if (bytes.empty()) return std::nullopt;
      std::size_t end = bytes.find('\n');
      if (end == std::string_view::npos) {
        // No line end yet: keep the piece and read on. The view must be copied before consume()
        // invalidates it.
        line.append(bytes);
        consume(bytes.size());
        continue;
      }
      line.append(bytes.substr(0, end + 1));
      consume(end + 1);
      // Checked on the assembled line, since CR and LF may arrive in separate reads. A lone LF is
      // left in place.
      if (line.size() >= 2 && line.ends_with("\r\n")) line.resize(line.size() - 2);
      return line;
    }
  }

  // Hands exactly `count` bytes to the sink in whatever pieces they arrive; false if the
  // connection ends early. A count of 0 succeeds without reading.
  bool readExact(std::uint64_t count, const std::function<void(std::string_view)>& sink) {
    while (count > 0) {
      auto bytes = readSome();
      if (bytes.empty()) return false;
      // Never takes more than is still due, so the start of a following answer stays in pending_.
      // With 10 bytes due and 25 buffered, 10 go to the sink and 15 remain.
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count, bytes.size()));
      sink(bytes.substr(0, take));
      consume(take);
      count -= take;
    }
    return true;
  }

  // Reads one answer. `sink` receives the body (default: Reply::body).
  Reply read(bool headRequest = false, std::function<void(std::string_view)> sink = nullptr) {
    Reply reply;
    if (!sink) sink = [&reply](std::string_view part) { reply.body.append(part); };
    auto statusLine = readLine();
    // "HTTP/1.1 200" is 12 characters: the version fills 0 to 7, a space follows, and the status
    // is the three digits from index 9.
    if (!statusLine || statusLine->size() < 12) return reply;
    reply.status = std::stoi(statusLine->substr(9, 3));
    for (;;) {
      auto line = readLine();
      if (!line) return reply;
      if (line->empty()) break;
      std::size_t colon = line->find(':');
      std::string value = line->substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.headers.add(line->substr(0, colon), value);
    }
    // These answers have no body whatever their headers say. A HEAD answer states the
    // Content-Length of the GET, so without the caller's flag readExact() would wait for bytes
    // that never come.
    if (headRequest || reply.status == 100 || reply.status == 204 || reply.status == 304) {
      reply.complete = true;
      return reply;
    }
    if (auto length = reply.headers.get("Content-Length")) {
      reply.complete = readExact(std::stoull(std::string(*length)), sink);
    } else if (reply.headers.get("Transfer-Encoding") == "chunked") {
      for (;;) {
        auto sizeLine = readLine();
        if (!sizeLine) return reply;
        // Chunk sizes are hexadecimal: "bb8" gives 3000. Parsing stops at the first character that
        // is not a hex digit.
        std::uint64_t size = std::stoull(*sizeLine, nullptr, 16);
        if (size == 0) {
          // After the zero chunk one more line, the blank one, ends the body. Leaving it unread
          // would make it the status line of the next answer.
          reply.complete = readLine().has_value();
          break;
        }
        // The data of each chunk is followed by a CRLF of its own, which readLine() takes away.
        if (!readExact(size, sink) || !readLine()) return reply;
      }
    } else {
      // With neither header the body runs until the connection ends, so the end itself counts as
      // completion.
      for (auto bytes = readSome(); !bytes.empty(); bytes = readSome()) {
        sink(bytes);
        consume(bytes.size());
      }
      reply.complete = true;
    }
    return reply;
  }

  // Sends one request and waits for its answer. extraHeaders goes in verbatim, so each header in
  // it must bring its own CRLF. If sending fails, the reply is the empty one with status 0.
  Reply request(std::string_view method, std::string_view target, std::string_view body = {},
                std::string_view extraHeaders = {}) {
    std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: test\r\n{}", method, target, extraHeaders);
    // A POST states its length even when it is 0, so the server can tell an empty body from a
    // missing length.
    if (!body.empty() || method == "POST") text += fmt::format("Content-Length: {}\r\n", body.size());
    text += "\r\n";
    text += body;
    if (!send(text)) return {};
    return read(method == "HEAD");
  }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool handshakeOk_ = true;
  // Received but not yet consumed bytes, already decrypted on a TLS connection. They carry over
  // from one answer to the next.
  std::string pending_;
};

// ---- Fixture ----

class HttpServerTest : public ::testing::Test {
 protected:
  // Ends the server while app_ and the temporary directory, which it uses, still exist.
  void TearDown() override { server_.reset(); }

  ServerOptions defaultOptions() {
    ServerOptions options;
    // Port 0 lets the kernel choose a free port, so test processes do not collide; port() tells
    // which one it was.
    options.address = "127.0.0.1:0";
    options.headerTimeout = 2s;
    options.ioThreads = 2;
    options.workerThreads = 4;
    // Small limits keep the tests' data small: a 20000-byte header exceeds these 8192 bytes, and
    // of two bodies of 100 and 20000 bytes only the second exceeds the 4096 below.
    options.maxHeaderBytes = 8 * 1024;
    options.memoryBodyLimit = 4096;
    options.spoolDir = dir_.path() / "spool";
    // Leaves an existing directory alone, so a test may call defaultOptions() several times, as
    // those that build a second server do.
    std::filesystem::create_directory(options.spoolDir);
    return options;
  }

  // listen() comes first because it binds the port and reports failure; start() then begins
  // serving. A failed ASSERT here leaves only this helper, not the calling test.
  void start(ServerOptions options) {
    server_ = std::make_unique<Server>(std::move(options), app_);
    auto listening = server_->listen();
    ASSERT_TRUE(listening) << listening.error().message();
    server_->start();
  }
  void start() { start(defaultOptions()); }

  // Meaningful only after listen() has succeeded, since the port is chosen there.
  std::uint16_t port() const { return server_->boundPort(); }

  std::size_t spoolFileCount() const {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_.path() / "spool")) ++count;
    return count;
  }

  // The server drops a spooled body on a worker right after the answer; wait for that.
  bool spoolEmptiesSoon() const {
    // Up to 500 checks 10 ms apart, so about 5 seconds before giving up.
    for (int i = 0; i < 500; ++i) {
      if (spoolFileCount() == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Declared before server_, as is app_: members are destroyed in reverse order, so the server
  // goes first.
  testing::TempDir dir_{"korvel-http-test-"};
  TestApp app_;
  std::unique_ptr<Server> server_;
};

// Bytes that depend only on their position in the whole, so any slice can be checked alone. The
// letters 'a' to 'w' repeat every 23 bytes, a period that fits no power of two: data displaced by
// 1 MiB (1048576 % 23 = 6) is off by six letters and does not compare equal.
std::string pattern(std::uint64_t offset, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (offset + i) % 23);
  return out;
}

// ---- Basics ----

TEST_F(HttpServerTest, KeepAliveAndPipeliningOnOneConnection) {
  // Echoes what the server parsed, so the test can compare the decoded and raw forms side by side.
  app_.handler = [](Request& request, Response& response) {
    nlohmann::json out = {{"method", request.method},
                          {"path", request.path},
                          {"rawPath", request.rawPath},
                          {"rawQuery", request.rawQuery},
                          {"q", request.query("q").value_or("-")},
                          {"peer", request.peerAddress},
                          {"tls", request.tls},
                          {"version", request.version}};
    response.setJsonText(200, out.dump());
  };
  start();
  Client client(port());
  auto first = client.request("GET", "/a%20b/c?q=x+y%21&z");
  ASSERT_EQ(first.status, 200);
  auto json = nlohmann::json::parse(first.body);
  EXPECT_EQ(json["path"], "/a b/c");
  EXPECT_EQ(json["rawPath"], "/a%20b/c");
  EXPECT_EQ(json["rawQuery"], "q=x+y%21&z");
  // In the query a plus sign stands for a space and %21 for '!'. The path is decoded separately:
  // its %20 becomes a space.
  EXPECT_EQ(json["q"], "x y!");
  EXPECT_EQ(json["peer"], "127.0.0.1");
  EXPECT_EQ(json["tls"], false);
  EXPECT_EQ(first.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(first.headers.has("Date"));

  // Two requests in one write come back in order on the same connection.
  ASSERT_TRUE(client.send("GET /one HTTP/1.1\r\nHost: t\r\n\r\nGET /two HTTP/1.1\r\nHost: t\r\n\r\n"));
  // Both answers may arrive in one read; the second then waits in pending_ for the next call.
  EXPECT_EQ(nlohmann::json::parse(client.read().body)["path"], "/one");
  EXPECT_EQ(nlohmann::json::parse(client.read().body)["path"], "/two");

  // HTTP/1.0 without keep-alive: answered, then closed.
  ASSERT_TRUE(client.send("GET /old HTTP/1.0\r\n\r\n"));
  auto old = client.read();
  EXPECT_EQ(old.status, 200);
  EXPECT_EQ(old.headers.get("Connection"), "close");
  EXPECT_TRUE(client.closedByServer());
}

TEST_F(HttpServerTest, RefusesMalformedTargetsAndMissingHost) {
  start();
  const std::pair<std::string, int> cases[] = {
      {"GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"GET relative HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: t\r\nExpect: something\r\n\r\n", 417},
      {"GET http://example.com/x?y HTTP/1.1\r\nHost: t\r\n\r\n", 200},
  };
  // A connection for each case, so the outcome of one refusal cannot affect the next.
  for (const auto& [text, status] : cases) {
    Client client(port());
    ASSERT_TRUE(client.send(text));
    EXPECT_EQ(client.read().status, status) << text;
  }
}

TEST_F(HttpServerTest, ResponseHeadersCannotBeSplit) {
  app_.handler = [](Request&, Response& response) {
    response.headers.add("X-Note", "a\r\nSet-Cookie: evil=1");
    response.headers.add("Bad Name", "x");
    response.setText(200, "ok", "text/plain");
  };
  start();
  Client client(port());
  auto reply = client.request("GET", "/");
  EXPECT_EQ(reply.status, 200);
  EXPECT_FALSE(reply.headers.has("Set-Cookie"));
  EXPECT_FALSE(reply.headers.has("Bad Name"));
  // CR and LF each became one space, hence the two spaces. Had they been sent as they were, the
  // client would have parsed Set-Cookie as a header of its own. The header whose name contains a
  // space is left out entirely.
  EXPECT_EQ(reply.headers.get("X-Note"), "a  Set-Cookie: evil=1");
}

// ---- Threads ----

std::size_t threadsNamed(std::string_view name) {
  // Linux lists each thread of the process as a directory whose comm file holds the thread's name.
  // A thread that ends between the listing and the read yields no line and is not counted.
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

// Threads end on their own, with nothing to wait on but their disappearance.
template <typename Condition>
bool eventually(Condition condition) {
  // The condition is tested before the deadline, so it runs at least once and a result that is
  // already true returns without sleeping.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// An idle server keeps the listener's I/O thread only. Another is made when the connections
// outgrow it and ends once its lane has none; connections that come while it ends are served.
TEST_F(HttpServerTest, IoThreadsBeyondTheFirstEndWhenIdleAndAreMadeAgain) {
  auto options = defaultOptions();
  options.ioThreads = 4;
  // Very short, so that the second thread is often just ending when the next connection arrives,
  // which is the overlap the loop below aims for.
  options.idleThreadExit = 1ms;
  start(options);
  const auto ioThreads = [] { return threadsNamed("http-io"); };
  ASSERT_TRUE(eventually([&] { return ioThreads() == 1; })) << ioThreads() << " I/O threads with no connection";

  std::vector<std::unique_ptr<Client>> held;
  // Opens connections until a second thread shows up, without assuming how many one lane takes; 64
  // is only a stop against an endless loop.
  while (ioThreads() < 2) {
    ASSERT_LT(held.size(), 64U) << "connections never spread over a second thread";
    held.push_back(std::make_unique<Client>(port()));
    // A completed answer proves that the connection has reached its I/O thread before the threads
    // are counted again.
    ASSERT_EQ(held.back()->request("GET", "/").body, "hello");
  }
  held.pop_back();  // the second thread's only connection
  EXPECT_TRUE(eventually([&] { return ioThreads() == 1; }));

  // The first lane is still the fuller one: each of these goes to the second. Every other one
  // comes once the second thread has ended; the others while it waits out its idle time or ends.
  for (int i = 0; i < 200; ++i) {
    // Even rounds wait until the second thread is gone, so it must be made anew; odd rounds
    // connect at once and may meet it idle or ending.
    if (i % 2 == 0) {
      ASSERT_TRUE(eventually([&] { return ioThreads() == 1; }));
    }
    Client client(port());
    ASSERT_EQ(client.request("GET", "/").body, "hello") << "connection " << i;
  }
  held.clear();
  EXPECT_TRUE(eventually([&] { return ioThreads() == 1; }));
}

// ---- Bodies of answers ----

TEST_F(HttpServerTest, HeadStatesTheLengthAndSendsNoBody) {
  std::filesystem::path file = dir_.path() / "file.bin";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the server reads it.
  std::ofstream(file, std::ios::binary) << pattern(0, 5000);
  // Static storage, so the bytes behind the view outlive any answer that refers to them.
  static constexpr std::string_view kEmbedded = "embedded bytes";
  std::atomic<int> producerRuns{0};
  app_.handler = [&](Request& request, Response& response) {
    if (request.path == "/text") response.setText(200, "twelve bytes", "text/plain");
    if (request.path == "/view") response.body = kEmbedded;
    // Offset 100 and length 4000 of a 5000-byte file, so the answer must equal pattern(100, 4000),
    // with neither the start nor the end of the file in it.
    if (request.path == "/file") response.body = FileBody{file, 100, 4000};
    if (request.path == "/stream") {
      response.body = StreamProducer([&](ChunkSink& sink) -> Result<void> {
        ++producerRuns;
        sink.write("0123456789");
        return {};
      });
      // With the length known ahead, the stream is announced by Content-Length, which the client
      // checks for HEAD and GET alike.
      response.streamLength = 10;
    }
  };
  start();
  Client client(port());
  const std::pair<std::string, std::string> cases[] = {
      {"/text", "12"}, {"/view", "14"}, {"/file", "4000"}, {"/stream", "10"}};
  for (const auto& [path, length] : cases) {
    auto head = client.request("HEAD", path);
    EXPECT_EQ(head.status, 200) << path;
    EXPECT_EQ(head.headers.get("Content-Length"), length) << path;
    // The next answer on the connection starts right away: HEAD sent no body bytes.
    auto get = client.request("GET", path);
    EXPECT_EQ(get.status, 200) << path;
    EXPECT_EQ(std::to_string(get.body.size()), length) << path;
  }
  EXPECT_EQ(client.request("GET", "/view").body, kEmbedded);
  EXPECT_EQ(client.request("GET", "/file").body, pattern(100, 4000));
  // /stream was asked for twice, by HEAD and by GET, and only the GET may run the producer.
  EXPECT_EQ(producerRuns.load(), 1);
}

TEST_F(HttpServerTest, FileBodyMissingFileAnswers404) {
  app_.handler = [&](Request&, Response& response) { response.body = FileBody{dir_.path() / "absent", 0, 10}; };
  start();
  Client client(port());
  EXPECT_EQ(client.request("GET", "/").status, 404);
  // The second request on the same connection shows that the first 404 left it usable.
  EXPECT_EQ(client.request("GET", "/").status, 404);
}

// Sends 200 MiB while the client stops reading partway, to show both that the data is intact and
// that the producer is held back instead of filling memory.
TEST_F(HttpServerTest, LargeStreamArrivesIntactAndFollowsTheReader) {
  constexpr std::uint64_t kChunk = 1 << 20;
  constexpr std::uint64_t kTotal = 200 * kChunk;
  std::atomic<std::uint64_t> produced{0};
  std::atomic<bool> finished{false};
  app_.handler = [&](Request& request, Response& response) {
    if (request.path != "/big") return response.setText(200, "small", "text/plain");
    response.body = StreamProducer([&](ChunkSink& sink) -> Result<void> {
      for (std::uint64_t offset = 0; offset < kTotal; offset += kChunk) {
        std::string chunk = pattern(offset, kChunk);
        // Counted before the write, so the figure includes the chunk whose write is still waiting.
        produced += kChunk;
        if (!sink.write(chunk)) return internal("client gone");
      }
      finished = true;
      return {};
    });
  };
  start();
  Client client(port());
  ASSERT_TRUE(client.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));

  std::uint64_t received = 0;
  bool intact = true;
  bool paused = false;
  // The sink runs inside read() on the test's own thread, so sleeping in it is what stops the
  // client from reading.
  auto reply = client.read(false, [&](std::string_view part) {
    // Compared by position in the stream, so it does not matter how the server or the socket cut
    // the data.
    if (intact && part != pattern(received, part.size())) intact = false;
    received += part.size();
    if (!paused && received >= 8 * kChunk) {
      paused = true;
      // While we do not read, the producer must come to a halt: each write waits for the socket.
      std::uint64_t last = produced.load();
      // Two equal readings 300 ms apart count as a halt. `finished` also ends the loop, so a
      // producer that never pauses fails the checks below instead of looping on.
      for (;;) {
        std::this_thread::sleep_for(300ms);
        std::uint64_t now = produced.load();
        if (now == last || finished) break;
        last = now;
      }
      EXPECT_FALSE(finished.load());
      // Leaves room for what the socket buffers and the server hold in transit. The pause comes at
      // about 8 MiB, so roughly 56 of the 200 MiB may have been produced by then.
      EXPECT_LE(produced.load(), received + 48 * kChunk);
    }
  });
  EXPECT_TRUE(reply.complete);
  EXPECT_EQ(reply.headers.get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(received, kTotal);
  EXPECT_TRUE(intact);
  EXPECT_EQ(client.request("GET", "/small").body, "small") << "the connection stays usable";
}

TEST_F(HttpServerTest, StreamWriteReturnsFalseOnceTheClientIsGone) {
  std::promise<bool> producerResult;
  app_.handler = [&](Request&, Response& response) {
    response.body = StreamProducer([&](ChunkSink& sink) -> Result<void> {
      std::string chunk(64 * 1024, 'x');
      // Ends only when write() reports false. If that never happened, the future below would never
      // be fulfilled and the test would hang.
      while (sink.write(chunk)) {
      }
      producerResult.set_value(true);
      return {};
    });
    // 1 << 40 bytes are 16777216 chunks of 64 KiB, so the client is gone long before the announced
    // length is reached.
    response.streamLength = std::uint64_t{1} << 40;
  };
  start();
  {
    Client client(port());
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
    // Waits for the first bytes, so the answer is under way when the client is destroyed at the
    // end of this block.
    ASSERT_FALSE(client.readSome().empty());
  }
  EXPECT_TRUE(producerResult.get_future().get());
  Client next(port());
  // Replaced after the producer has reported and before `next` sends anything. The old handler
  // must not run again: its promise takes a value only once, and a second set_value() throws.
  app_.handler = [](Request&, Response& response) { response.setText(200, "still here", "text/plain"); };
  EXPECT_EQ(next.request("GET", "/").body, "still here");
}

// ---- Bodies of requests ----

TEST_F(HttpServerTest, BodiesAboveTheMemoryLimitAreSpooledAndRemoved) {
  struct Seen {
    bool inMemory = true;
    std::string content;
    std::filesystem::perms perms{};
  };
  std::mutex mutex;
  Seen seen;
  app_.handler = [&](Request& request, Response& response) {
    std::lock_guard lock(mutex);
    seen.inMemory = request.body.inMemory();
    // An unreadable body turns into "<error>", which then shows up in the failed comparison.
    seen.content = request.body.readAll(1 << 20).value_or("<error>");
    // Looked up inside the handler because the spool file is removed soon after the answer. For a
    // body held in memory, file() is null and perms keeps its old value.
    if (const auto* file = request.body.file()) seen.perms = std::filesystem::status(*file).permissions();
    response.setEmpty(204);
  };
  start();
  Client client(port());
  const std::string small = pattern(0, 100);
  // Starts at offset 7, so its beginning differs from `small` and content left over from the first
  // request cannot pass for it.
  const std::string large = pattern(7, 20000);

  ASSERT_EQ(client.request("POST", "/", small).status, 204);
  EXPECT_TRUE(seen.inMemory);
  EXPECT_EQ(seen.content, small);

  ASSERT_EQ(client.request("POST", "/", large).status, 204);
  EXPECT_FALSE(seen.inMemory);
  EXPECT_EQ(seen.content, large);
  // Readable and writable by the owner alone (mode 0600), since the file holds request data.
  EXPECT_EQ(seen.perms, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(spoolEmptiesSoon());

  // A chunked body grows past the memory limit while it arrives.
  std::string chunked;
  // Six chunks of 3000 bytes (bb8 in hex) and one of 2000 (7d0). The second brings the total to
  // 6000, past the 4096-byte memory limit, so the move to a file happens midway.
  for (std::size_t at = 0; at < large.size(); at += 3000) {
    std::string part = large.substr(at, 3000);
    chunked += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
  }
  chunked += "0\r\n\r\n";
  ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked));
  ASSERT_EQ(client.read().status, 204);
  EXPECT_FALSE(seen.inMemory);
  EXPECT_EQ(seen.content, large);
  EXPECT_TRUE(spoolEmptiesSoon());
}

TEST_F(HttpServerTest, BodiesOverTheLimitAre413AndClose) {
  app_.limit = 1000;
  std::atomic<int> served{0};
  app_.handler = [&](Request&, Response& response) {
    ++served;
    response.setEmpty(204);
  };
  start();
  {
    Client client(port());
    // The declared length of 5000 already exceeds the limit of 1000, so the refusal need not wait
    // for the body.
    auto reply = client.request("POST", "/", pattern(0, 5000));
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.body, R"({"error":"Request body too large"})");
    EXPECT_TRUE(client.closedByServer());
  }
  {
    Client client(port());
    // Two chunks of 600 bytes each fit the limit of 1000 and only their sum, 1200, does not, so
    // the server has to keep a running total.
    std::string part = pattern(0, 600);
    ASSERT_TRUE(
        client.send(fmt::format("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                                part.size(), part, part.size(), part)));
    EXPECT_EQ(client.read().status, 413);
    EXPECT_TRUE(client.closedByServer());
  }
  // Both refusals came before the handler, and neither left a file in the spool directory.
  EXPECT_EQ(served.load(), 0);
  EXPECT_EQ(spoolFileCount(), 0u);
}

TEST_F(HttpServerTest, ExpectContinueIsHonoured) {
  app_.limit = 1000;
  app_.handler = [](Request& request, Response& response) {
    response.setText(200, request.body.memory(), "text/plain");
  };
  start();
  {
    Client client(port());
    ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    // read() stops after the headers of a 100, so the final answer is left for the second read()
    // once the body has been sent.
    EXPECT_EQ(client.read().status, 100);
    ASSERT_TRUE(client.send("hello"));
    auto reply = client.read();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "hello");
  }
  {
    Client client(port());
    ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n"));
    // The body is never sent: the refusal rests on the declared length alone and comes in place of
    // the 100.
    EXPECT_EQ(client.read().status, 413);
  }
}

// ---- Faults ----

TEST_F(HttpServerTest, HandlerExceptionAnswers500AndServingGoesOn) {
  app_.handler = [](Request& request, Response& response) {
    if (request.path == "/throw") {
      // Sets a complete answer before throwing, so the test can show that none of it is sent: the
      // 500 arrives with an empty body.
      response.setText(200, "partial", "text/plain");
      throw std::runtime_error("handler exploded");
    }
    response.setText(200, "fine", "text/plain");
  };
  start();
  Client client(port());
  auto failed = client.request("GET", "/throw");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "");
  // Sent on the connection that has just carried the 500, which must stay open.
  EXPECT_EQ(client.request("GET", "/next").body, "fine");
}

TEST_F(HttpServerTest, FramingErrorsAreAnsweredOrClosedAndServingGoesOn) {
  start();
  struct Case {
    std::string name;
    std::string bytes;
    // Set for input that is merely incomplete. Without the half-close the server would go on
    // waiting for the rest until a timeout.
    bool halfClose;
    int status;  // 0: only closed
  };
  const Case cases[] = {
      {"malformed request line", "GARBAGE\r\n\r\n", false, 400},
      {"bad version", "GET / HTTP/9.9\r\nHost: t\r\n\r\n", false, 400},
      {"header over the limit", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", false,
       431},
      {"body shorter than its length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nshort", true, 400},
      {"bad chunk", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, 400},
      {"header cut short", "GET / HTTP/1.1\r\nHost:", true, 400},
  };
  for (const auto& c : cases) {
    Client client(port());
    ASSERT_TRUE(client.send(c.bytes)) << c.name;
    if (c.halfClose) client.halfClose();
    auto reply = client.read();
    // A connection closed without an answer gives status 0, the default of Reply, so such a case
    // needs no branch of its own.
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_TRUE(client.closedByServer()) << c.name;
    Client fresh(port());
    EXPECT_EQ(fresh.request("GET", "/").status, 200) << "after " << c.name;
  }
}

TEST_F(HttpServerTest, SlowHeaderIsCutOffAtTheHeaderTimeout) {
  start();
  Client slow(port());
  // The request line without the blank line that would end the header, so the server is left
  // waiting.
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\n"));
  // The deadline (2 s here) closes the connection; an open one would block this read for 30 s.
  EXPECT_TRUE(slow.closedByServer());
  Client fresh(port());
  EXPECT_EQ(fresh.request("GET", "/").status, 200);
}

// Past the header, a request body and an answer must keep moving: a client that stops sending its
// body, sends it a byte at a time, or reads the answer a byte at a time is cut off at the
// deadline, and others are served meanwhile.
TEST_F(HttpServerTest, StalledBodiesAndSlowReadersAreCutOffAtTheDeadline) {
  // 16 MiB, far more than the slow reader's shrunken receive buffer takes, so the server cannot
  // finish the answer without the client's help.
  const std::string big(16 << 20, 'b');
  app_.handler = [&](Request& request, Response& response) {
    if (request.path == "/big") return response.setText(200, big, "text/plain");
    response.setText(200, "hello", "text/plain");
  };
  auto options = defaultOptions();
  options.headerTimeout = 2s;
  options.minTransferRate = 8 << 20;
  start(std::move(options));

  // All three slow clients are set up before any is waited for, so their deadlines run side by
  // side rather than one after another.
  Client silent(port());
  ASSERT_TRUE(silent.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 40\r\n\r\n"));
  Client dripping(port());
  ASSERT_TRUE(dripping.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\nx"));
  std::atomic<bool> stopDripping{false};
  // One byte every 200 ms would need about 200 seconds for the 1000-byte body, well past the
  // 30-second wait below. The thread ends by itself once the server has closed the connection and
  // a send fails.
  std::thread dripper([&] {
    while (!stopDripping && dripping.send("x")) std::this_thread::sleep_for(200ms);
  });
  Client slowReader(port(), nullptr, 4096);
  ASSERT_TRUE(slowReader.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  // Makes sure the answer has started, so that what is cut off is the sending and not the wait for
  // a request.
  ASSERT_FALSE(slowReader.readSome().empty());

  {
    Client fresh(port());
    EXPECT_EQ(fresh.request("GET", "/").body, "hello") << "a new client is answered meanwhile";
  }
  EXPECT_TRUE(silent.hungUpWithin(30s, false)) << "a body that never comes";
  // Without trickle this only polls the socket, so it can run while the other thread is still
  // sending on it.
  EXPECT_TRUE(dripping.hungUpWithin(30s, false)) << "a body sent a byte at a time";
  // Set before the join, so the thread also ends if the server never closed the connection.
  stopDripping = true;
  dripper.join();
  // At one byte a second the answer makes steady but tiny progress; this checks that such progress
  // does not keep the connection alive.
  EXPECT_TRUE(slowReader.hungUpWithin(30s, true)) << "an answer read a byte at a time";
  Client fresh(port());
  EXPECT_EQ(fresh.request("GET", "/").body, "hello");
}

TEST_F(HttpServerTest, AddressesAreJoinedAsGiven) {
  // In order: IPv6 without brackets, where the port cannot be told from the address; a port above
  // 65535; a negative port; no port; an unclosed bracket; five parts in an IPv4 address.
  const std::string refused[] = {"::1:1999", "127.0.0.1:70000", "127.0.0.1:-1", "127.0.0.1", "[::1:80", "1.2.3.4.5:80"};
  for (const auto& address : refused) {
    auto options = defaultOptions();
    options.address = address;
    Server server(options, app_);
    EXPECT_FALSE(server.listen()) << address;
  }
  auto options = defaultOptions();
  // A host name instead of a number must be resolved, and port 0 must still come back as a real
  // port.
  options.address = "localhost:0";
  Server byName(options, app_);
  ASSERT_TRUE(byName.listen());
  EXPECT_NE(byName.boundPort(), 0);
}

TEST_F(HttpServerTest, BindingAPortInUseFails) {
  start();
  auto options = defaultOptions();
  options.address = fmt::format("127.0.0.1:{}", port());
  Server second(options, app_);
  auto result = second.listen();
  ASSERT_FALSE(result);
  // The message has to name the step that failed, so that a user can tell a busy port from a bad
  // address.
  EXPECT_NE(result.error().message().find("bind"), std::string::npos) << result.error().message();
}

// ---- TLS ----

struct TestCertificate {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  TestCertificate() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    // The field counts from zero, so 2 means an X.509 version 3 certificate.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Both times are offsets in seconds from now: valid at once and for one hour.
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    // Issuer and subject are the same name, which together with signing by its own key makes the
    // certificate self-signed.
    X509_set_issuer_name(cert, name);
    // Signing comes last because the signature covers the fields above; changing one afterwards
    // would invalidate it.
    X509_sign(cert, key, EVP_sha256());
  }
  ~TestCertificate() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;
};

struct ClientContext {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // Limits the protocol versions a client offers. A maximum of 0 means the highest the library
  // supports. Each SSL made from the context holds its own reference to it.
  ClientContext(int minVersion, int maxVersion) {
    // The test certificate is self-signed, so verification would fail every handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_security_level(ctx, 0);  // let the client offer old versions at all
    SSL_CTX_set_min_proto_version(ctx, minVersion);
    SSL_CTX_set_max_proto_version(ctx, maxVersion);
  }
  ~ClientContext() { SSL_CTX_free(ctx); }
  ClientContext(const ClientContext&) = delete;
  ClientContext& operator=(const ClientContext&) = delete;
};

TEST_F(HttpServerTest, TlsUsesTheCertificateCallbackForEveryHandshake) {
  TestCertificate certificate;
  std::atomic<int> callbacks{0};
  auto options = defaultOptions();
  options.tls = [&](SSL* ssl) {
    ++callbacks;
    // OpenSSL takes its own references to both objects here, so `certificate` still frees its own.
    // The boolean result decides whether the handshake goes on.
    return SSL_use_certificate(ssl, certificate.cert) == 1 && SSL_use_PrivateKey(ssl, certificate.key) == 1;
  };
  app_.handler = [](Request& request, Response& response) {
    response.setText(200, request.tls ? "secure" : "plain", "text/plain");
  };
  start(std::move(options));

  ClientContext modern(TLS1_2_VERSION, 0);
  for (int i = 0; i < 2; ++i) {
    Client client(port(), modern.ctx);
    ASSERT_TRUE(client.handshakeOk());
    EXPECT_EQ(client.request("GET", "/").body, "secure");
    EXPECT_EQ(client.request("GET", "/").body, "secure");
  }
  // Two connections with two requests each made two calls: the callback runs once per handshake
  // and not per request. Checked before the handshakes below can add to the count.
  EXPECT_EQ(callbacks.load(), 2);

  ClientContext old(TLS1_VERSION, TLS1_1_VERSION);
  // Offers only TLS 1.0 and 1.1, which the server must refuse although the client is willing.
  Client refused(port(), old.ctx);
  EXPECT_FALSE(refused.handshakeOk());

  // Pinned to TLS 1.2, because the `modern` context may settle on a newer version and leave 1.2
  // untried.
  ClientContext tls12(TLS1_2_VERSION, TLS1_2_VERSION);
  Client client12(port(), tls12.ctx);
  ASSERT_TRUE(client12.handshakeOk());
  EXPECT_EQ(client12.request("GET", "/").body, "secure");
}

TEST_F(HttpServerTest, TlsHandshakeFailsWhenTheCallbackRefuses) {
  auto options = defaultOptions();
  // Refuses without setting a certificate, so the server has nothing to present and the client
  // must see the handshake fail.
  options.tls = [](SSL*) { return false; };
  start(std::move(options));
  ClientContext modern(TLS1_2_VERSION, 0);
  Client client(port(), modern.ctx);
  EXPECT_FALSE(client.handshakeOk());
}

}  // namespace
}  // namespace korvel::http
