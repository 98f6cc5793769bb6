// The panel's HTTP/1.1 listener: plain or TLS, asynchronous I/O on a few threads, handlers on a
// worker pool. Everything Boost-specific stays in the server's own files (server.cpp,
// listener.cpp, connection.h/.cpp, tls.cpp); this header has none of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "http/message.h"

typedef struct ssl_st SSL;

namespace korvel::http {

// What the server hands complete requests to.
class Application {
 public:
  virtual ~Application() = default;
  // Runs on a worker thread, or on the I/O thread when answersInline() said so. May throw: the
  // server answers 500 with an empty body and logs the exception, but the router's own recovery
  // normally comes first.
  virtual void serve(Request& request, Response& response) = 0;
  // Most bytes of body this request may carry (nullopt: no limit). Called on the I/O thread
  // once the header is read (body empty, peer and path set); keep it cheap.
  virtual std::optional<std::uint64_t> bodyLimit(const Request& head) const = 0;
  // True when serving this request cannot block (it only reads memory): it is then served on the
  // I/O thread, which saves the hand-off to a worker. Called on the I/O thread once the head is
  // read; keep it cheap.
  virtual bool answersInline(const Request& /*head*/) const { return false; }
  // True when this request is to be checked on its head alone before its body is read
  // (answerBeforeBody). Called on the I/O thread once the head is read; keep it cheap.
  virtual bool checksBeforeBody(const Request& /*head*/) const { return false; }
  // That check, run on a worker with the body still unread. True: `response` holds the answer
  // (a refusal), the body is never read and the connection closes after the answer when a
  // body was coming. False: the body is read and serve() runs as usual.
  virtual bool answerBeforeBody(Request& /*head*/, Response& /*response*/) { return false; }
  // True when a body over bodyLimit() is not answered 413 by the server but handed to serve()
  // as RequestBody::overLimit(), whose reading fails; the connection closes after the answer.
  virtual bool handsOverOversizedBody(const Request& /*head*/) const { return false; }
};

// Called during every TLS handshake to install the certificate and key on the connection
// (SSL_use_certificate / SSL_use_PrivateKey / chain). Returns false to abort the handshake.
using CertificateCallback = std::function<bool(SSL* connection)>;

struct ServerOptions {
  // "host:port", host an IP address or a name; joined as given. An IPv6 literal needs brackets
  // ("[::1]:1999"); without them the address is refused, never guessed.
  std::string address;
  std::chrono::seconds headerTimeout{15};  // from accept (or the first byte) to the end of the header
  std::chrono::seconds idleTimeout{120};   // between requests on a kept-alive connection
  // After the header, a request body and every answer must move at least this many bytes per
  // second, beyond a first headerTimeout of grace: a body may take headerTimeout + size / rate,
  // and so may each slice of an answer the client is slow to read. Slower clients are cut off.
  std::uint64_t minTransferRate = 4096;
  std::size_t ioThreads = 0;       // the most I/O threads; 0: one per processor, 1 to 16
  std::size_t workerThreads = 64;  // the most handlers at once
  // I/O threads beyond the first and worker threads are made as needed, and end once they have
  // had nothing to do for this long.
  std::chrono::milliseconds idleThreadExit = std::chrono::seconds(10);
  std::size_t maxConnections = 10000;
  std::size_t maxHeaderBytes = std::size_t{64} * 1024;
  std::uint64_t memoryBodyLimit = 1 << 20;  // bodies above this are spooled to spoolDir
  std::filesystem::path spoolDir;           // empty: the system's temporary folder
  std::optional<CertificateCallback> tls;   // set: serve HTTPS (TLS 1.2 or newer)
  // Run on a worker once the server has been idle for a second after serving requests, before
  // the memory freed is handed back to the system: drops what only the load needed.
  std::function<void()> whenIdle;
  // Run on the last worker thread as it ends (no handler ran for idleThreadExit): drops what is
  // kept for the next requests. The memory is handed back once the I/O threads beyond the first
  // have ended too.
  std::function<void()> whenQuiet;
};

class Server {
 public:
  Server(ServerOptions options, Application& app);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Resolves and binds the address and starts accepting. Fails when the address cannot be
  // bound. Afterwards boundPort() tells the port (useful with port 0). Also raises the soft
  // limit of open files to the hard limit: every connection costs a descriptor.
  Result<void> listen();
  std::uint16_t boundPort() const;
  // Serves on background threads and returns at once (tests); run() starts too if needed.
  void start();
  // Serves until the listener fails or stop() is called, the calling thread being the first
  // I/O thread (unless start() came first); only returns with the error.
  Error run();
  // Stops accepting, ends every connection and waits for the threads; run() then returns.
  // The destructor calls it.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::http
