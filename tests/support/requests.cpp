/*
 * Builds requests in memory by splitting and decoding a target, and reads the text or the JSON
 * error out of a response.
 */
#include "support/requests.h"

#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

namespace korvel::testing {

http::Request makeRequest(std::string method, std::string target) {
  http::Request request;
  request.method = std::move(method);
  request.target = target;
  const std::size_t question = target.find('?');
  // "/a%20b?x=1" gives rawPath "/a%20b", rawQuery "x=1" and path "/a b". Without a "?" the count
  // is npos and the whole target is the path.
  request.rawPath = target.substr(0, question);
  if (question != std::string::npos) request.rawQuery = target.substr(question + 1);
  // A path that cannot be decoded is kept as it came.
  request.path = http::percentDecode(request.rawPath).value_or(request.rawPath);
  request.peerAddress = "192.0.2.10";
  request.headers.add("Host", "panel.local:1999");
  return request;
}

std::string bodyOf(const http::Response& response) {
  if (const auto* text = std::get_if<std::string>(&response.body)) return *text;
  if (const auto* view = std::get_if<std::string_view>(&response.body)) return std::string(*view);
  return "<not text>";
}

std::string errorOf(const http::Response& response) {
  // With exceptions off, text that is not JSON gives a discarded value, which is no object. An
  // "error" that is not a string makes get throw.
  auto body = nlohmann::json::parse(bodyOf(response), nullptr, false);
  if (!body.is_object() || !body.contains("error")) return "<no error>";
  return body["error"].get<std::string>();
}

}  // namespace korvel::testing
