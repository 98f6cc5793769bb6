// The command line's account creation: the same checks and provisioning as the administrators'
// form, with a generated password and an optional served sub-folder of public_html.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/config.h"
#include "database/db.h"

namespace korvel::accounts {

// The request of the account create command.
struct CreateAccountOptions {
  std::string Domain;
  std::string Username;
  std::string Email;
  std::string Package;  // id or name; empty: the cheapest
  std::string Docroot;  // sub-folder of public_html to serve; empty: public_html itself
};

// What the account create command gets back: a username and password come with an error only
// when the account exists and a later step failed.
struct CreateAccountOutcome {
  std::string Username;
  std::string Password;
  std::optional<Error> Failure;
};

// Forbidden "This name overlaps a domain owned by another account" when the name lies under a
// domain of an account other than accountID, or such a domain lies under it: a site there would
// answer for, or be shadowed by, names another account holds. An account being created has no id
// yet: "" compares with every domain. Names that cannot be read refuse the name.
Result<void> RefuseDomainOverlap(database::DB& db, std::string_view name, std::string_view accountID);

CreateAccountOutcome CreateAccountCommand(database::DB& db, const config::Config& cfg,
                                          const CreateAccountOptions& options);

}  // namespace korvel::accounts
