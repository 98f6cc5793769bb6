// The parts of request reading that are ours (the HTTP framing, chunked bodies included, is
// Beast's): the target's path and query, header look-ups, cookies, Host, and the Range header
// against a served file. Input: the request target on the first line, then "Name: value" lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "http/context.h"
#include "http/embedded.h"
#include "http/message.h"
#include "http/static_files.h"

namespace {

using korvel::http::Context;
using korvel::http::EmbeddedTree;
using korvel::http::Request;
using korvel::http::Response;
using korvel::http::StaticSite;

constexpr std::string_view kFile = "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz";

const StaticSite& site() {
  static const EmbeddedTree tree = [] {
    EmbeddedTree t("fuzz");
    t.add("index.html", "<!doctype html><title>root</title>");
    t.add("assets/file.txt", kFile);
    return t;
  }();
  static const StaticSite site = StaticSite::create(tree).value();
  return site;
}

std::string_view nextLine(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

Request requestFrom(std::string_view input) {
  Request request;
  request.method = "GET";
  request.target = std::string(nextLine(input));
  const std::size_t question = request.target.find('?');
  request.rawPath = request.target.substr(0, question);
  if (question != std::string::npos) request.rawQuery = request.target.substr(question + 1);
  while (!input.empty()) {
    const std::string_view line = nextLine(input);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    request.headers.add(std::string(line.substr(0, colon)), std::string(value));
  }
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Request request = requestFrom(std::string_view(reinterpret_cast<const char*>(data), size));
  if (auto decoded = korvel::http::percentDecode(request.rawPath)) request.path = std::move(*decoded);
  for (std::string_view key : {"path", "accountId", "a", ""}) (void)request.query(key);
  (void)request.cookie("korvel_session");
  (void)request.host();
  (void)request.headers.getAll("Range");

  Response response;
  Context ctx(request, response, "192.0.2.1");
  site().serveFile(ctx, "assets/file.txt");
  // Whatever the Range header says, the answer never reaches outside the file.
  if (const auto* body = std::get_if<std::string_view>(&response.body)) {
    if (body->data() < kFile.data() || body->data() + body->size() > kFile.data() + kFile.size()) std::abort();
    if (response.status == 206 && body->empty()) std::abort();
  }
  return 0;
}
