/*
 * Holds the parts of an HTTP message: header fields, the request body, query and cookie lookup,
 * and the filling of a response. A body is either a string in memory or a range of a spool file
 * that its slices share; the file is deleted with its last owner. A Reader keeps its own position
 * and, for a file, its own descriptor, but points at the body, which must stay in place while it
 * reads. A body marked over the limit is built without an error and fails when it is read.
 */
#include "http/message.h"

#include "common/escape.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

namespace korvel::http {

namespace {

// Lenient decoding for query parameters: a '%' that starts no valid escape stays as it is, the
// way browsers and most servers treat stray percent signs in form data.
std::string decodeQueryComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      // Both digits must lie inside the text: "%41" becomes "A", while "100%" and "%4" keep their
      // percent sign.
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && text::hexDigitValue(text[i + 1]) >= 0 &&
               text::hexDigitValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(text::hexDigitValue(text[i + 1]) * 16 + text::hexDigitValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (text::asciiLower(a[i]) != text::asciiLower(b[i])) return false;
  }
  return true;
}

// The strict counterpart of decodeQueryComponent(): a cut-off or non-hex escape fails the whole
// text, and '+' stays a plus. "a%2Fb" gives "a/b"; "a%2" gives nullopt.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = text::hexDigitValue(text[i + 1]);
    int low = text::hexDigitValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// ---- Headers ----

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

// Overwrites the first field of that name where it stands, erases later duplicates, and appends
// when there is none.
void Headers::set(std::string name, std::string value) {
  auto first = fields_.end();
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (!equalsIgnoreCase(it->first, name)) {
      ++it;
    } else if (first == fields_.end()) {
      first = it;
      ++it;
    } else {
      it = fields_.erase(it);
    }
  }
  // Nothing is erased until a first match is found, so without a match the saved end() is still
  // the current one.
  if (first == fields_.end()) {
    fields_.emplace_back(std::move(name), std::move(value));
  } else {
    first->first = std::move(name);
    first->second = std::move(value);
  }
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [name](const Field& field) { return equalsIgnoreCase(field.first, name); });
}

// The first match wins. The view points into the stored field, so do not keep it across a change
// to the headers.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& field : fields_) {
    if (equalsIgnoreCase(field.first, name)) return std::string_view(field.second);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::getAll(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& field : fields_) {
    if (equalsIgnoreCase(field.first, name)) values.emplace_back(field.second);
  }
  return values;
}

// ---- RequestBody ----

RequestBody RequestBody::fromMemory(std::string data) {
  RequestBody body;
  // The size is taken before the move empties the string.
  body.size_ = data.size();
  body.memory_ = std::move(data);
  return body;
}

// Takes the file over: it is unlinked once the last body or slice sharing it is gone.
RequestBody RequestBody::fromFile(std::filesystem::path path, std::uint64_t size) {
  RequestBody body;
  body.file_ = std::make_shared<SpoolFile>();
  body.file_->path = std::move(path);
  body.size_ = size;
  return body;
}

