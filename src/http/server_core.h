// What the parts of the server share: options, the I/O contexts, the worker pool, the listening
// socket and the bookkeeping of open connections and streams. Internal to src/http.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "http/io_lanes.h"
#include "http/server.h"
#include "http/stream_channel.h"
#include "http/worker_pool.h"

namespace korvel::http {

struct ServerCore {
  ServerCore(ServerOptions opts, Application& application);

  ServerOptions options;
  Application& app;
  std::unique_ptr<IoLanes> lanes;
  std::unique_ptr<WorkerPool> workers;
  std::unique_ptr<boost::asio::ssl::context> tlsContext;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  std::atomic<std::size_t> connections{0};

  std::mutex stateMutex;
  std::condition_variable stateChanged;
  std::optional<Error> failure;
  bool started = false;
  bool stopped = false;
  bool servingInRun = false;  // run() runs the first I/O lane on its caller's thread

  std::mutex streamsMutex;
  std::set<std::shared_ptr<StreamChannel>> streams;

  void fail(Error error);
  // Called by the last worker or extra I/O thread as it ends: once the server has none left, the
  // memory the burst freed is handed back to the system.
  void threadsEnded();
  // The last worker, as it ends: options.whenQuiet, then threadsEnded().
  void workersEnded();
  void releaseIdleMemory();
  // Starts accepting; false when serving had already begun (or cannot: no listener). inRun:
  // run() serves the first lane on its caller's thread.
  bool begin(bool inRun);
  // Runs the application for one request and opens the file of a FileBody answer into `fileFd`.
  // Never throws: a failing handler is a 500.
  void serve(Request& request, Response& response, int& fileFd);
  // Whether the application answers this head on the I/O thread; false when in doubt.
  bool answersInline(const Request& head) const;
  // The application's check before the body, never throwing: a failure answers 500.
  bool checksBeforeBody(const Request& head) const;
  bool answerBeforeBody(Request& head, Response& response);
  bool handsOverOversizedBody(const Request& head) const;
  std::shared_ptr<StreamChannel> openStream();
  void closeStream(const std::shared_ptr<StreamChannel>& channel);

  boost::asio::awaitable<void> acceptLoop();
};

struct Server::Impl : ServerCore {
  using ServerCore::ServerCore;
};

// Each sets up one accepted connection on the I/O context of its socket, which is that of `lane`
// (connection.cpp, tls.cpp).
void startPlainConnection(ServerCore& server, boost::asio::ip::tcp::socket socket, std::size_t lane);
void startTlsConnection(ServerCore& server, boost::asio::ip::tcp::socket socket, std::size_t lane);
// Builds the TLS context when the options ask for TLS.
Result<void> setUpTls(ServerCore& server);

}  // namespace korvel::http
