/*
 * Checks the head of a request and writes the head of an answer. checkHead() runs on a parsed
 * request and returns the first refusal it meets, filling in the path and query through
 * parseTarget() on the way. writeHead() puts the status line and headers into a buffer, and there
 * the server's framing and connection headers replace those of the handler. The remaining
 * functions supply pieces of an answer: chunk sizes, error bodies and whether a status has a body
 * at all.
 */
#include "http/wire.h"
#include "common/escape.h"

#include <charconv>
#include <ctime>

namespace korvel::http::wire {

namespace {

// The token characters of HTTP; space, colon and control characters are not among them. The
// explicit ranges keep the test independent of the locale.
bool isTokenChar(char c) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         kSpecials.find(c) != std::string_view::npos;
}

// writeHead() drops a header whose name fails this, whereas bad characters in a value are only
// replaced by spaces.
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

void appendNumber(std::string& out, std::uint64_t value, int base = 10) {
  // A 64-bit value needs at most 20 digits in base 10 and 16 in base 16, so the conversion cannot
  // fail for the bases used here. Base 2 would need 64.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value, base);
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

// Clients go by the number, so a status not listed here still works and merely reads "Unknown".
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    default:
      return "Unknown";
  }
}

// RFC 9112 section 6.3: a body is framed by exactly one of a single "chunked" coding or a
// Content-Length. Anything else could be read differently by a proxy in front of us, and what
// one side takes for body the other would run as a request, so it is refused outright.
std::optional<Refusal> checkFraming(const Request& request, const HeadCounts& counts) {
  if (counts.transferEncoding == 0) return std::nullopt;
  static constexpr Refusal kRefused{400, "Bad Request: ambiguous message framing"};
  // Transfer-Encoding does not exist in HTTP/1.0, hence the version test.
  if (request.version != 11 || counts.contentLength > 0 || counts.transferEncoding > 1) return kRefused;
  auto coding = request.headers.get("Transfer-Encoding");
  // "Chunked" passes in any letter case, but a list such as "gzip, chunked" is refused.
  if (!coding || !equalsIgnoreCase(text::trimBlanks(*coding), "chunked")) return kRefused;
  return std::nullopt;
}

}  // namespace

// Informational answers, 204 and 304 end with their head. HEAD requests are not considered here;
// that is up to the caller.
bool statusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

std::string errorJson(std::string_view message) {
  Response scratch;
  // Goes through setError() so that the text has the same form as other error answers. The status
  // is thrown away with the scratch response, and std::get relies on the body being held as a
  // string.
  scratch.setError(500, message);
  return std::get<std::string>(std::move(scratch.body));
}

// The size is in hexadecimal: 4096 becomes "1000". A size of 0 marks the end of a chunked body, so
// it must not be written for an empty piece of data.
void appendChunkSize(std::string& out, std::size_t size) {
  appendNumber(out, size, 16);
  out.append("\r\n");
}

// "/a%20b?x=1" gives rawPath "/a%20b", path "/a b" and rawQuery "x=1". On false some of these
// fields may already be filled.
bool parseTarget(Request& request) {
  std::string_view target = request.target;
  if (target == "*") {
    request.rawPath = request.path = "*";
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
  // The query is split off before decoding, so an encoded "%3F" stays part of the path.
  std::size_t question = target.find('?');
  request.rawPath.assign(target.substr(0, question));
  if (question != std::string_view::npos) request.rawQuery.assign(target.substr(question + 1));
  auto decoded = percentDecode(request.rawPath);
  if (!decoded) return false;
  request.path = std::move(*decoded);
  return true;
}

std::optional<Refusal> checkHead(Request& request, const HeadCounts& counts, bool& expectContinue) {
  expectContinue = false;
  // Versions are written as two digits: 10 is HTTP/1.0 and 11 is HTTP/1.1.
  if (request.version != 10 && request.version != 11) return Refusal{505, "HTTP Version Not Supported"};
  if (!parseTarget(request)) return Refusal{400, "Bad Request: malformed request target"};
  // HTTP/1.0 requests may leave Host out, but no version may repeat it.
  if (counts.host > 1 || (request.version == 11 && counts.host == 0)) {
    return Refusal{400, "Bad Request: missing or repeated Host header"};
  }
  if (auto refused = checkFraming(request, counts)) return refused;
  if (auto expect = request.headers.get("Expect")) {
    if (!equalsIgnoreCase(*expect, "100-continue")) return Refusal{417, "Expectation Failed"};
    // An HTTP/1.0 client does not know the interim 100 answer, so its expectation is ignored.
    expectContinue = request.version == 11;
  }
  return std::nullopt;
}

void writeHead(std::string& out, const Response& response, unsigned requestVersion,
               std::optional<std::uint64_t> contentLength, bool chunked, bool close) {
  // Whatever the buffer held is discarded, so the head must be written before any body bytes are
  // appended.
  out.clear();
  out.append("HTTP/1.1 ");
  appendNumber(out, static_cast<std::uint64_t>(response.status));
  out.push_back(' ');
  out.append(reasonPhrase(response.status));
  out.append("\r\n");
  bool hasDate = false;
  for (const auto& [name, value] : response.headers) {
    // The handler's Transfer-Encoding and Connection are dropped because the arguments decide
    // both; a second copy could contradict the real framing.
    if (!isValidFieldName(name) || equalsIgnoreCase(name, "Transfer-Encoding") || equalsIgnoreCase(name, "Connection"))
      continue;
    // Our own framing wins, except a HEAD answer may state the length of what GET would send.
    if (equalsIgnoreCase(name, "Content-Length") && (contentLength || chunked)) continue;
    // A Date from the handler takes the place of the server's own.
    if (!hasDate && equalsIgnoreCase(name, "Date")) hasDate = true;
    out.append(name);
    out.append(": ");
    appendFieldValue(out, value);
    out.append("\r\n");
  }
  if (!hasDate) {
    out.append("Date: ");
    out.append(httpDate());
    out.append("\r\n");
  }
  // For a HEAD answer to keep the length its handler set, the caller passes no contentLength and
  // leaves chunked false.
  if (contentLength) {
    out.append("Content-Length: ");
    appendNumber(out, *contentLength);
    out.append("\r\n");
  }
  if (chunked) out.append("Transfer-Encoding: chunked\r\n");
  // HTTP/1.1 keeps connections open unless told otherwise, while HTTP/1.0 closes them, so
  // keep-alive has to be spelled out only for the older version.
  if (close) {
    out.append("Connection: close\r\n");
  } else if (requestVersion == 10) {
    out.append("Connection: keep-alive\r\n");
  }
  // The empty line ends the head; body bytes follow directly.
  out.append("\r\n");
}

}  // namespace korvel::http::wire
