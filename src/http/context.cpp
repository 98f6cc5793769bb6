/*
 * Carries one request through its handler chain and gathers the answer on the way. next() walks
 * the chain with a position that nested calls share, and the abort methods raise a flag tested
 * before each step. Handlers pass values to later ones through a map of variants, which the typed
 * getters read by way of lookup(). JSON answers built here are serialised first and then handed to
 * the response as text, errors included.
 */
#include "http/context.h"

#include <nlohmann/json.hpp>

namespace korvel::http {

Context::Context(Request& request, Response& response, std::string clientIp)
    : request_(request), response_(response), clientIp_(std::move(clientIp)) {}

// Scans in order, so the first of two equal names wins. The view points into params_, and a
// parameter with an empty value looks the same as a missing one.
std::string_view Context::param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return {};
}

// Replaces the old value even when its type differs: after set("n", 5) and then set("n", "x"),
// getInt("n") gives nullopt.
void Context::set(std::string_view key, std::string value) {
  values_.insert_or_assign(std::string(key), std::move(value));
}
void Context::set(std::string_view key, std::int64_t value) { values_.insert_or_assign(std::string(key), value); }
void Context::set(std::string_view key, bool value) { values_.insert_or_assign(std::string(key), value); }
void Context::set(std::string_view key, Clock::time_point value) { values_.insert_or_assign(std::string(key), value); }

namespace {

template <typename T, typename Map>
const T* lookup(const Map& values, std::string_view key) {
  // The map's std::less<> lets find() compare a string_view directly, without building a
  // std::string.
  auto it = values.find(key);
  if (it == values.end()) return nullptr;
  return std::get_if<T>(&it->second);
}

}  // namespace

std::optional<std::string_view> Context::getText(std::string_view key) const {
  // The view refers to the string inside the map, so it must not be used after the key is erased
  // or set again.
  if (const auto* value = lookup<std::string>(values_, key)) return std::string_view(*value);
  return std::nullopt;
}

std::optional<std::int64_t> Context::getInt(std::string_view key) const {
  if (const auto* value = lookup<std::int64_t>(values_, key)) return *value;
  return std::nullopt;
}

std::optional<bool> Context::getBool(std::string_view key) const {
  if (const auto* value = lookup<bool>(values_, key)) return *value;
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::getTime(std::string_view key) const {
  if (const auto* value = lookup<Clock::time_point>(values_, key)) return *value;
  return std::nullopt;
}

bool Context::has(std::string_view key) const { return values_.find(key) != values_.end(); }

void Context::erase(std::string_view key) {
  auto it = values_.find(key);
  if (it != values_.end()) values_.erase(it);
}

void Context::next() {
  // The index moves before each call, so a middleware that calls next() itself leaves nothing
  // for the loop that called it, and one that does not lets that loop go on.
  while (chain_ != nullptr && !aborted_ && index_ < chain_->size()) {
    // With chain {A, B} where A calls next(), the inner loop runs B and leaves index_ at 2; back
    // in the outer loop 2 < 2 fails, so B is not run twice.
    const Handler& handler = (*chain_)[index_++];
    handler(*this);
  }
}

void Context::abortWithError(int status, std::string_view message) {
  error(status, message);
  abort();
}

// Drops a body or stream length set earlier but keeps the headers, which the CORS preflight answer
// relies on.
void Context::abortWithStatus(int status) {
  response_.status = status;
  response_.body = std::string();
  response_.streamLength.reset();
  abort();
}

void Context::json(int status, const nlohmann::json& value) { response_.setJsonText(status, dumpJson(value)); }

void Context::jsonText(int status, std::string text) { response_.setJsonText(status, std::move(text)); }

void Context::error(int status, std::string_view message) {
  json(status, nlohmann::json{{"error", std::string(message)}});
}

void Context::fail(const Error& err) { error(statusFor(err.kind()), err.message()); }

void Context::message(std::string_view text) { json(200, nlohmann::json{{"message", std::string(text)}}); }

std::string dumpJson(const nlohmann::json& value) {
  // Indent -1 gives compact output on one line, and false leaves non-ASCII characters unescaped.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dumpOrderedJson(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace korvel::http
