/*
 * Speaks HTTP/1.1 by hand over blocking IPv4 loopback sockets. httpRequest opens a RawConnection,
 * sends the request text and parses one reply; a test can also hold the connection itself and
 * exchange several. readReply takes lines and counted bytes out of pending_, which fill tops up
 * from the socket, and bytes beyond a length-delimited reply stay there for the next one. A lost
 * connection shows as status 0.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace korvel::testing {

namespace {

// The casts matter because tolower is undefined for negative char values other than EOF.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

int connectLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// The port stays 0 from the zeroed address, which makes the kernel choose one; getsockname then
// reads back its choice.
std::uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> HttpReply::headersNamed(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) values.push_back(value);
  }
  return values;
}

HttpReply httpRequest(std::uint16_t port, std::string_view method, std::string_view path, const HeaderList& headers,
                      std::string_view body) {
  RawConnection connection(port);
  if (!connection.connected()) return {};
  std::string text;
  text.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  text.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\nConnection: close\r\n");
  for (const auto& [name, value] : headers) text.append(name).append(": ").append(value).append("\r\n");
  // A POST, PUT or PATCH without a body still says "Content-Length: 0", so the server knows that
  // nothing follows; a plain GET sends no length.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  text.append("\r\n").append(body);
  if (!connection.send(text)) return {};
  return connection.readReply(method == "HEAD");
}

RawConnection::RawConnection(std::uint16_t port, std::chrono::seconds readTimeout) : fd_(connectLoopback(port)) {
  if (fd_ < 0) return;
  // Once this time passes without data, recv fails and fill returns false, so a silent server
  // cannot block a test for good.
  timeval timeout{static_cast<time_t>(readTimeout.count()), 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// One send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL turns
// a write to a closed connection into an error instead of a SIGPIPE that would end the test
// process.
bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Ends only the sending side: the server sees end of stream, while its answer can still be read.
void RawConnection::halfClose() { ::shutdown(fd_, SHUT_WR); }

// False stands for end of stream, time-out and error alike; callers cannot tell them apart.
bool RawConnection::fill() {
  char chunk[16384];
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<std::string> RawConnection::readLine() {
  for (;;) {
    // The whole buffer is searched after each read, so a CRLF split over two reads is still found.
    std::size_t end = pending_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 2);
      return line;
    }
    if (!fill()) return std::nullopt;
  }
}

// Appends to out, which lets chunks gather in one body. When the stream ends early, out is
// untouched and the partial bytes stay in pending_.
bool RawConnection::readExact(std::size_t count, std::string& out) {
  while (pending_.size() < count) {
    if (!fill()) return false;
  }
  out.append(pending_, 0, count);
  pending_.erase(0, count);
  return true;
}

HttpReply RawConnection::readReply(bool headRequest) {
  HttpReply reply;
  auto statusLine = readLine();
  // "HTTP/1.1 200" is the shortest accepted line: nine characters up to the space, then the three
  // digits read from offset 9.
  if (!statusLine || statusLine->size() < 12 || !statusLine->starts_with("HTTP/1.")) return reply;
  int status = std::atoi(statusLine->substr(9, 3).c_str());
  std::vector<std::pair<std::string, std::string>> headers;
  for (;;) {
    auto line = readLine();
    if (!line) return reply;
    if (line->empty()) break;
    std::size_t colon = line->find(':');
    if (colon == std::string::npos) return reply;
    std::string value = line->substr(colon + 1);
    std::size_t first = value.find_first_not_of(" \t");
    value = first == std::string::npos ? std::string() : value.substr(first);
    headers.emplace_back(line->substr(0, colon), value);
  }
  reply.headers = std::move(headers);
  // These replies carry no body even if they name a Content-Length, as a HEAD answer may; waiting
  // for one would block until the time-out.
  if (!(headRequest || status < 200 || status == 204 || status == 304)) {
    if (auto length = reply.header("Content-Length")) {
      if (!readExact(std::stoull(*length), reply.body)) return HttpReply{};
    } else if (auto encoding = reply.header("Transfer-Encoding"); encoding && equalsIgnoreCase(*encoding, "chunked")) {
      for (;;) {
        auto sizeLine = readLine();
        if (!sizeLine) return HttpReply{};
        // The size is hexadecimal, so "1a" means 26 bytes. Parsing stops at the first other
        // character, which passes over a chunk extension such as ";x=y".
        std::size_t size = std::stoull(*sizeLine, nullptr, 16);
        if (size == 0) {
          while (auto trailer = readLine()) {
            if (trailer->empty()) break;
          }
          break;
        }
        std::string crlf;
        // The CRLF behind each chunk is read into a string of its own to keep it out of the body.
        if (!readExact(size, reply.body) || !readExact(2, crlf)) return HttpReply{};
      }
    } else {
      while (fill()) {
      }
      reply.body = std::move(pending_);
      pending_.clear();
    }
  }
  // Set last, so every early return above leaves status 0.
  reply.status = status;
  return reply;
}

// Discards whatever still arrives. A reset counts as closed too, but a time-out or other error
// gives false.
bool RawConnection::closedByServer() {
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

}  // namespace korvel::testing
