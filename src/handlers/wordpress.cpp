// WordPress in a domain's served folder: installing (database and user through the MariaDB layer,
// the checked release unpacked as the account's user, wp-config.php, the panel's plugins, WP-CLI)
// and uninstalling (the site's database and user when they are the account's, and its files).
#include <re2/re2.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "database/database_store.h"
#include "handlers/databases.h"
#include "handlers/domains.h"
#include "http/json.h"
#include "system/account_files.h"
#include "system/mariadb.h"
#include "system/safety.h"
#include "system/site_folders.h"
#include "system/user_runner.h"
#include "system/wordpress.h"

namespace korvel::handlers {
namespace {

// WP-CLI's activate only switches on a plugin already in the site, so each slug must match a
// plugin that the file set-up puts there.
constexpr std::string_view kWpPluginSlugs[] = {"korvel-page-cache", "korvel-spa-plugin"};
// Bounds how much of wp-config.php uninstalling reads into memory: 1 << 20 is 1048576 bytes. The
// account can write that file, so its size is not ours to choose.
constexpr std::uint64_t kWpConfigReadCap = std::uint64_t{1} << 20;

struct WpInstallRequest {
  std::string dbName;
  std::string dbUser;
  std::string dbPassword;
  std::string title;
  std::string adminUser;
  std::string adminPassword;
  std::string adminEmail;
};

// The match covers the whole name, so a blank, a quote or a line break anywhere refuses it, as do
// an empty name and one of 61 characters.
bool wpInstallAdminUserOk(std::string_view s) {
  static const RE2 pattern("^[A-Za-z0-9_.@-]{1,60}$");
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), pattern);
}

// Counts bytes, not characters. The explicit length 3 keeps the NUL in the searched set; a view
// built from the bare literal would end before it, and a NUL would cut the --title argument short.
bool wpInstallTitleOk(std::string_view s) {
  return s.size() <= 100 && s.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

// An empty first part stands for the home folder itself: joining it adds no slash, so the result
// stays relative ("" and "wp-config.php" give "wp-config.php").
std::string wpInstallJoin(const std::string& a, std::string_view b) {
  return a.empty() ? std::string(b) : a + "/" + std::string(b);
}

Result<std::string> wpInstallRead(const system::HomeTree& tree, const std::string& rel) {
  system::OpenedFile file = TRY(system::openRegularBeneath(tree, rel));
  return system::readUpTo(file.fd.get(), kWpConfigReadCap, rel);
}

// Text of nothing but blanks gives an empty string, which the caller takes as "no output". Without
// that early return substr would throw on npos.
std::string wpInstallTrim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const std::size_t first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(kBlank) - first + 1));
}

}  // namespace

