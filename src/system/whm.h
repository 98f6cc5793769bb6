// The account list of a cPanel/WHM server through its JSON API (listaccts), over HTTPS only:
// certificate checks on unless the administrator turns them off for one request, no redirects,
// 30 seconds for the whole exchange and at most 20 MiB of answer read. The credentials travel
// only in the request's Authorization header, never in an argument vector, a log or an error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace korvel::system {

struct WhmQuery {
  std::string host;  // already checked with ValidHostname
  int port = 0;      // 0 means 2087
  std::string username;
  std::string password;
  std::string apiToken;  // when set: "Authorization: whm <username>:<token>" instead of basic auth
  bool insecureTls = false;
};

// One entry of the answer's data.acct, with WHM's own member names.
struct WhmAcct {
  std::string user;
  std::string domain;
  std::string plan;
  std::string diskused;
  std::string disklimit;
  std::string email;
  std::string ip;
  std::string startdate;
  std::int64_t suspended = 0;
};

inline constexpr std::size_t kWhmBodyCap = std::size_t{20} << 20;
inline constexpr std::chrono::seconds kWhmTimeLimit{30};

// The transport's error text for a failed exchange, "authentication failed" for 401 and 403,
// "unexpected WHM response" for a body whose first JSON value (within the first 20 MiB) is not
// the expected object; else the entries in WHM's order.
Result<std::vector<WhmAcct>> FetchWhmAccounts(const WhmQuery& query);

}  // namespace korvel::system
