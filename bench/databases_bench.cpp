// Driver for bench/databases: the administrators' whole-server database listing (adoption of the
// server's databases and users, then the two recorded lists) against a MariaDB server given by
// its socket.
//   databases_bench seed <panel.db> <accounts>     the panel database with that many accounts
//   databases_bench list <panel.db> <socket>       one listing; prints the counts
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "config/config.h"
#include "database/database_store.h"
#include "database/db.h"
#include "handlers/databases.h"
#include "system/host_form.h"
#include "system/mariadb.h"

namespace {

int benchSeed(const std::string& path, int accounts) {
  auto db = korvel::database::DB::New(path);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().message().c_str());
    return 1;
  }
  auto done = (*db)->transaction([&](SQLite::Database& tx) -> korvel::Result<void> {
    TRY(korvel::database::exec(tx, "INSERT OR IGNORE INTO packages (id, name) VALUES ('p', 'p')"));
    for (int i = 0; i < accounts; ++i) {
      const std::string name = fmt::format("acct{}", i);
      TRY(korvel::database::exec(
          tx, "INSERT OR IGNORE INTO accounts (id, username, email, domain, package_id) VALUES (?, ?, 'e', ?, 'p')",
          name, name, name + ".test"));
    }
    return {};
  });
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().message().c_str());
    return 1;
  }
  return 0;
}

int benchList(const std::string& path, const std::string& socket) {
  korvel::system::setDevModeForTesting(false);
  korvel::system::SetMySQLClient({.connectionArgs = {"--socket=" + socket, "--user=root"}});
  auto db = korvel::database::DB::New(path);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().message().c_str());
    return 1;
  }
  korvel::handlers::DBHandler handler(**db, korvel::config::Config{});
  handler.syncAll();
  korvel::database::DatabaseStore store(**db);
  auto databases = store.Databases("");
  auto users = store.Users("");
  if (!databases || !users) return 1;
  std::printf("%zu databases, %zu users\n", databases->size(), users->size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "seed" && argc == 4) return benchSeed(argv[2], std::atoi(argv[3]));
  if (mode == "list" && argc == 4) return benchList(argv[2], argv[3]);
  std::fprintf(stderr, "usage: databases_bench seed <panel.db> <accounts> | list <panel.db> <socket>\n");
  return 2;
}
