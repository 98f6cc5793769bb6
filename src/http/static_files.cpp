/*
 * Picks an embedded file for a request path and answers with all of it or with one byte range.
 * create() insists on a root index.html; after that fallback() turns a path into a file name
 * through resolve(), and serveFile() sets the type, applies the Range header and fills the body.
 * The type comes from the extension table, or from the leading bytes when the extension is
 * unknown. The site only points at its tree, so the tree must outlive it.
 */
#include "http/static_files.h"

#include "common/escape.h"
#include "common/text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace korvel::http {

namespace {

// Extensions are written in lower case with their dot, because the lookup lower-cases the ending
// of a name and compares it whole.
struct TypeEntry {
  std::string_view extension;
  std::string_view type;
};

// Our own registrations come first: they override the usual table.
constexpr std::array kTypes = {
    TypeEntry{".css", "text/css; charset=utf-8"},
    TypeEntry{".js", "application/javascript; charset=utf-8"},
    TypeEntry{".svg", "image/svg+xml"},
    TypeEntry{".png", "image/png"},
    TypeEntry{".jpg", "image/jpeg"},
    TypeEntry{".jpeg", "image/jpeg"},
    TypeEntry{".woff", "font/woff"},
    TypeEntry{".woff2", "font/woff2"},
    TypeEntry{".html", "text/html; charset=utf-8"},
    TypeEntry{".htm", "text/html; charset=utf-8"},
    TypeEntry{".mjs", "text/javascript; charset=utf-8"},
    TypeEntry{".json", "application/json"},
    TypeEntry{".map", "application/json"},
    TypeEntry{".webmanifest", "application/manifest+json"},
    TypeEntry{".xml", "text/xml; charset=utf-8"},
    TypeEntry{".txt", "text/plain; charset=utf-8"},
    TypeEntry{".gif", "image/gif"},
    TypeEntry{".webp", "image/webp"},
    TypeEntry{".avif", "image/avif"},
    TypeEntry{".ico", "image/vnd.microsoft.icon"},
    TypeEntry{".ttf", "font/ttf"},
    TypeEntry{".otf", "font/otf"},
    TypeEntry{".pdf", "application/pdf"},
    TypeEntry{".wasm", "application/wasm"},
    TypeEntry{".mp4", "video/mp4"},
    TypeEntry{".webm", "video/webm"},
};

// Serves both as the root page and as the page of a folder.
constexpr std::string_view kIndex = "index.html";

// Relative, without empty, "." or ".." elements: nothing that could name a file outside the
// tree or a second spelling of one inside it.
bool isCleanRelative(std::string_view path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view element = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // Leading, trailing and doubled slashes all show up as an empty element: "a//b" splits into
    // "a", "" and "b" and is refused.
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Only `text` is folded, to upper case, so `prefix` must be given in upper case: 'd' (100) becomes
// 'D' (68), while a lower-case letter in the prefix would never match.
bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto a = static_cast<unsigned char>(text[i]);
    const auto b = static_cast<unsigned char>(prefix[i]);
    if ((a >= 'a' && a <= 'z' ? a - 32 : a) != b) return false;
  }
  return true;
}

// Control bytes that do not occur in ordinary text. Tab, line feed, form feed, carriage return and
// escape (0x1B) are left out, and bytes from 0x80 up count as text, so UTF-8 passes.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// A range filled in by parseRange() lies inside the body and has a length of at least 1.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// Whole leads to a 200 and Partial to a 206. Invalid and NoOverlap both end in 416, but only
// NoOverlap also tells the client the size of the file.
enum class RangeOutcome { Whole, Partial, Invalid, NoOverlap };