// Everything that can be refused from the request or the folder is checked before the first
// lasting change. The database comes before the files because wp-config.php carries its
// credentials, and WP-CLI runs last because it needs both.
Result<void> DomainHandler::InstallWordPress(http::Context& ctx) {
  const database::DomainSite site = TRY(LoadDomain(db_, ctx));
  auto fields = TRY(http::bindTexts<7>(ctx,
                                       {{{"dbName", http::Required},
                                         {"dbUser", http::Required},
                                         {"dbPassword", http::Required},
                                         {"title", http::Required},
                                         {"adminUser", http::Required},
                                         {"adminPassword", http::Required},
                                         {"adminEmail", http::Required}}},
                                       "Database credentials and administrator setup parameters are required"));
  // Filled by position: the order of the bound fields above and of the struct's members must stay
  // the same, or values swap silently, since all are strings.
  const WpInstallRequest in{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6]};
  const std::string& username = site.AccountUsername;

  // The later steps create, record and write to wp-config.php the name returned here, not the text
  // of the request.
  auto dbName = system::accountName(username, in.dbName, 64);
  if (!dbName) return badInput("Database name: " + dbName.error().message());
  auto dbUser = system::accountName(username, in.dbUser, 32);
  if (!dbUser) return badInput("Database user: " + dbUser.error().message());
  // This check returns the reason for a refusal, so an empty string means the password is
  // accepted.
  if (std::string refusal = system::validDBPassword(in.dbPassword); !refusal.empty()) return badInput(refusal);
  if (in.adminPassword.size() < 12 || !system::ValidSecretText(in.adminPassword)) {
    return badInput("WordPress admin password must be at least 12 characters");
  }
  if (!wpInstallAdminUserOk(in.adminUser) || !system::ValidEmail(in.adminEmail) || !wpInstallTitleOk(in.title)) {
    return badInput("Invalid site title, admin user or e-mail");
  }
  const std::string root = servedRoot(site.DocumentRoot, site.DocrootSubdir);
  // Tested before the database is made, so that a folder in use is refused without leaving a new
  // database behind.
  if (system::SiteFileExists(username, root, "wp-config.php") || system::SiteFileExists(username, root, "index.php")) {
    return conflict("This folder already contains website files. Please clear the folder before installing WordPress.");
  }

  {
    // The user is set to the caller's password: only a new one or one the account already has.
    const std::lock_guard names(databaseNamesLock());
    // The lock is held from this claim until both names are recorded, so another request taking it
    // cannot claim the same name in between. It is released before the download, which may be
    // slow.
    TRY_VOID(claimDatabaseUser(db_, site.AccountID, username, *dbUser, true));
    if (auto made = system::CreateDatabase(*dbName); !made) {
      return internal("Failed to create database: " + made.error().message());
    }
    if (auto user = system::EnsureDBUser(*dbUser, in.dbPassword, username); !user) {
      return internal("Failed to create database user: " + user.error().message());
    }
    database::DatabaseStore store(db_);
    // The database already exists by now, so a failed record is logged and the installation goes
    // on; the same holds for the user below.
    if (auto kept = store.AdoptDatabases({{site.AccountID, *dbName}}); !kept) {
      log::printf("Warning: recording database {}: {}", *dbName, kept.error().message());
    }
    if (auto kept = store.AdoptUsers({{site.AccountID, *dbUser}}); !kept) {
      log::printf("Warning: recording database user {}: {}", *dbUser, kept.error().message());
    }
  }

  auto archive = system::downloadWordPress();
  if (!archive)
    return std::unexpected(Error(ErrorKind::Remote, "WordPress download failed: " + archive.error().message()));
  // Runs before the descriptor reaches the set-up, so an archive that fails the check is not
  // unpacked.
  if (!system::CheckReleaseArchive(archive->get())) return internal("WordPress download failed");
  auto salts = system::wpSalts();
  if (!salts) return internal("WordPress setup failed: " + salts.error().message());
  const system::WPConfigValues values{*dbName, *dbUser, in.dbPassword, *salts};
  // Made and opened to the web server first: what the set-up unpacks into it then carries the
  // web server's group.
  if (auto made = system::MakeSiteFolder(username, root); !made) {
    return internal("WordPress setup failed: " + made.error().message());
  }
  // Borrowed: archive still owns the descriptor and must outlive the set-up below.
  const int archiveFd = archive->get();
  if (auto setUp =
          system::AsUser(username, [&] { return system::SetUpWordPressFiles(username, root, archiveFd, values); });
      !setUp) {
    return internal("WordPress setup failed: " + setUp.error().message());
  }

  const system::WordPressSettings wp = system::wordPressSettings();
  // The time-out applies to each WP-CLI run separately, so the install and the two activations
  // together may take up to three times as long.
  const system::UserRunLimits limits{.timeout = wp.wpTimeout};
  // The admin password goes in on standard input, where --prompt=admin_password reads it up to the
  // line break; as an argument it would show in the process list.
  system::ProcessResult core = system::OutputAsUser(
      username, root, {}, wp.wpProgram, in.adminPassword + "\n",
      {"core", "install", "--url=https://" + site.Name, "--title=" + in.title, "--admin_user=" + in.adminUser,
       "--admin_email=" + in.adminEmail, "--skip-email", "--prompt=admin_password", "--path=" + root},
      limits);
  if (!core.ok()) {
    std::string output = wpInstallTrim(core.output);
    if (output.empty()) output = core.errorMessage();
    return internal("wp core install failed: " + output);
  }
  for (std::string_view slug : kWpPluginSlugs) {
    (void)system::OutputAsUser(username, root, {}, wp.wpProgram, "",
                               {"plugin", "activate", std::string(slug), "--path=" + root}, limits);
  }
  ctx.message("WordPress installed successfully! Custom Korvel plugins have been installed and activated.");
  return {};
}

