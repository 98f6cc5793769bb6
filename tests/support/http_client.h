// A tiny blocking HTTP/1.1 client for loopback servers: the panel under test, nginx, anything
// that listens on 127.0.0.1.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::testing {

// A free TCP port on 127.0.0.1 (bound once and released; good enough for tests).
std::uint16_t freePort();

struct HttpReply {
  int status = 0;  // 0: no answer (connection failed or closed early)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> headersNamed(std::string_view name) const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request on a fresh connection ("Connection: close"); Host and Content-Length are added.
HttpReply httpRequest(std::uint16_t port, std::string_view method, std::string_view path,
                      const HeaderList& headers = {}, std::string_view body = {});
inline HttpReply httpGet(std::uint16_t port, std::string_view path, const HeaderList& headers = {}) {
  return httpRequest(port, "GET", path, headers);
}

// A blocking loopback connection for raw bytes: malformed requests, slow clients, keep-alive.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port, std::chrono::seconds readTimeout = std::chrono::seconds(30));
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send(std::string_view bytes);
  void halfClose();
  // Reads one whole answer (Content-Length, chunked or until close); status 0 if none came.
  HttpReply readReply(bool headRequest = false);
  // True once the server closed the connection (reads until end of stream or the read time-out).
  bool closedByServer();

 private:
  bool fill();
  std::optional<std::string> readLine();
  bool readExact(std::size_t count, std::string& out);

  int fd_ = -1;
  std::string pending_;
};

}  // namespace korvel::testing
