// multipart/form-data bodies (uploads). Parts are streamed from the request body, in memory or
// spooled; at most a fixed amount is held in memory. A larger file part of a body the server
// spooled is read in place (a slice of the spool file), so an upload's bytes are not written to
// disk once more before they reach their target; of a body held in memory it goes to a temporary
// file that disappears with the parsed form. Malformed input is a BadInput error, never a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "http/message.h"

namespace korvel::http {

inline constexpr std::uint64_t kMultipartMemory = 32ULL << 20;  // 33554432 bytes

struct MultipartOptions {
  // Folder for parts of a body in memory that do not fit the memory budget; empty: the system's
  // temporary folder.
  std::filesystem::path tempDir;
  // Bytes of file parts (and fields) held in memory at most; a file part that would go past
  // it is written to a temporary file instead.
  std::uint64_t maxMemory = kMultipartMemory;
  // Bytes of all plain fields together; more is an error. Zero: maxMemory plus 10 MiB.
  std::uint64_t maxFieldBytes = 0;
  // Parts of any kind; more is an error.
  std::size_t maxParts = 1000;
};

struct FormField {
  std::string name;
  std::string value;
};

struct FormFile {
  std::string fieldName;
  // The file name as the client sent it: not safe as a path until the caller checks it.
  std::string fileName;
  // The part's Content-Type; empty when it had none.
  std::string contentType;
  // The bytes: in memory, a range of the request's spool file, or a temporary file removed when
  // the last copy goes away.
  RequestBody content;

  std::uint64_t size() const { return content.size(); }
  bool onDisk() const { return !content.inMemory(); }
};

class MultipartForm {
 public:
  const std::vector<FormField>& fields() const { return fields_; }
  const std::vector<FormFile>& files() const { return files_; }
  // First value of a plain field.
  std::optional<std::string_view> value(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  // First file of a field.
  const FormFile* file(std::string_view name) const;
  std::vector<const FormFile*> filesOf(std::string_view name) const;

 private:
  friend class MultipartParser;
  std::vector<FormField> fields_;
  std::vector<FormFile> files_;
};

// The boundary of a "multipart/form-data" Content-Type.
Result<std::string> multipartBoundary(std::string_view contentType);

// Parses the request's body by its Content-Type header.
Result<MultipartForm> parseMultipart(const Request& request, const MultipartOptions& options = {});
Result<MultipartForm> parseMultipart(const RequestBody& body, std::string_view contentType,
                                     const MultipartOptions& options = {});

// A header value with parameters ("form-data; name=\"a\"; filename*=UTF-8''x"): the lower-cased
// value before the first ";" and the parameters by lower-cased name. Nullopt when malformed.
struct MediaType {
  std::string type;
  std::map<std::string, std::string, std::less<>> params;
};
std::optional<MediaType> parseMediaType(std::string_view text);

}  // namespace korvel::http
