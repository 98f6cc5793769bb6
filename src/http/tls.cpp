// HTTPS: the TLS context (1.2 or newer, the certificate chosen per handshake by a callback) and
// the TLS form of the connection session.
// GCC's flow analysis reports Asio's executor and shared-state pointers as possibly null once
// they are inlined; they are not, and the warning would otherwise be an error. Before any
// include: the warning is placed in the library headers.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <openssl/ssl.h>

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "http/connection.h"

namespace korvel::http {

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

Result<void> setUpTls(ServerCore& server) {
  if (!server.options.tls) return {};
  server.tlsContext = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* ctx = server.tlsContext->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return internal("TLS: cannot set the minimum version");
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  // Idle kept-alive TLS connections then hold no read and write buffers.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_cert_cb(ctx, certificateCallback, &*server.options.tls);
  return {};
}

void startTlsConnection(ServerCore& server, boost::asio::ip::tcp::socket socket, std::size_t lane) {
  using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
  auto executor = socket.get_executor();
  auto stream = std::make_unique<TlsStream>(boost::beast::tcp_stream(std::move(socket)), *server.tlsContext);
  session::asio::co_spawn(executor, session::serveConnection(server, std::move(stream), true, lane),
                          session::logDetached);
}

}  // namespace korvel::http
