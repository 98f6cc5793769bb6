// Making a hosting account on the host and in the panel: the host steps, the lock that keeps
// creations apart, the all-or-nothing provisioning routine and the choice of a free user name.
// The administrators' form, the command line and the domain routes share these.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/config.h"
#include "database/db.h"

namespace korvel::accounts {

// The host steps of provisioning, each replaceable so that tests can force a failure at any one
// of them; the defaults are the real host operations.
struct ProvisionHost {
  std::function<Result<void>(std::string_view username)> createUser;
  std::function<Result<void>(std::string_view username)> deleteUser;
  // The account's PHP folders and its pool of the default PHP version, then the site's vhost.
  std::function<Result<void>(std::string_view username)> writePool;
  std::function<Result<void>(std::string_view username)> removePools;
  std::function<Result<void>(std::string_view domain, std::string_view documentRoot, std::string_view nginxDir)>
      writeVhost;
  std::function<Result<void>(std::string_view domain, std::string_view nginxDir)> removeVhost;
  std::function<Result<void>(std::string_view user, std::string_view password)> ensureDBUser;
  std::function<Result<void>(std::string_view user)> dropDBUser;
  std::function<Result<std::string>(std::string_view password)> hashPassword;
};
const ProvisionHost& realProvisionHost();

// Makes the account on the host and in the panel, all or nothing: the system user, the PHP pool
// and vhost of the primary domain, the account's own MariaDB user, then its four panel rows in
// one transaction. A failure runs the undo steps of what was made, newest first, and returns
// "<step>: <cause>". An empty package id takes the cheapest package. Callers hold
// ProvisionLock from their name and domain checks to the end of this call.
Result<std::string> provisionAccount(database::DB& db, const config::Config& cfg, std::string_view username,
                                     std::string_view email, std::string_view domain, std::string_view password,
                                     std::string packageID, const ProvisionHost& host = realProvisionHost());

// Serialises account creation across the service and the command line, so that two creations
// never claim one name or domain and undo each other's host objects.
class ProvisionLock {
 public:
  static Result<ProvisionLock> Acquire();
  ProvisionLock(ProvisionLock&&) noexcept;
  ProvisionLock& operator=(ProvisionLock&&) = delete;
  ProvisionLock(const ProvisionLock&) = delete;
  ProvisionLock& operator=(const ProvisionLock&) = delete;
  ~ProvisionLock();

 private:
  ProvisionLock() = default;
  struct Held;
  std::unique_ptr<Held> held_;
};

// A name for a new account from the wish (or the domain): lower-case letters and digits, "u"
// before a leading digit, at most 10 characters, then 1, 2, ... appended until the name is free
// in the panel, not reserved, and not in use on the host. A failed read of the panel's names is
// an error: taking it for "free" would hand out a name another account holds.
Result<std::string> generateUniqueUsername(database::DB& db, std::string_view domain, std::string_view wish);

// The domain as the panel keeps it: trimmed and in lower case.
std::string normalisedDomain(std::string_view domain);

// The folder an account's primary site is served from.
std::string publicHtmlOf(std::string_view username);

// Log rotation for every account's site logs; a failure is a warning in the service log.
void refreshLogRotation(database::DB& db);

}  // namespace korvel::accounts