std::optional<std::uint64_t> parseDecimal(std::string_view text) {
  // Nineteen digits are at most 9999999999999999999, which still fits in 64 bits, so the loop
  // cannot overflow. Leading zeros count towards the limit.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::string_view trimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A Range header against a body of `size` bytes. Only a single range is answered partially;
// several ranges get the whole body, which HTTP allows.
RangeOutcome parseRange(std::string_view header, std::uint64_t size, ByteRange& out) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return RangeOutcome::Invalid;
  std::vector<ByteRange> ranges;
  bool unsatisfiable = false;
  std::string_view rest = header.substr(kUnit.size());
  while (true) {
    const std::size_t comma = rest.find(',');
    // Without a comma the count is npos and the item is all that remains. Empty items, as in
    // "bytes=0-9,,", are skipped.
    const std::string_view item = trimSpaces(rest.substr(0, comma));
    if (!item.empty()) {
      const std::size_t dash = item.find('-');
      if (dash == std::string_view::npos) return RangeOutcome::Invalid;
      const std::string_view first = trimSpaces(item.substr(0, dash));
      const std::string_view last = trimSpaces(item.substr(dash + 1));
      if (first.empty()) {
        // "-N": the last N bytes.
        auto suffix = parseDecimal(last);
        if (!suffix) return RangeOutcome::Invalid;
        // With size 1000, "-200" gives start 800 and length 200, and "-5000" is cut to the whole
        // body. "-0", or any suffix of an empty file, selects nothing.
        const std::uint64_t count = std::min(*suffix, size);
        if (count == 0) {
          unsatisfiable = true;
        } else {
          ranges.push_back({size - count, count});
        }
      } else {
        auto start = parseDecimal(first);
        if (!start) return RangeOutcome::Invalid;
        std::optional<std::uint64_t> end;
        if (!last.empty()) {
          end = parseDecimal(last);
          // An end before the start, such as "9-5", is a syntax error and not merely out of reach,
          // so it rejects the whole header even if other ranges were good.
          if (!end || *start > *end) return RangeOutcome::Invalid;
        }
        // This also catches size 0, where every start is too large, so size - 1 below cannot wrap
        // around.
        if (*start >= size) {
          unsatisfiable = true;
        } else {
          // Both ends are inclusive. With size 1000, "900-2000" stops at 999 and has length 100;
          // "900-" gives the same.
          const std::uint64_t stop = end ? std::min(*end, size - 1) : size - 1;
          ranges.push_back({*start, stop - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // Out-of-reach ranges count only when no other is left: with size 1000, "0-9,5000-" still yields
  // the single range 0-9. A header with nothing but empty items gets the whole body.
  if (ranges.empty()) return unsatisfiable ? RangeOutcome::NoOverlap : RangeOutcome::Whole;
  if (ranges.size() != 1) return RangeOutcome::Whole;
  out = ranges.front();
  return RangeOutcome::Partial;
}

}  // namespace

std::optional<std::string_view> contentTypeByExtension(std::string_view fileName) {
  const std::string_view base = text::pathLeaf(fileName);
  // The last dot decides, so "app.min.js" is looked up as ".js". The returned view points at a
  // string literal and stays valid.
  const std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string extension = text::asciiLower(base.substr(dot));
  for (const TypeEntry& entry : kTypes) {
    if (entry.extension == extension) return entry.type;
  }
  return std::nullopt;
}

std::string_view detectContentType(std::string_view bytes) {
  // Only the first 512 bytes are looked at, so a control byte further on does not make a file
  // binary.
  bytes = bytes.substr(0, 512);
  // Leading blanks are skipped for the HTML and XML tests only; the signatures below must stand at
  // the very first byte.
  std::string_view text = bytes;
  while (!text.empty() && (text.front() == '\t' || text.front() == '\n' || text.front() == '\x0c' ||
                           text.front() == '\r' || text.front() == ' ')) {
    text.remove_prefix(1);
  }
  static constexpr std::array<std::string_view, 17> kHtmlTags = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (std::string_view tag : kHtmlTags) {
    // The tag must be followed by a space or '>', which keeps "<A" from matching "<article>" and
    // "<P" from matching "<pre>".
    if (startsWithIgnoreCase(text, tag) && text.size() > tag.size() &&
        (text[tag.size()] == ' ' || text[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";

  struct Magic {
    std::string_view prefix;
    std::string_view type;
  };
  // Signatures containing a zero byte carry an explicit length, as a view made from a plain
  // literal would end at that byte. The literal before "asm" is split because the hex escape would
  // otherwise swallow the 'a'.
  static constexpr std::array kMagic = {
      Magic{"%PDF-", "application/pdf"},
      Magic{"%!PS-Adobe-", "application/postscript"},
      Magic{"\xFE\xFF", "text/plain; charset=utf-16be"},
      Magic{"\xFF\xFE", "text/plain; charset=utf-16le"},
      Magic{"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      Magic{"GIF87a", "image/gif"},
      Magic{"GIF89a", "image/gif"},
      Magic{"\x89PNG\r\n\x1A\n", "image/png"},
      Magic{"\xFF\xD8\xFF", "image/jpeg"},
      Magic{"BM", "image/bmp"},
      Magic{std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      Magic{"wOFF", "font/woff"},
      Magic{"wOF2", "font/woff2"},
      Magic{"\x1F\x8B\x08", "application/x-gzip"},
      Magic{"PK\x03\x04", "application/zip"},
      Magic{std::string_view("\x00"
                             "asm",
                             4),
            "application/wasm"},
  };
  for (const Magic& magic : kMagic) {
    if (bytes.starts_with(magic.prefix)) return magic.type;
  }
  // Bytes 4 to 7 hold the RIFF size and are not compared. The length test comes first, since
  // substr throws when it starts past the end.
  if (bytes.size() >= 14 && bytes.starts_with("RIFF") && bytes.substr(8, 6) == "WEBPVP") return "image/webp";
  const bool binary =
      std::any_of(bytes.begin(), bytes.end(), [](char c) { return isBinaryByte(static_cast<unsigned char>(c)); });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

Result<StaticSite> StaticSite::create(const EmbeddedTree& tree) {
  if (tree.empty()) return internal("embedded tree " + tree.root() + " is empty");
  // resolve() falls back on this file without checking for it, so its presence is settled here
  // once.
  if (!tree.file(kIndex)) return internal("embedded tree " + tree.root() + " has no index.html");
  return StaticSite(tree);
}

// "/docs/" becomes "docs" and then, if that is a folder, "docs/index.html". Only one slash is
// taken off each end: "/docs//" leaves "docs/", which is not clean and gets the root page.
std::string StaticSite::resolve(std::string_view requestPath) const {
  std::string_view path = requestPath;
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty() || !isCleanRelative(path)) return std::string(kIndex);
  if (tree_->file(path)) return std::string(path);
  if (tree_->isFolder(path)) {
    std::string index = std::string(path) + "/" + std::string(kIndex);
    if (tree_->file(index)) return index;
  }
  return std::string(kIndex);
}

void StaticSite::fallback(Context& ctx) const {
  // A plain prefix test on the path, so "/api" itself and "/apix" are answered here too.
  if (ctx.request().path.starts_with("/api")) {
    ctx.error(404, "API endpoint not found");
    return;
  }
  serveFile(ctx, resolve(ctx.request().path));
}

void StaticSite::serveFile(Context& ctx, std::string_view path) const {
  auto found = tree_->file(path);
  if (!found) {
    ctx.error(404, "File not found");
    return;
  }
  const std::string_view bytes = *found;
  const Request& request = ctx.request();
  Response& response = ctx.response();

  // A type set on the response beforehand is kept.
  if (!response.headers.has("Content-Type")) {
    response.headers.set("Content-Type", std::string(contentTypeByExtension(path).value_or(detectContentType(bytes))));
  }
  response.headers.set("Accept-Ranges", "bytes");

  std::string_view body = bytes;
  response.status = 200;
  // The tree carries no modification time and no entity tag, so an If-Range can never be
  // shown to match: the whole file is sent, as the validator requires.
  auto range = request.header("Range");
  if (range && !request.headers.has("If-Range")) {
    ByteRange part;
    switch (parseRange(*range, bytes.size(), part)) {
      case RangeOutcome::Whole:
        break;
      case RangeOutcome::Partial:
        response.status = 206;
        // The last position is inclusive: start 800 and length 200 of 1000 bytes give "bytes
        // 800-999/1000".
        response.headers.set("Content-Range", "bytes " + std::to_string(part.start) + "-" +
                                                  std::to_string(part.start + part.length - 1) + "/" +
                                                  std::to_string(bytes.size()));
        body = bytes.substr(part.start, part.length);
        break;
      case RangeOutcome::NoOverlap:
        response.headers.set("Content-Range", "bytes */" + std::to_string(bytes.size()));
        [[fallthrough]];
      case RangeOutcome::Invalid:
        // Both headers were set above for the file, but the answer is now a short error text.
        response.headers.remove("Accept-Ranges");
        response.headers.remove("Content-Type");
        response.setText(416, "invalid range", "text/plain; charset=utf-8");
        return;
    }
  }
  // Set before the body is dropped for HEAD, so that answer still states the length GET would
  // send.
  response.headers.set("Content-Length", std::to_string(body.size()));
  if (request.method == "HEAD") {
    response.body = std::string();
  } else {
    response.body = body;
  }
}

}  // namespace korvel::http
