/*
 * Builds an account as a chain of host steps ending in the panel's rows, and takes the chain back
 * when a link fails. Each finished host step leaves its reversal in an UndoList, which the next
 * failure runs. The host steps are called through ProvisionHost, whose default set forwards to the
 * system and auth functions. Callers take ProvisionLock first, choose the username under it, then
 * provision; log rotation is refreshed afterwards, since it reads the saved usernames.
 */
#include "accounts/provision.h"

#include <fmt/format.h>

#include <mutex>
#include <ranges>
#include <vector>

#include "auth/password.h"
#include "common/escape.h"
#include "common/log.h"
#include "config/paths.h"
#include "database/account_store.h"
#include "database/package_store.h"
#include "database/uuid.h"
#include "system/files.h"
#include "system/linux_user.h"
#include "system/mariadb.h"
#include "system/nginx.h"
#include "system/phpfpm.h"
#include "system/safety.h"

namespace korvel::accounts {
namespace {

// Limits the base only; an appended number comes on top, so a ten-character base can become
// "abcdefghij12".
constexpr std::size_t kUsernameBaseMax = 10;

// Lower-case letters and digits of the text, everything else dropped.
std::string usernameLetters(std::string_view text) {
  // "My-Shop.example" gives "myshopexample". Bytes outside ASCII match neither range and are
  // dropped, so the result can be empty.
  std::string out;
  for (char c : text) {
    c = text::asciiLower(c);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

// One step's failure: the undo steps run newest first, then "<step>: <cause>".
class UndoList {
 public:
  void add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  // The returned kind is Internal whatever the cause's kind was; only the cause's message is kept.
  // Clearing the list keeps a step from running twice.
  Error fail(std::string_view what, const Error& cause) {
    for (const auto& step : std::ranges::reverse_view(steps_)) step();
    steps_.clear();
    return Error(ErrorKind::Internal, fmt::format("{}: {}", what, cause.message()));
  }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace

std::string publicHtmlOf(std::string_view username) { return system::HomeDir(username) + "/public_html"; }

std::string normalisedDomain(std::string_view domain) { return text::asciiLower(text::trimUnicodeSpace(domain)); }

// The object is static because provisionAccount binds its default argument to this reference.
const ProvisionHost& realProvisionHost() {
  static const ProvisionHost host{
      .createUser = [](std::string_view u) { return system::CreateLinuxUser(u); },
      .deleteUser = [](std::string_view u) { return system::DeleteLinuxUser(u); },
      .writePool = [](std::string_view u) -> Result<void> {
        // The folders come first, and a failure there ends the step before a pool is written.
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

// A null process means the mutex was not locked through this object, and the destructor then
// leaves it alone.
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
  // Recorded before the file lock is tried: if that fails, the destructor of the local lock still
  // unlocks the mutex.
  lock.held_->process = &processLock;
  auto file = system::lockFile(config::dataDir() + "/provision.lock");
  if (!file) return std::unexpected(file.error());
  lock.held_->file = std::move(*file);
  return lock;
}

// Moving empties the source's held_, so only the final owner releases. It is defaulted here
// because Held is an incomplete type in the header.
ProvisionLock::ProvisionLock(ProvisionLock&&) noexcept = default;

// The file is released before the mutex, so the next thread to get the mutex does not meet this
// one's file lock still held. A std::mutex must be unlocked by the thread that locked it, so a
// lock has to be destroyed on the thread that acquired it.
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
  // The undo steps capture these copies by reference, which holds because they run only from
  // undo.fail inside this call.
  const std::string user(username);
  const std::string site(domain);
  const std::string nginxDir = cfg.NginxConfigDir;
  UndoList undo;

  if (auto made = host.createUser(user); !made) {
    return std::unexpected(undo.fail("Failed to create system user", made.error()));
  }
  // Registered only after success: if createUser fails, for instance because the name exists, no
  // user is deleted.
  undo.add([&] { (void)host.deleteUser(user); });

  // The site's PHP pool comes with its vhost: a vhost whose socket has no pool serves errors.
  Result<void> web = host.writePool(user);
  // The pool's undo is added before the vhost is tried, so a vhost failure removes the pool too.
  // Both steps report under the same "Failed to configure web server" text.
  if (web) undo.add([&] { (void)host.removePools(user); });
  if (web) web = host.writeVhost(site, publicHtmlOf(user), nginxDir);
  if (!web) return std::unexpected(undo.fail("Failed to configure web server", web.error()));
  undo.add([&] { (void)host.removeVhost(site, nginxDir); });

  // The MariaDB user gets the same password as the panel login; the panel row below keeps only its
  // hash.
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
  // Saving comes last because the undo list has no step for panel rows: nothing that can fail may
  // follow it. On success the undo steps are discarded without running.
  if (auto saved = database::AccountStore(db).InsertProvisioned(row); !saved) {
    return std::unexpected(undo.fail("Failed to save account", saved.error()));
  }
  return row.AccountID;
}

// The letter goes in before the cut and counts towards the limit: with no wish,
// "9lives-shop.example" becomes "u9livesshopexample" and then "u9livessho".
Result<std::string> generateUniqueUsername(database::DB& db, std::string_view domain, std::string_view wish) {
  std::string base = usernameLetters(wish);
  if (base.empty()) base = usernameLetters(domain);
  if (base.empty()) base = "user";
  if (base.front() >= '0' && base.front() <= '9') base.insert(base.begin(), 'u');
  if (base.size() > kUsernameBaseMax) base.resize(kUsernameBaseMax);

  database::AccountStore accounts(db);
  // The panel is asked first; the name rules and the host are consulted only for a name it does
  // not hold.
  auto taken = [&](const std::string& name) -> Result<bool> {
    if (TRY(accounts.UsernameTaken(name))) return true;
    return !system::CheckNewAccountName(name) || system::NameTakenOnHost(name);
  };
  // The bare base is tried first, then base1, base2 and so on. There is no upper bound: the loop
  // ends at a free name or a failed read.
  for (std::uint64_t n = 0;; ++n) {
    std::string candidate = n == 0 ? base : base + std::to_string(n);
    auto inUse = taken(candidate);
    if (!inUse) return std::unexpected(Error::wrap(ErrorKind::Internal, "Failed to choose a username", inUse.error()));
    if (!*inUse) return candidate;
  }
}

// Passes the full list of usernames rather than one addition, so a new account is covered only if
// its row is already saved. When the names cannot be read, the existing rotation setup is left as
// it is.
void refreshLogRotation(database::DB& db) {
  auto names = database::AccountStore(db).Usernames();
  if (!names) return;
  if (auto done = system::SetupLogRotation(*names); !done) {
    log::printf("Warning: log rotation not updated: {}", done.error().message());
  }
}

}  // namespace korvel::accounts