// A range beyond the end is clamped, not refused: of 10 bytes, slice(8, 5) holds the last 2 and
// slice(20, 5) none. A slice in memory is a copy; a slice of a file shares the file.
RequestBody RequestBody::slice(std::uint64_t offset, std::uint64_t length) const {
  offset = std::min(offset, size_);
  // Needs the clamped offset: with the raw one the unsigned subtraction could wrap around.
  length = std::min(length, size_ - offset);
  if (!file_) return fromMemory(memory_.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
  RequestBody body;
  body.file_ = file_;
  // Offsets add up, so a slice of a slice still counts from the start of the file.
  body.fileOffset_ = fileOffset_ + offset;
  body.size_ = length;
  return body;
}

RequestBody RequestBody::overLimit() {
  RequestBody body;
  body.overLimit_ = true;
  return body;
}

RequestBody::SpoolFile::~SpoolFile() {
  if (!path.empty()) ::unlink(path.c_str());
}

Result<std::string> RequestBody::readAll(std::uint64_t limit) const {
  if (overLimit_) return badInput(std::string(kBodyTooLarge));
  // Tested before the buffer is allocated; a body of exactly the limit passes.
  if (size_ > limit) return badInput("request body too large");
  if (!file_) return memory_;
  auto bodyReader = TRY(reader());
  std::string out;
  out.resize(size_);
  const std::size_t filled = TRY(readFull(bodyReader, out));
  // The file lost bytes after its size was recorded, which is not the client's error, hence
  // internal.
  if (filled != out.size()) return internal("request body file is shorter than expected");
  return out;
}

Result<RequestBody::Reader> RequestBody::reader() const {
  if (overLimit_) return badInput(std::string(kBodyTooLarge));
  Reader result(*this);
  // A body in memory opens nothing; read() takes the negative descriptor as the sign to copy from
  // the string.
  if (file_) {
    result.fd_ = ::open(file_->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (result.fd_ < 0) return failErrno("open request body");
  }
  return result;
}

RequestBody::Reader::Reader(const RequestBody& body) : body_(&body) {}

// The source gives up its descriptor, otherwise both destructors would close it.
RequestBody::Reader::Reader(Reader&& other) noexcept
    : body_(other.body_), offset_(other.offset_), fd_(std::exchange(other.fd_, -1)) {}

RequestBody::Reader::~Reader() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns 0 at the end or for an empty buffer, and may return less than asked from a file; callers
// that need a full buffer loop, as readAll() does through readFull().
Result<std::size_t> RequestBody::Reader::read(std::span<char> buffer) {
  if (buffer.empty() || offset_ >= body_->size_) return std::size_t{0};
  std::uint64_t remaining = body_->size_ - offset_;
  std::size_t want = remaining < buffer.size() ? static_cast<std::size_t>(remaining) : buffer.size();
  if (fd_ < 0) {
    body_->memory_.copy(buffer.data(), want, static_cast<std::size_t>(offset_));
    offset_ += want;
    return want;
  }
  for (;;) {
    // Reads at an explicit position, here the slice's start plus the progress within it: start 100
    // and offset 20 read from 120. As want is capped by size_, a slice does not run into the bytes
    // after it.
    ssize_t got = ::pread(fd_, buffer.data(), want, static_cast<off_t>(body_->fileOffset_ + offset_));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failErrno("read request body");
    offset_ += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }
}

// ---- Request ----

std::optional<std::string> Request::query(std::string_view key) const {
  // The raw query is split before decoding, so an encoded "%26" or "%3D" stays part of a value.
  // The first match wins, and a key without '=' gives an empty string: "a&b=1" has a as "".
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (decodeQueryComponent(rawKey) == key) return decodeQueryComponent(rawValue);
  }
  return std::nullopt;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (std::string_view line : headers.getAll("Cookie")) {
    while (!line.empty()) {
      std::size_t semi = line.find(';');
      std::string_view part = text::trimBlanks(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      // Split at the first '=' only: "t=a=b" gives "a=b". Names are compared with case, and values
      // are not percent-decoded.
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (text::trimBlanks(part.substr(0, eq)) != name) continue;
      std::string_view value = text::trimBlanks(part.substr(eq + 1));
      // The length test keeps a lone quote from being taken as both ends of a pair.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

// A missing header gives an empty string; a port, if sent, stays in the result.
std::string Request::host() const { return std::string(text::trimBlanks(headers.get("Host").value_or(""))); }

// ---- Response ----

void Response::setText(int code, std::string text, std::string_view contentType) {
  status = code;
  headers.set("Content-Type", std::string(contentType));
  body = std::move(text);
}

void Response::setJsonText(int code, std::string json) {
  setText(code, std::move(json), "application/json; charset=utf-8");
}

void Response::setError(int code, std::string_view message) {
  nlohmann::json object = {{"error", message}};
  // A message may carry bytes that are not UTF-8, such as a file name; the replace handler
  // substitutes them where the default would throw.
  setJsonText(code, object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Response::setError(const Error& error) { setError(statusFor(error.kind()), error.message()); }

void Response::setEmpty(int code) {
  status = code;
  headers.remove("Content-Type");
  body = std::string();
  // Drops a declared stream length as well, so that none is left over from a body set earlier.
  streamLength.reset();
}

int statusFor(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::BadInput:
      return 400;
    case ErrorKind::Unauthorized:
      return 401;
    case ErrorKind::Forbidden:
      return 403;
    case ErrorKind::NotFound:
      return 404;
    case ErrorKind::Conflict:
      return 409;
    case ErrorKind::TooMany:
      return 429;
    case ErrorKind::Internal:
      return 500;
    case ErrorKind::Remote:
      return 502;
    case ErrorKind::Quota:
      return 507;
  }
  // Reached only by a value outside the listed kinds. Without a default label the compiler can
  // warn when a new kind is not handled.
  return 500;
}

}  // namespace korvel::http
