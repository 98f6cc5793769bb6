/*
 * Creates a hosting account from one command-line request, in two stages. The request is first
 * checked against the configuration and the package table. The checks another creation could
 * invalidate then run under ProvisionLock, which stays held through provisioning and the optional
 * docroot step. Before provisioning succeeds, a failure returns empty credentials; after it, a
 * docroot failure returns them along with the error.
 */
#include "accounts/create.h"

#include <fmt/format.h>

#include "accounts/provision.h"
#include "common/escape.h"
#include "database/domain_store.h"
#include "database/package_store.h"
#include "system/nginx.h"
#include "system/panel_ssl.h"
#include "system/safety.h"
#include "system/site_folders.h"

namespace korvel::accounts {
namespace {

// name lies under other, or other under name ("a.b.example" and "b.example").
bool createDomainsNested(std::string_view name, std::string_view other) {
  // The length test needs at least one character before the dot, so equal names are not nested.
  // The dot test stops at label borders: "notb.example" ends with "b.example", but the character
  // before that is "t", so it does not lie under it.
  auto under = [](std::string_view inner, std::string_view outer) {
    return inner.size() > outer.size() + 1 && inner.ends_with(outer) && inner[inner.size() - outer.size() - 1] == '.';
  };
  return under(name, other) || under(other, name);
}

}  // namespace

// An equal name passes here, so a caller needs NameExists as well to catch exact duplicates.
Result<void> RefuseDomainOverlap(database::DB& db, std::string_view name, std::string_view accountID) {
  auto others = database::DomainStore(db).NamesOfOtherAccounts(accountID);
  if (!others) return internal("Failed to check the domains of other accounts: " + others.error().message());
  for (const std::string& other : *others) {
    if (createDomainsNested(name, other)) return forbidden("This name overlaps a domain owned by another account");
  }
  return {};
}

CreateAccountOutcome CreateAccountCommand(database::DB& db, const config::Config& cfg,
                                          const CreateAccountOptions& options) {
  auto failed = [](std::string text) {
    return CreateAccountOutcome{.Username = {}, .Password = {}, .Failure = Error(ErrorKind::BadInput, std::move(text))};
  };
  auto failedWith = [](const Error& error) {
    return CreateAccountOutcome{.Username = {}, .Password = {}, .Failure = error};
  };
  // Normalised before any check, because the same string is then compared, looked up, written to
  // the vhost and stored.
  const std::string domain = normalisedDomain(options.Domain);
  if (!system::ValidDomain(domain)) return failed(fmt::format("invalid domain name {}", system::QuotedText(domain)));
  if (auto own = system::RefusePanelHostName(domain, cfg); !own) return failedWith(own.error());
  if (auto suffix = config::RefusePublicSuffix(cfg.PublicSuffixes.get(), domain); !suffix) {
    return failedWith(suffix.error());
  }
  if (!system::ValidEmail(options.Email)) {
    return failed(fmt::format("invalid e-mail address {}", system::QuotedText(options.Email)));
  }
  // " /app/public/ " becomes "app/public", while "/" becomes empty and so means public_html
  // itself.
  std::string docroot(text::trimUnicodeSpace(options.Docroot));
  while (!docroot.empty() && docroot.front() == '/') docroot.erase(docroot.begin());
  while (!docroot.empty() && docroot.back() == '/') docroot.pop_back();
  if (!docroot.empty() && !system::ValidDocrootSubdir(docroot)) {
    return failed("--docroot must be a relative folder like public or app/public");
  }
  std::string packageID;
  if (!options.Package.empty()) {
    // The outer result is a failed read and the inner optional a package that does not exist; they
    // are reported differently.
    auto found = database::PackageStore(db).FindIDByIDOrName(options.Package);
    if (!found) return {.Username = {}, .Password = {}, .Failure = found.error()};
    const std::optional<std::string>& id = *found;
    if (!id.has_value()) return failed(fmt::format("package {} not found", system::QuotedText(options.Package)));
    packageID = *id;
  }

  // Taken before the domain and username are looked up, so that neither answer can go stale before
  // provisioning uses it. It is released on every return.
  auto lock = ProvisionLock::Acquire();
  if (!lock) return failedWith(lock.error());
  const Result<bool> domainTaken = database::DomainStore(db).NameExists(domain);
  if (!domainTaken) return failedWith(domainTaken.error());
  // A vhost without a panel row also counts as taken; otherwise the undo of a later failure could
  // remove a vhost this call did not make.
  if (*domainTaken || system::VhostExists(domain, cfg.NginxConfigDir)) {
    return failed(fmt::format("domain {} already exists", domain));
  }
  if (auto apart = RefuseDomainOverlap(db, domain, ""); !apart) return failedWith(apart.error());
  auto password = system::RandomPassword(24);
  if (!password) return failedWith(password.error());
  const Result<std::string> user = generateUniqueUsername(db, domain, options.Username);
  if (!user) return failedWith(user.error());
  if (auto made = provisionAccount(db, cfg, *user, options.Email, domain, *password, packageID); !made) {
    return failedWith(made.error());
  }
  refreshLogRotation(db);

  CreateAccountOutcome outcome{.Username = *user, .Password = *password, .Failure = std::nullopt};
  if (docroot.empty()) return outcome;
  const std::string folder = publicHtmlOf(*user) + "/" + docroot;
  // Provisioning has already written a vhost for public_html. The folder is made first, and the
  // vhost is pointed at it only if that worked.
  Result<void> served = system::MakeSiteFolder(*user, folder);
  if (served) served = system::WriteNginxConfig(domain, folder, cfg.NginxConfigDir, "default");
  if (!served) {
    outcome.Failure = Error(ErrorKind::Internal, fmt::format("account created, but docroot {} failed: {}", docroot,
                                                             served.error().message()));
    return outcome;
  }
  (void)database::DomainStore(db).SetDocrootSubdir(domain, docroot, database::now());
  return outcome;
}

}  // namespace korvel::accounts
