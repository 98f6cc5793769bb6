// The server's life: the I/O lanes, the worker pool, starting and stopping, and the one place the
// application is called. The listener is in listener.cpp, a connection's session in
// connection.h, TLS in tls.cpp.
// GCC's flow analysis reports Asio's executor and shared-state pointers as possibly null once
// they are inlined; they are not, and the warning would otherwise be an error. Before any
// include: the warning is placed in the library headers.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "http/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <exception>

#include "common/log.h"
#include "common/memory.h"
#include "http/server_core.h"

namespace korvel::http {

namespace asio = boost::asio;

ServerCore::ServerCore(ServerOptions opts, Application& application) : options(std::move(opts)), app(application) {
  std::size_t count = options.ioThreads;
  // Up to one per processor under load, as nginx has workers: the interface files and the health
  // check are answered on these threads, and a machine busy with other work shares its
  // processors out by thread.
  if (count == 0) count = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 16);
  lanes = std::make_unique<IoLanes>(count, options.idleThreadExit, [this] { threadsEnded(); });
  // Workers are made as requests arrive and end when idle; the cap is what lets a few slow
  // handlers (a backup listing on a remote store, a long file search) never hold up the others.
  WorkerPool::Limits limits;
  limits.maxThreads = options.workerThreads;
  limits.idleExit = options.idleThreadExit;
  limits.whenIdle = options.whenIdle;
  limits.whenEmpty = [this] { workersEnded(); };
  workers = std::make_unique<WorkerPool>(std::move(limits));
}

void ServerCore::workersEnded() {
  if (options.whenQuiet) {
    try {
      options.whenQuiet();
    } catch (const std::exception& e) {
      log::printf("Warning: http: clean-up after the last worker failed: {}", e.what());
    }
  }
  threadsEnded();
}

void ServerCore::threadsEnded() {
  asio::post(lanes->context(0), [this] { releaseIdleMemory(); });
}

// On the first lane, whose thread stays. The threads that ended are waited for first, since a
// thread's cache of freed blocks goes back to its arena only as it exits (the last worker may
// still be running whenQuiet: the lane waits that long, once, on a server with nothing to do).
// What the burst freed then leaves the arenas in one trim.
void ServerCore::releaseIdleMemory() {
  workers->reapEnded();
  lanes->reapEnded();
  if (workers->threads() == 0 && lanes->threads() <= 1) memory::releaseFree();
}

void ServerCore::fail(Error error) {
  bool leaveRun = false;
  {
    std::lock_guard lock(stateMutex);
    if (!failure) failure = std::move(error);
    leaveRun = servingInRun;
  }
  stateChanged.notify_all();
  // run() serves the first lane itself: it has to leave it to report the failure.
  if (leaveRun) lanes->stopFirst();
}

bool ServerCore::answersInline(const Request& head) const {
  try {
    return app.answersInline(head);
  } catch (const std::exception& e) {
    log::printf("http: inline check for {} {} failed: {}", head.method, head.path, e.what());
    return false;
  }
}

bool ServerCore::checksBeforeBody(const Request& head) const {
  try {
    return app.checksBeforeBody(head);
  } catch (const std::exception& e) {
    log::printf("http: head check lookup for {} {} failed: {}", head.method, head.path, e.what());
    return true;  // answerBeforeBody then fails the same way and answers 500
  }
}

bool ServerCore::answerBeforeBody(Request& head, Response& response) {
  try {
    return app.answerBeforeBody(head, response);
  } catch (const std::exception& e) {
    log::printf("http: head check for {} {} threw: {}", head.method, head.path, e.what());
  } catch (...) {
    log::printf("http: head check for {} {} threw an unknown exception", head.method, head.path);
  }
  response = Response();
  response.status = 500;
  return true;
}

bool ServerCore::handsOverOversizedBody(const Request& head) const {
  try {
    return app.handsOverOversizedBody(head);
  } catch (const std::exception& e) {
    log::printf("http: body cap lookup for {} {} failed: {}", head.method, head.path, e.what());
    return false;
  }
}

void ServerCore::serve(Request& request, Response& response, int& fileFd) {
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
  // Opening the file is disk work too, so it happens with the handler rather than on the
  // write path.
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

std::shared_ptr<StreamChannel> ServerCore::openStream() {
  auto channel = std::make_shared<StreamChannel>();
  std::lock_guard lock(streamsMutex);
  streams.insert(channel);
  return channel;
}

void ServerCore::closeStream(const std::shared_ptr<StreamChannel>& channel) {
  std::lock_guard lock(streamsMutex);
  streams.erase(channel);
}

Server::Server(ServerOptions options, Application& app) : impl_(std::make_unique<Impl>(std::move(options), app)) {}

Server::~Server() { stop(); }

bool ServerCore::begin(bool inRun) {
  {
    std::lock_guard lock(stateMutex);
    if (started) return false;
    started = true;
    servingInRun = inRun;
  }
  if (!acceptor) {
    fail(Error(ErrorKind::Internal, "server started before listen"));
    return false;
  }
  asio::co_spawn(acceptor->get_executor(), acceptLoop(), [this](const std::exception_ptr& error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      fail(Error(ErrorKind::Internal, fmt::format("accept on {}: {}", options.address, e.what())));
    }
  });
  return true;
}

void Server::start() {
  if (impl_->begin(false)) impl_->lanes->startFirst();
}

Error Server::run() {
  Impl& impl = *impl_;
  if (impl.begin(true)) impl.lanes->runFirst();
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
  impl.lanes->stop();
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
  impl.lanes->destroyContexts();
}

}  // namespace korvel::http
