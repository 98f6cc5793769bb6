// The listening socket: the address as given, binding, and the accept loop that hands each
// connection to one of the I/O lanes.
// GCC's flow analysis reports Asio's executor and shared-state pointers as possibly null once
// they are inlined; they are not, and the warning would otherwise be an error. Before any
// include: the warning is placed in the library headers.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "common/log.h"
#include "http/server_core.h"

namespace korvel::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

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

void tuneSocket(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  int idle = 15;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

}  // namespace

Result<void> Server::listen() {
  Impl& impl = *impl_;
  raiseOpenFileLimit();
  TRY_VOID(setUpTls(impl));
  auto& context = impl.lanes->context(0);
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

asio::awaitable<void> ServerCore::acceptLoop() {
  auto pause = std::chrono::milliseconds(5);
  auto lastWarning = std::chrono::steady_clock::time_point();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Each lane is run by one thread at a time, so its executor already serialises a
    // connection's work: the implicit strand, without the locking and dispatch of an explicit one.
    const std::size_t lane = lanes->pick();
    auto [ec, socket] =
        co_await acceptor->async_accept(asio::any_io_executor(lanes->context(lane).get_executor()), kTuple);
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
    // Refused too when the lane has no thread and none can be made.
    if (connections.fetch_add(1, std::memory_order_relaxed) >= options.maxConnections || !lanes->admit(lane)) {
      connections.fetch_sub(1, std::memory_order_relaxed);
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    tuneSocket(socket);
    if (tlsContext) {
      startTlsConnection(*this, std::move(socket), lane);
    } else {
      startPlainConnection(*this, std::move(socket), lane);
    }
    lanes->started(lane);
  }
}

}  // namespace korvel::http
