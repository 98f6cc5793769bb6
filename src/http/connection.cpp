// The plain (HTTP) form of the connection session.
// GCC's flow analysis reports Asio's executor and shared-state pointers as possibly null once
// they are inlined; they are not, and the warning would otherwise be an error. Before any
// include: the warning is placed in the library headers.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "http/connection.h"

namespace korvel::http {

void startPlainConnection(ServerCore& server, boost::asio::ip::tcp::socket socket, std::size_t lane) {
  auto executor = socket.get_executor();
  auto stream = std::make_unique<session::beast::tcp_stream>(std::move(socket));
  session::asio::co_spawn(executor, session::serveConnection(server, std::move(stream), false, lane),
                          session::logDetached);
}

}  // namespace korvel::http
