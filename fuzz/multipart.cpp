// The multipart/form-data reader. Input: the Content-Type value on the first line, the body after
// it. Bodies start in memory and may spill parts to a temporary folder, as uploads do.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/message.h"
#include "http/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t end = input.find('\n');
  const std::string_view contentType = input.substr(0, end);
  const std::string_view body = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);

  (void)korvel::http::parseMediaType(contentType);
  (void)korvel::http::multipartBoundary(contentType);

  korvel::http::MultipartOptions options;
  options.maxMemory = 256;  // small, so that larger parts take the spill path too
  options.maxFieldBytes = 4096;
  options.maxParts = 64;
  auto form =
      korvel::http::parseMultipart(korvel::http::RequestBody::fromMemory(std::string(body)), contentType, options);
  if (form) {
    for (const auto& field : form->fields()) (void)form->value(field.name);
    for (const auto& file : form->files()) (void)form->file(file.fieldName);
  }
  return 0;
}
