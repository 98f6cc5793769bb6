/*
 * Asks a WHM server for its accounts in one blocking HTTPS request and turns the JSON answer into
 * a list. FetchWhmAccounts checks the query's text before curl sees it, picks token or password
 * login, and has whmKeepBody gather the answer in a WhmBody on its own stack. Transport errors and
 * refused logins end there; other answers go to whmDecode, which gives the whole list or one
 * error, never part of a list.
 */
#include "system/whm.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <memory>
#include <sstream>
#include <string_view>

#include "system/curl_library.h"
#include "system/safety.h"

namespace korvel::system {
namespace {

struct WhmBody {
  std::string bytes;
  // Set when the cap ended the transfer; it lets FetchWhmAccounts tell this deliberate stop from a
  // real write error.
  bool cut = false;
};

// Keeps the first kWhmBodyCap bytes and stops the transfer after them.
std::size_t whmKeepBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<WhmBody*>(user);
  const std::size_t length = size * count;
  // Cannot wrap below zero, since the kept bytes never exceed the cap. With 20 MiB less 520 bytes
  // kept, a 16384-byte chunk adds its first 520 bytes and ends the transfer; an answer of exactly
  // 20 MiB is not cut.
  const std::size_t room = kWhmBodyCap - body->bytes.size();
  if (length > room) {
    body->bytes.append(data, room);
    body->cut = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  body->bytes.append(data, length);
  return length;
}

// A text member: absent or null is "", another type makes the entry unreadable.
bool whmText(const nlohmann::json& entry, const char* key, std::string& into) {
  const auto found = entry.find(key);
  if (found == entry.end() || found->is_null()) return true;
  if (!found->is_string()) return false;
  into = found->get<std::string>();
  return true;
}

// A missing or null "data" or "acct" counts as a server without accounts and gives an empty list,
// while a wrong type at any level fails the whole answer.
Result<std::vector<WhmAcct>> whmDecode(const std::string& body) {
  const auto unexpected = [] { return fail(ErrorKind::Remote, "unexpected WHM response"); };
  nlohmann::json root;
  try {
    // The first JSON value of the body; what follows it is not read.
    std::istringstream in(body);
    in >> root;
  } catch (const nlohmann::json::exception&) {
    // An empty body, an HTML page and a value cut off by the size cap all end here. A cut body
    // still passes if its first JSON value was complete.
    return unexpected();
  }
  if (!root.is_object()) return unexpected();
  std::vector<WhmAcct> accounts;
  const auto data = root.find("data");
  if (data == root.end() || data->is_null()) return accounts;
  if (!data->is_object()) return unexpected();
  const auto list = data->find("acct");
  if (list == data->end() || list->is_null()) return accounts;
  if (!list->is_array()) return unexpected();
  for (const nlohmann::json& entry : *list) {
    if (!entry.is_object()) return unexpected();
    // Fresh for each entry, because whmText leaves its target untouched for an absent member and
    // relies on it being empty.
    WhmAcct acct;
    const bool texts = whmText(entry, "user", acct.user) && whmText(entry, "domain", acct.domain) &&
                       whmText(entry, "plan", acct.plan) && whmText(entry, "diskused", acct.diskused) &&
                       whmText(entry, "disklimit", acct.disklimit) && whmText(entry, "email", acct.email) &&
                       whmText(entry, "ip", acct.ip) && whmText(entry, "startdate", acct.startdate);
    if (!texts) return unexpected();
    if (const auto suspended = entry.find("suspended"); suspended != entry.end() && !suspended->is_null()) {
      if (!suspended->is_number()) return unexpected();
      // Accepts the flag as 1 or 1.0; a fraction is dropped, so 0.5 gives 0. A JSON true or a
      // quoted "1" is not a number and was refused above.
      acct.suspended = suspended->is_number_float() ? static_cast<std::int64_t>(suspended->get<double>())
                                                    : suspended->get<std::int64_t>();
    }
    accounts.push_back(std::move(acct));
  }
  return accounts;
}

// Refuses control characters, since a CR or LF in the user name or token would start a new header
// line in the Authorization text. The unsigned cast matters: where char is signed, bytes from 0x80
// up would be negative and fail the first test.
bool whmHeaderSafe(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<WhmAcct>> FetchWhmAccounts(const WhmQuery& query) {
  if (!ValidHostname(query.host)) return badInput("invalid WHM host");
  if (!whmHeaderSafe(query.username) || !whmHeaderSafe(query.apiToken) || !ValidSecretText(query.password)) {
    return badInput("WHM user name, password or token holds invalid characters");
  }
  const CurlApi& http = *TRY(curlApi());
  const std::unique_ptr<CURL, void (*)(CURL*)> curl(http.easyInit(), http.easyCleanup);
  if (!curl) return internal("cannot start an HTTPS client");
  CURL* handle = curl.get();
  const std::string url =
      fmt::format("https://{}:{}/json-api/listaccts?api.version=1", query.host, query.port == 0 ? 2087 : query.port);
  std::array<char, CURL_ERROR_SIZE> errorText{};
  WhmBody body;
  http.easySetopt(handle, CURLOPT_URL, url.c_str());
  http.easySetopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  http.easySetopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which would affect the whole multi-threaded
  // process.
  http.easySetopt(handle, CURLOPT_NOSIGNAL, 1L);
  http.easySetopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(kWhmTimeLimit.count() * 1000));
  // The host's proxy variables are not the administrator's choice for this request.
  http.easySetopt(handle, CURLOPT_PROXY, "");
  http.easySetopt(handle, CURLOPT_SSL_VERIFYPEER, query.insecureTls ? 0L : 1L);
  http.easySetopt(handle, CURLOPT_SSL_VERIFYHOST, query.insecureTls ? 0L : 2L);
  http.easySetopt(handle, CURLOPT_ERRORBUFFER, errorText.data());
  http.easySetopt(handle, CURLOPT_WRITEFUNCTION, whmKeepBody);
  http.easySetopt(handle, CURLOPT_WRITEDATA, &body);

  // libcurl keeps a pointer to this list rather than a copy, so it has to live until easyPerform
  // returns.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, http.slistFreeAll);
  std::string authorization;
  if (!query.apiToken.empty()) {
    authorization = fmt::format("Authorization: whm {}:{}", query.username, query.apiToken);
    headers.reset(http.slistAppend(nullptr, authorization.c_str()));
    http.easySetopt(handle, CURLOPT_HTTPHEADER, headers.get());
  } else {
    http.easySetopt(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    http.easySetopt(handle, CURLOPT_USERNAME, query.username.c_str());
    http.easySetopt(handle, CURLOPT_PASSWORD, query.password.c_str());
  }

  const CURLcode rc = http.easyPerform(handle);
  // A write error with body.cut set is the cap at work, so the kept bytes are still decoded.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && body.cut)) {
    // The error buffer holds the more precise text but may stay empty, hence the fallback to the
    // general text for the code. The URL in the message carries no credentials.
    const std::string_view detail = errorText[0] != '\0' ? errorText.data() : http.easyStrerror(rc);
    return fail(ErrorKind::Remote, fmt::format("Get \"{}\": {}", url, detail));
  }
  long status = 0;
  http.easyGetinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // Other statuses are not judged here: their body has to pass whmDecode like any answer.
  if (status == 401 || status == 403) return fail(ErrorKind::Remote, "authentication failed");
  return whmDecode(body.bytes);
}

}  // namespace korvel::system
