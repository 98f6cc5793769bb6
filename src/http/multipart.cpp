/*
 * Parses a multipart/form-data body in one forward pass into a form of text fields and files. The
 * boundary comes from the Content-Type; the parser skips to the first boundary line, then
 * alternates between a part's headers and its bytes until the closing boundary. Bytes are pulled
 * into one buffer and pushed through a sink callback, so a large upload need not fit in memory.
 * Fields stay in memory; files do so while a shared allowance lasts, then go to a temporary file
 * or remain a range of an already spooled body.
 */
#include "http/multipart.h"

#include "common/escape.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <span>
#include <utility>

#include "common/fd_io.h"

namespace korvel::http {

namespace {

constexpr std::size_t kReadChunk = std::size_t{64} * 1024;
constexpr std::size_t kMaxHeaderBytes = std::size_t{64} * 1024;
constexpr std::size_t kMaxPreambleLine = std::size_t{64} * 1024;
// Blanks accepted behind a boundary while more input is awaited. Without a cap, a delimiter
// followed by endless blanks would keep the buffer growing.
constexpr std::size_t kMaxBlankRun = 1024;

bool isSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view trimSpace(std::string_view text) {
  while (!text.empty() && (isSpace(text.front()) || text.front() == '\r' || text.front() == '\n'))
    text.remove_prefix(1);
  while (!text.empty() && (isSpace(text.back()) || text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

std::string_view skipBlanks(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  return text;
}

bool isTSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

// Accepts bytes 33 to 126 except the separators above. Bytes from 128 up fail, so an unquoted
// UTF-8 file name ends at its first non-ASCII byte.
bool isTokenChar(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > 32 && byte < 127 && !isTSpecial(c);
}

// Moves text past the token it returns; the token is a view into the caller's string and is empty
// when the first character does not fit.
std::string_view consumeToken(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && isTokenChar(text[n])) ++n;
  std::string_view token = text.substr(0, n);
  text.remove_prefix(n);
  return token;
}

// A token or a quoted string. Inside quotes a backslash escapes only a special character, so
// that Windows paths sent as file names keep their backslashes.
std::optional<std::string> consumeValue(std::string_view& text) {
  if (text.empty()) return std::nullopt;
  if (text.front() != '"') {
    std::string_view token = consumeToken(text);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  std::string value;
  // Starts behind the opening quote. "C:\dir\a.txt" comes out unchanged, since d and a are not
  // special, while \" gives a plain quote. A quote still open at a line break or at the end fails
  // the value.
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      text.remove_prefix(i + 1);
      return value;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    if (c == '\\' && i + 1 < text.size() && isTSpecial(text[i + 1])) {
      value += text[++i];
      continue;
    }
    value += c;
  }
  return std::nullopt;
}

// charset'language'percent-encoded (RFC 2231); only UTF-8 and US-ASCII are understood.
std::optional<std::string> decodeExtendedValue(std::string_view text) {
  // The language between the two quotes is ignored: "UTF-8''a%20b" gives "a b".
  const std::size_t first = text.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = text.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string charset = text::asciiLower(text.substr(0, first));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  std::string out;
  const std::string_view encoded = text.substr(second + 1);
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      out += encoded[i];
      continue;
    }
    // Both digits must be present: a final "%41" passes and gives 4 * 16 + 1 = 65, "A", while a
    // final "%4" fails.
    if (i + 2 >= encoded.size()) return std::nullopt;
    const int high = text::hexDigitValue(encoded[i + 1]);
    const int low = text::hexDigitValue(encoded[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

Error badPart(std::string message) { return Error(ErrorKind::BadInput, "multipart: " + std::move(message)); }

// A temporary file that is removed unless handed over.
class SpillFile {
 public:
  SpillFile() = default;
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  // Covers the early returns of readFile(): a parse that fails halfway through a file closes and
  // removes it here. After a successful finish() both members are empty and this does nothing.
  ~SpillFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  Result<void> create(const std::filesystem::path& folder) {
    std::string pattern = (folder / "korvel-upload-XXXXXX").string();
    // mkostemp writes the chosen name over the X's in pattern. path_ is set from it only on
    // success, so the destructor does not unlink a name that was not created.
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) return failErrno("create temporary file in", folder.native());
    path_ = pattern;
    return {};
  }

  Result<void> write(std::string_view data) {
    if (Result<void> written = writeAll(fd_, data); !written) return wrapped("write temporary file", written.error());
    return {};
  }

  // Closes the file and gives up ownership of its path.
  Result<std::filesystem::path> finish() {
    // fd_ is given up before the close, so the destructor cannot close the same number again. If
    // the close fails, path_ is still set and the destructor removes the file.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return failErrno("write temporary file");
    return std::exchange(path_, std::filesystem::path());
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace

// Type and parameter names are lowered, but values keep their case, which matching the boundary
// relies on. A trailing ';' is accepted; a repeated name or a stray character fails the whole
// text.
std::optional<MediaType> parseMediaType(std::string_view text) {
  const std::size_t semicolon = text.find(';');
  MediaType result;
  result.type = text::asciiLower(trimSpace(text.substr(0, semicolon)));
  if (result.type.empty()) return std::nullopt;
  for (char c : result.type) {
    if (!isTokenChar(c) && c != '/') return std::nullopt;
  }
  if (semicolon == std::string_view::npos) return result;

  std::map<std::string, std::string, std::less<>> extended;
  std::string_view rest = text.substr(semicolon + 1);
  while (true) {
    rest = trimSpace(rest);
    if (rest.empty()) break;
    const std::string key = text::asciiLower(consumeToken(rest));
    rest = skipBlanks(rest);
    if (key.empty() || rest.empty() || rest.front() != '=') return std::nullopt;
    rest = skipBlanks(rest.substr(1));
    auto value = consumeValue(rest);
    if (!value) return std::nullopt;
    rest = skipBlanks(rest);
    if (!rest.empty()) {
      if (rest.front() != ';') return std::nullopt;
      rest.remove_prefix(1);
    }
    // filename and filename* go to separate maps, so sending both is not a duplicate. The star is
    // cut off so that the merge below finds the plain entry to replace.
    auto& target = key.ends_with('*') ? extended : result.params;
    const std::string name = key.ends_with('*') ? key.substr(0, key.size() - 1) : key;
    if (target.contains(name)) return std::nullopt;
    target.emplace(name, std::move(*value));
  }
  // An extended value, when readable, says the same as the plain one in a wider alphabet.
  for (auto& [name, value] : extended) {
    // An extended value that cannot be decoded is dropped, and the plain one, if sent, stays.
    if (auto decoded = decodeExtendedValue(value)) result.params.insert_or_assign(name, std::move(*decoded));
  }
  return result;
}

Result<std::string> multipartBoundary(std::string_view contentType) {
  if (contentType.empty()) return badInput("request Content-Type isn't multipart/form-data");
  auto media = parseMediaType(contentType);
  if (!media || media->type != "multipart/form-data") return badInput("request Content-Type isn't multipart/form-data");
  auto boundary = media->params.find("boundary");
  if (boundary == media->params.end()) return badInput("no multipart boundary param in Content-Type");
  // 70 is the limit of RFC 2046. An empty boundary would leave just "--" to mark the parts.
  if (boundary->second.empty() || boundary->second.size() > 70) return badInput("invalid multipart boundary");
  return boundary->second;
}

// The view points into the form and must not outlive it. With a repeated name the first field in
// arrival order wins.
std::optional<std::string_view> MultipartForm::value(std::string_view name) const {
  for (const FormField& field : fields_) {
    if (field.name == name) return std::string_view(field.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> MultipartForm::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const FormField& field : fields_) {
    if (field.name == name) out.emplace_back(field.value);
  }
  return out;
}

const FormFile* MultipartForm::file(std::string_view name) const {
  for (const FormFile& item : files_) {
    if (item.fieldName == name) return &item;
  }
  return nullptr;
}

std::vector<const FormFile*> MultipartForm::filesOf(std::string_view name) const {
  std::vector<const FormFile*> out;
  for (const FormFile& item : files_) {
    if (item.fieldName == name) out.push_back(&item);
  }
  return out;
}

// State of one parse, good for a single run(), which moves the form out. In buffer_ the bytes
// before pos_ are used up and view() is the rest. Body and options are held by reference and must
// outlive the parser.
class MultipartParser {
 public:
  MultipartParser(const RequestBody& body, RequestBody::Reader reader, std::string_view boundary,
                  const MultipartOptions& options)
      : body_(body), reader_(std::move(reader)), dashBoundary_("--" + std::string(boundary)), options_(options) {
    // Zero selects a limit derived from maxMemory: 32 MiB there gives 42 MiB for the text of all
    // fields together.
    maxFieldBytes_ = options.maxFieldBytes != 0 ? options.maxFieldBytes : options.maxMemory + (10ULL << 20);
    tempDir_ = options.tempDir;
    if (tempDir_.empty()) {
      std::error_code ec;
      tempDir_ = std::filesystem::temp_directory_path(ec);
      if (ec) tempDir_ = "/tmp";
    }
  }

  Result<MultipartForm> run() {
    const bool anyParts = TRY(skipPreamble());
    if (!anyParts) return std::move(form_);
    std::size_t parts = 0;
    while (true) {
      // Checked before the headers are read, and parts that are not form data count too: with
      // maxParts 2, a third part fails.
      if (++parts > options_.maxParts) return std::unexpected(badPart("too many parts"));
      auto headers = TRY(readHeaders());
      const bool last = TRY(readPart(headers));
      if (last) return std::move(form_);
    }
  }

 private:
  using Sink = std::function<Result<void>(std::string_view)>;

  // fill() shifts and may reallocate the buffer, so a view must be fetched again after it. With
  // 65536 bytes read and 65000 still unused, the view starts at body offset 536.
  std::string_view view() const { return std::string_view(buffer_).substr(pos_); }
  // Where view() starts in the body.
  std::uint64_t bodyOffset() const { return read_ - (buffer_.size() - pos_); }

  // Reads more of the body; false at its end.
  Result<bool> fill() {
    if (eof_) return false;
    if (pos_ > 0) {
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
    const std::size_t old = buffer_.size();
    buffer_.resize(old + kReadChunk);
    auto n = reader_.read(std::span(buffer_).subspan(old, kReadChunk));
    if (!n) {
      // Takes back the room made for the read, so that its zero bytes do not pass as body data.
      buffer_.resize(old);
      return std::unexpected(n.error());
    }
    buffer_.resize(old + *n);
    read_ += *n;
    if (*n == 0) eof_ = true;
    return *n != 0;
  }

  // One line with its line break; `complete` is false for a piece cut at maxLength or at the end.
  struct Line {
    std::string text;
    bool complete = false;
  };
  // Fills the buffer until a newline lies within the first maxLength bytes, the limit is reached
  // or the body ends. At the end it returns what is left, then an empty piece, by which
  // skipPreamble() notices that no boundary came.
  Result<Line> readLine(std::size_t maxLength) {
    while (true) {
      const std::string_view data = view();
      const std::size_t newline = data.find('\n');
      if (newline != std::string_view::npos && newline < maxLength) {
        Line line{std::string(data.substr(0, newline + 1)), true};
        pos_ += newline + 1;
        return line;
      }
      if (data.size() >= maxLength || eof_) {
        Line line{std::string(data.substr(0, maxLength)), false};
        pos_ += line.text.size();
        return line;
      }
      TRY(fill());
    }
  }

  // Skips to the first boundary line. False when the body holds only a closing boundary.
  Result<bool> skipPreamble() {
    // An overlong line arrives in pieces. This is false for the piece after a cut, so a boundary
    // text in the middle of such a line is not taken for a boundary line.
    bool atLineStart = true;
    while (true) {
      Line line = TRY(readLine(kMaxPreambleLine));
      if (line.text.empty()) return std::unexpected(badPart("NextPart: EOF"));
      if (atLineStart && std::string_view(line.text).starts_with(dashBoundary_)) {
        const std::string_view rest = skipBlanks(std::string_view(line.text).substr(dashBoundary_.size()));
        if (rest == "\r\n" || rest == "\n") {
          // The first boundary line settles the line break for the whole body. That break is part
          // of the delimiter, so the one before a boundary does not end up in the part's data.
          if (rest == "\n") newline_ = "\n";
          delimiter_ = newline_ + dashBoundary_;
          return true;
        }
        if (rest.starts_with("--")) {
          const std::string_view tail = skipBlanks(rest.substr(2));
          if (tail.empty() || tail == "\r\n" || tail == "\n") return false;
        }
      }
      atLineStart = line.complete;
    }
  }

  Result<Headers> readHeaders() {
    Headers headers;
    std::size_t total = 0;
    std::string name;
    std::string value;
    // A field is added once the next one starts or the headers end, because a folded line may
    // still extend it. "a: x" followed by " y" gives the value "x y".
    const auto flush = [&] {
      if (!name.empty()) headers.add(std::move(name), std::string(trimSpace(value)));
      name.clear();
      value.clear();
    };
    while (true) {
      Line line = TRY(readLine(kMaxHeaderBytes));
      if (!line.complete) {
        if (line.text.size() >= kMaxHeaderBytes) return std::unexpected(badPart("part header too large"));
        return std::unexpected(badPart("unexpected EOF"));
      }
      // The limit covers the headers of a part as a whole, line breaks included, not just a single
      // line.
      total += line.text.size();
      if (total > kMaxHeaderBytes) return std::unexpected(badPart("part header too large"));
      if (line.text == "\r\n" || line.text == "\n") {
        flush();
        return headers;
      }
      std::string_view content = line.text;
      while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.remove_suffix(1);
      // The blank line that ends the headers was handled above, so this one holds nothing but
      // extra carriage returns, such as "\r\r\n".
      if (content.empty()) return std::unexpected(badPart("malformed MIME header line"));
      if (isSpace(content.front())) {
        // A folded continuation of the previous field.
        if (name.empty()) return std::unexpected(badPart("malformed MIME header initial line"));
        value += ' ';
        value += trimSpace(content);
        continue;
      }
      flush();
      const std::size_t colon = content.find(':');
      if (colon == std::string_view::npos || trimSpace(content.substr(0, colon)).empty()) {
        return std::unexpected(badPart("malformed MIME header line"));
      }
      name = std::string(trimSpace(content.substr(0, colon)));
      value = std::string(content.substr(colon + 1));
    }
  }

  // Streams one part's bytes to `sink`, up to the next delimiter. True after the closing one.
  Result<bool> readBody(const Sink& sink) {
    while (true) {
      const std::string_view data = view();
      const std::size_t at = data.find(delimiter_);
      if (at == std::string_view::npos) {
        if (eof_) return std::unexpected(badPart("unexpected EOF"));
        // Keep a tail that could be the start of a delimiter cut by the read.
        const std::size_t safe = data.size() >= delimiter_.size() ? data.size() - (delimiter_.size() - 1) : 0;
        TRY_VOID(sink(data.substr(0, safe)));
        pos_ += safe;
        TRY(fill());
        continue;
      }
      const std::string_view after = data.substr(at + delimiter_.size());
      // Passes on the data before the match and leaves the delimiter at the front for another
      // look. The fill() makes data, after and rest stale, so callers must restart the loop.
      const auto needMore = [&]() -> Result<void> {
        TRY_VOID(sink(data.substr(0, at)));
        pos_ += at;
        TRY(fill());
        return {};
      };
      // Two bytes are needed to recognise "--", and a read may have ended right behind the
      // boundary.
      if (after.size() < 2 && !eof_) {
        TRY_VOID(needMore());
        continue;
      }
      // What follows the closing boundary is not examined.
      if (after.starts_with("--")) {
        TRY_VOID(sink(data.substr(0, at)));
        pos_ += at + delimiter_.size() + 2;
        return true;
      }
      const std::string_view rest = skipBlanks(after);
      const std::size_t blanks = after.size() - rest.size();
      if (rest.starts_with(newline_)) {
        TRY_VOID(sink(data.substr(0, at)));
        pos_ += at + delimiter_.size() + blanks + newline_.size();
        return false;
      }
      // Blanks alone or a lone "\r" may still turn into a line break with the next read, so the
      // decision waits until more arrives, the body ends or the blanks reach their cap.
      if (rest.size() < newline_.size() && !eof_ && blanks < kMaxBlankRun) {
        TRY_VOID(needMore());
        continue;
      }
      // Looked like a delimiter but is not followed like one: it is data.
      TRY_VOID(sink(data.substr(0, at + 1)));
      // Steps over one byte, not the whole match: the search resumes right behind it and the
      // remaining bytes go out as ordinary data.
      pos_ += at + 1;
    }
  }

  Result<bool> readPart(const Headers& headers) {
    std::string name;
    std::string fileName;
    if (auto disposition = headers.get("Content-Disposition")) {
      if (auto media = parseMediaType(*disposition); media && media->type == "form-data") {
        if (auto it = media->params.find("name"); it != media->params.end()) name = it->second;
        if (auto it = media->params.find("filename"); it != media->params.end()) fileName = it->second;
      }
    }
    if (name.empty()) {
      // Not a form part: read past it.
      return readBody([](std::string_view) -> Result<void> { return {}; });
    }
    // The file name alone tells a file from a field: a part with a missing or empty one becomes
    // text, whatever its Content-Type.
    if (fileName.empty()) return readField(std::move(name));
    return readFile(std::move(name), std::move(fileName), std::string(headers.get("Content-Type").value_or("")));
  }

  Result<bool> readField(std::string name) {
    std::string value;
    const bool last = TRY(readBody([&](std::string_view chunk) -> Result<void> {
      // fieldBytes_ counts finished fields and value the current one, so the limit holds for all
      // of them together. Testing before the append keeps value from growing past it.
      if (fieldBytes_ + value.size() + chunk.size() > maxFieldBytes_) {
        return std::unexpected(badPart("message too large"));
      }
      value += chunk;
      return {};
    }));
    fieldBytes_ += value.size();
    // Text also uses up the allowance that files share, so long fields make later files leave
    // memory sooner.
    memoryUsed_ += value.size();
    form_.fields_.push_back(FormField{std::move(name), std::move(value)});
    return last;
  }

  Result<bool> readFile(std::string name, std::string fileName, std::string contentType) {
    std::string memory;
    std::unique_ptr<SpillFile> spill;
    std::uint64_t size = 0;
    // The part's bytes reach the sink one after another from here: a part of a spooled body is
    // that range of the spool file.
    const std::uint64_t start = bodyOffset();
    const bool readInPlace = !body_.inMemory();
    bool inPlace = false;
    const bool last = TRY(readBody([&](std::string_view chunk) -> Result<void> {
      size += chunk.size();
      if (inPlace) return {};
      // size already includes this chunk. With maxMemory 100 and 60 in use, a first chunk of 30
      // stays in memory (90), but a second of 20 does not (110).
      if (!spill && memoryUsed_ + size <= options_.maxMemory) {
        memory += chunk;
        return {};
      }
      if (readInPlace) {
        // From here on chunks are only counted, as their bytes already lie in the spool file.
        // Swapping with an empty string releases the storage, which clear() need not do.
        inPlace = true;
        std::string().swap(memory);
        return {};
      }
      if (!spill) {
        spill = std::make_unique<SpillFile>();
        TRY_VOID(spill->create(tempDir_));
        // The bytes collected so far go first, so that the file holds the part from its beginning.
        TRY_VOID(spill->write(memory));
        std::string().swap(memory);
      }
      return spill->write(chunk);
    }));
    FormFile file{std::move(name), std::move(fileName), std::move(contentType), RequestBody()};
    if (inPlace) {
      file.content = body_.slice(start, size);
    } else if (spill) {
      // Ownership passes to the RequestBody here; its last copy removes the file.
      auto path = TRY(spill->finish());
      file.content = RequestBody::fromFile(std::move(path), size);
    } else {
      // Counts only what stays in memory, so a small file after a large spilled one can still be
      // held there.
      memoryUsed_ += size;
      file.content = RequestBody::fromMemory(std::move(memory));
    }
    form_.files_.push_back(std::move(file));
    return last;
  }

  const RequestBody& body_;
  RequestBody::Reader reader_;
  std::uint64_t read_ = 0;  // bytes taken from the reader
  std::string dashBoundary_;
  const MultipartOptions& options_;
  std::uint64_t maxFieldBytes_ = 0;
  std::filesystem::path tempDir_;
  std::string newline_ = "\r\n";
  // Empty until skipPreamble() finds the first boundary, so that has to run before readBody()
  // searches for it.
  std::string delimiter_;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  std::uint64_t memoryUsed_ = 0;
  std::uint64_t fieldBytes_ = 0;
  MultipartForm form_;
};

Result<MultipartForm> parseMultipart(const RequestBody& body, std::string_view contentType,
                                     const MultipartOptions& options) {
  // Settled first, so a request of another content type fails before a reader is made. The string
  // must be complete here, as the parser builds its own delimiter from it.
  const std::string boundary = TRY(multipartBoundary(contentType));
  auto reader = TRY(body.reader());
  MultipartParser parser(body, std::move(reader), boundary, options);
  return parser.run();
}

// A missing Content-Type counts as an empty one and is refused as not being multipart/form-data.
Result<MultipartForm> parseMultipart(const Request& request, const MultipartOptions& options) {
  return parseMultipart(request.body, request.header("Content-Type").value_or(""), options);
}

}  // namespace korvel::http