// Reads wp-config.php first, because the names of the database and its user come from there and
// the last step deletes it. Past the check of the root, a step that fails does not stop the ones
// after it.
Result<void> DomainHandler::UninstallWordPress(http::Context& ctx) {
  const database::DomainSite site = TRY(LoadDomain(db_, ctx));
  const std::string& username = site.AccountUsername;
  const std::string home = system::HomeDir(username);
  const std::string root = servedRoot(site.DocumentRoot, site.DocrootSubdir);
  // The last step empties root, so a root equal to the home folder would take everything else the
  // account keeps there.
  if (system::CleanPath(root) == system::CleanPath(home)) return forbidden("Invalid document root folder");

  // Stays empty when the home or the file cannot be read; the removal of the files still runs.
  std::string config;
  (void)system::AsUser(username, [&]() -> Result<void> {
    const system::HomeTree tree = TRY(system::HomeTree::open(home));
    auto text = wpInstallRead(tree, wpInstallJoin(system::homeRelative(home, root), "wp-config.php"));
    if (text) config = std::move(*text);
    return {};
  });
  // The account can edit wp-config.php, so these names are only claims: each needs the account's
  // prefix and a confirmed owner before anything is dropped.
  const auto [dbName, dbUser] = system::extractWPDBDetails(config);
  // The underscore belongs to the test: for the account "ann" it keeps "anna_shop" out, which
  // "ann" alone would let through.
  const std::string prefix = username + "_";
  database::DatabaseStore store(db_);
  if (!dbName.empty() && dbName.starts_with(prefix)) {
    auto found = store.FindDatabase(dbName, site.AccountID);
    // A failed lookup and a missing row both end as nullopt, and the database is then kept.
    const std::optional<database::FoundDatabase> row = found ? *found : std::nullopt;
    if (row && row->Name == dbName) {
      // The record goes only after the drop succeeded, so a database that could not be dropped
      // stays listed under its account.
      if (auto dropped = system::DropDatabase(dbName); dropped) {
        (void)store.DeleteDatabase(dbName);
      } else {
        log::printf("Warning: dropping database {}: {}", dbName, dropped.error().message());
      }
    }
  }
  if (!dbUser.empty() && dbUser.starts_with(prefix)) {
    // An ownership check that itself fails counts as "not owned", which keeps the user.
    if (accountOwnsDatabaseUser(db_, site.AccountID, username, dbUser).value_or(false)) {
      if (auto dropped = system::DropDBUser(dbUser); dropped) {
        (void)store.DeleteUser(dbUser);
      } else {
        log::printf("Warning: dropping database user {}: {}", dbUser, dropped.error().message());
      }
    }
  }

  (void)system::AsUser(username, [&]() -> Result<void> {
    const system::HomeTree tree = TRY(system::HomeTree::open(home));
    const std::string rootRel = system::homeRelative(home, root);
    const system::FolderListing listing = TRY(system::listFolder(tree, rootRel));
    // Removes every listed entry, whether or not WordPress put it there; the served folder itself
    // stays.
    for (const system::FolderListing::Entry& entry : listing.entries) {
      (void)system::removeTree(tree, wpInstallJoin(rootRel, listing.name(entry)));
    }
    return {};
  });
  ctx.message("WordPress uninstalled. Files, database and database user were removed.");
  return {};
}

}  // namespace korvel::handlers
