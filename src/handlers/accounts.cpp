#include "handlers/accounts.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <ranges>

#include "audit/audit.h"
#include "auth/middleware.h"
#include "auth/password.h"
#include "common/escape.h"
#include "common/log.h"
#include "config/paths.h"
#include "database/account_store.h"
#include "database/domain_store.h"
#include "database/package_store.h"
#include "database/uuid.h"
#include "handlers/routes.h"
#include "http/json.h"
#include "system/files.h"
#include "system/linux_user.h"
#include "system/mariadb.h"
#include "system/nginx.h"
#include "system/phpfpm.h"
#include "system/safety.h"
#include "system/site_folders.h"
#include "system/usage.h"
#include "system/user_runner.h"

namespace korvel::handlers {
namespace {

constexpr std::size_t kUsernameBaseMax = 10;

std::string publicHtmlOf(std::string_view username) { return system::HomeDir(username) + "/public_html"; }

// Lower-case letters and digits of the text, everything else dropped.
std::string usernameLetters(std::string_view text) {
  std::string out;
  for (char c : text) {
    c = text::asciiLower(c);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

std::string normalisedDomain(std::string_view domain) { return text::asciiLower(text::trimUnicodeSpace(domain)); }

// One step's failure: the undo steps run newest first, then "<step>: <cause>".
class UndoList {
 public:
  void add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  Error fail(std::string_view what, const Error& cause) {
    for (const auto& step : std::ranges::reverse_view(steps_)) step();
    steps_.clear();
    return Error(ErrorKind::Internal, fmt::format("{}: {}", what, cause.message()));
  }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace

// --- Provisioning ---

const ProvisionHost& realProvisionHost() {
  static const ProvisionHost host{
      .createUser = [](std::string_view u) { return system::CreateLinuxUser(u); },
      .deleteUser = [](std::string_view u) { return system::DeleteLinuxUser(u); },
      .writePool = [](std::string_view u) -> Result<void> {
        TRY_VOID(system::EnsureAccountDirs(u));
        return system::WritePHPPool(u, "default");
      },
      .removePools = [](std::string_view u) { return system::RemovePHPPools(u); },
      .writeVhost = [](std::string_view domain, std::string_view root,
                       std::string_view dir) { return system::WriteNginxConfig(domain, root, dir, "default"); },
      .removeVhost = [](std::string_view domain,
                        std::string_view dir) { return system::RemoveNginxConfig(domain, dir); },
      .ensureDBUser = [](std::string_view u,
                         std::string_view password) { return system::EnsureDBUser(u, password, u); },
      .dropDBUser = [](std::string_view u) { return system::DropDBUser(u); },
      .hashPassword = [](std::string_view password) { return auth::HashPassword(password); },
  };
  return host;
}

struct ProvisionLock::Held {
  std::mutex* process = nullptr;
  system::FileDescriptor file;
};

Result<ProvisionLock> ProvisionLock::Acquire() {
  static std::mutex processLock;
  ProvisionLock lock;
  lock.held_ = std::make_unique<Held>();
  // The mutex keeps this process's own creations in line (flock is per open file, so two
  // threads would each get it); the file keeps the command line and the service apart.
  processLock.lock();
  lock.held_->process = &processLock;
  auto file = system::lockFile(config::dataDir() + "/provision.lock");
  if (!file) return std::unexpected(file.error());
  lock.held_->file = std::move(*file);
  return lock;
}

ProvisionLock::ProvisionLock(ProvisionLock&&) noexcept = default;

ProvisionLock::~ProvisionLock() {
  if (held_ && held_->process) {
    held_->file.reset();
    held_->process->unlock();
  }
}

Result<std::string> provisionAccount(database::DB& db, const config::Config& cfg, std::string_view username,
                                     std::string_view email, std::string_view domain, std::string_view password,
                                     std::string packageID, const ProvisionHost& host) {
  if (packageID.empty()) packageID = TRY(database::PackageStore(db).CheapestID()).value_or("");
  const std::string user(username);
  const std::string site(domain);
  const std::string nginxDir = cfg.NginxConfigDir;
  UndoList undo;

  if (auto made = host.createUser(user); !made) {
    return std::unexpected(undo.fail("Failed to create system user", made.error()));
  }
  undo.add([&] { (void)host.deleteUser(user); });

  // The site's PHP pool comes with its vhost: a vhost whose socket has no pool serves errors.
  Result<void> web = host.writePool(user);
  if (web) undo.add([&] { (void)host.removePools(user); });
  if (web) web = host.writeVhost(site, publicHtmlOf(user), nginxDir);
  if (!web) return std::unexpected(undo.fail("Failed to configure web server", web.error()));
  undo.add([&] { (void)host.removeVhost(site, nginxDir); });

  if (auto dbUser = host.ensureDBUser(user, password); !dbUser) {
    return std::unexpected(undo.fail("Failed to create database user", dbUser.error()));
  }
  undo.add([&] { (void)host.dropDBUser(user); });

  auto hash = host.hashPassword(password);
  if (!hash) return std::unexpected(undo.fail("Failed to hash password", hash.error()));

  database::NewAccount row;
  row.AccountID = database::newUUID();
  row.UserID = database::newUUID();
  row.DomainID = database::newUUID();
  row.DatabaseUserID = database::newUUID();
  row.Username = user;
  row.Email = std::string(email);
  row.Domain = site;
  row.PackageID = packageID;
  row.HomePath = system::HomeDir(user);
  row.DocumentRoot = publicHtmlOf(user);
  row.PasswordHash = *hash;
  row.At = database::now();
  if (auto saved = database::AccountStore(db).InsertProvisioned(row); !saved) {
    return std::unexpected(undo.fail("Failed to save account", saved.error()));
  }
  return row.AccountID;
}

// --- Names and helpers of the accounts area ---

std::string AccountHandler::generateUniqueUsername(std::string_view domain, std::string_view wish) {
  std::string base = usernameLetters(wish);
  if (base.empty()) base = usernameLetters(domain);
  if (base.empty()) base = "user";
  if (base.front() >= '0' && base.front() <= '9') base.insert(base.begin(), 'u');
  if (base.size() > kUsernameBaseMax) base.resize(kUsernameBaseMax);

  database::AccountStore accounts(db_);
  auto taken = [&](const std::string& name) {
    return accounts.UsernameTaken(name).value_or(false) || system::isReservedDBUser(name) ||
           system::IsReservedAccountName(name) || system::NameTakenOnHost(name);
  };
  if (!taken(base)) return base;
  for (std::uint64_t n = 1;; ++n) {
    std::string candidate = base + std::to_string(n);
    if (!taken(candidate)) return candidate;
  }
}

Result<std::string> AccountHandler::accountUser(std::string_view id) {
  auto name = TRY(database::AccountStore(db_).Username(id));
  if (!name) return notFound("Account not found");
  TRY_VOID(system::CheckUsername(*name));
  return *name;
}

void AccountHandler::refreshLogRotation() {
  auto names = database::AccountStore(db_).Usernames();
  if (!names) return;
  if (auto done = system::SetupLogRotation(*names); !done) {
    log::printf("Warning: log rotation not updated: {}", done.error().message());
  }
}

// --- Routes ---

std::unique_ptr<AccountHandler> NewAccountHandler(database::DB& db, const config::Config& cfg) {
  return std::make_unique<AccountHandler>(db, cfg);
}

void registerAccountRoutes(RouteGroups& g, Deps& deps) {
  AccountHandler& a = *deps.accounts;
  const http::Handler fresh = auth::RequireFreshAuth();
  g.admin.get("/accounts", route(a, &AccountHandler::List));
  g.admin.post("/accounts", {fresh}, route(a, &AccountHandler::Create));
  g.admin.post("/accounts/recalculate-usage", route(a, &AccountHandler::RecalculateUsage));
  g.admin.put("/accounts/:id/suspend", {fresh}, route(a, &AccountHandler::Suspend));
  g.admin.put("/accounts/:id/unsuspend", {fresh}, route(a, &AccountHandler::Unsuspend));
  g.admin.del("/accounts/:id", {fresh}, route(a, &AccountHandler::Delete));
  g.admin.post("/accounts/:id/change-password", {fresh}, route(a, &AccountHandler::ChangePassword));
  g.client.get("/account", route(a, &AccountHandler::GetMyAccount));
}

Result<void> AccountHandler::List(http::Context& ctx) {
  if (ctx.request().query("refresh") == "true") (void)system::SyncAllAccountsUsage(db_);
  return answerList(ctx);
}

Result<void> AccountHandler::Create(http::Context& ctx) {
  auto [username, email, password, rawDomain, packageID] =
      TRY(http::bindTexts<5>(ctx,
                             {{{"username", http::Optional},
                               {"email", http::Required},
                               {"password", http::Required},
                               {"domain", http::Required},
                               {"packageId", http::Required}}},
                             "All fields are required (email, password, domain, packageId)"));
  const std::string domain = normalisedDomain(rawDomain);
  if (!system::ValidDomain(domain)) return badInput("Invalid domain name");
  if (!system::ValidEmail(email)) return badInput("Invalid e-mail address");
  if (std::string policy = auth::PasswordPolicy(password); !policy.empty()) return badInput(policy);
  if (!TRY(database::PackageStore(db_).Exists(packageID))) return badInput("Package not found");

  // From the domain check to the commit no other creation may run: it could take the same name
  // or domain, and its undo steps would then remove host objects of this one.
  auto lock = ProvisionLock::Acquire();
  if (!lock) return internal("Failed to create account: " + lock.error().message());
  if (TRY(database::DomainStore(db_).NameExists(domain)) || system::VhostExists(domain, cfg_.NginxConfigDir)) {
    return conflict("Domain already exists");
  }
  const std::string user = generateUniqueUsername(domain, username);
  auto id = provisionAccount(db_, cfg_, user, email, domain, password, packageID);
  if (!id) return std::unexpected(id.error());
  refreshLogRotation();
  nlohmann::ordered_json out{{"id", *id},        {"username", user},   {"email", email},
                             {"domain", domain}, {"status", "active"}, {"message", "Account created successfully"}};
  ctx.json(201, out);
  return {};
}

// --- The command line ---

CreateAccountOutcome CreateAccountCommand(database::DB& db, const config::Config& cfg,
                                          const CreateAccountOptions& options) {
  auto failed = [](std::string text) {
    return CreateAccountOutcome{.Username = {}, .Password = {}, .Failure = Error(ErrorKind::BadInput, std::move(text))};
  };
  const std::string domain = normalisedDomain(options.Domain);
  if (!system::ValidDomain(domain)) return failed(fmt::format("invalid domain name {}", system::QuotedText(domain)));
  if (!system::ValidEmail(options.Email)) {
    return failed(fmt::format("invalid e-mail address {}", system::QuotedText(options.Email)));
  }
  std::string docroot(text::trimUnicodeSpace(options.Docroot));
  while (!docroot.empty() && docroot.front() == '/') docroot.erase(docroot.begin());
  while (!docroot.empty() && docroot.back() == '/') docroot.pop_back();
  if (!docroot.empty() && !system::ValidDocrootSubdir(docroot)) {
    return failed("--docroot must be a relative folder like public or app/public");
  }
  std::string packageID;
  if (!options.Package.empty()) {
    auto found = database::PackageStore(db).FindIDByIDOrName(options.Package);
    std::optional<std::string> id = found ? *found : std::nullopt;
    if (!id.has_value()) return failed(fmt::format("package {} not found", system::QuotedText(options.Package)));
    packageID = id.value();
  }

  auto lock = ProvisionLock::Acquire();
  if (!lock) return {.Username = {}, .Password = {}, .Failure = lock.error()};
  const Result<bool> domainTaken = database::DomainStore(db).NameExists(domain);
  if (!domainTaken) return {.Username = {}, .Password = {}, .Failure = domainTaken.error()};
  if (*domainTaken || system::VhostExists(domain, cfg.NginxConfigDir)) {
    return failed(fmt::format("domain {} already exists", domain));
  }
  auto password = system::RandomPassword(24);
  if (!password) return {.Username = {}, .Password = {}, .Failure = password.error()};
  AccountHandler handler(db, cfg);
  const std::string user = handler.generateUniqueUsername(domain, options.Username);
  if (auto made = provisionAccount(db, cfg, user, options.Email, domain, *password, packageID); !made) {
    return {.Username = {}, .Password = {}, .Failure = made.error()};
  }
  handler.refreshLogRotation();

  CreateAccountOutcome outcome{.Username = user, .Password = *password, .Failure = std::nullopt};
  if (docroot.empty()) return outcome;
  const std::string folder = publicHtmlOf(user) + "/" + docroot;
  Result<void> served = system::MakeSiteFolder(user, folder);
  if (served) served = system::WriteNginxConfig(domain, folder, cfg.NginxConfigDir, "default");
  if (!served) {
    outcome.Failure = Error(ErrorKind::Internal, fmt::format("account created, but docroot {} failed: {}", docroot,
                                                             served.error().message()));
    return outcome;
  }
  (void)database::DomainStore(db).SetDocrootSubdir(domain, docroot, database::now());
  return outcome;
}

}  // namespace korvel::handlers
