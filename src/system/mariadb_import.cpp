// Loading a database dump that came from outside the panel (a backup archive) as a user with
// rights on the one target database only. The administrative user holds every right and
// Debian's MariaDB leaves secure_file_priv unset, so archive SQL run as it could read and write
// host files, create users or change other accounts' databases.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fd_io.h"
#include "config/config.h"
#include "system/dump_definer.h"
#include "system/files.h"
#include "system/mariadb.h"
#include "system/mariadb_internal.h"
#include "system/process.h"
#include "system/safety.h"

namespace korvel::system {

// The loader of one database. The objects a dump defines (views, triggers, routines, events)
// name the loader as their definer, since it may name no one else, so it outlives its load while
// the database holds such objects: locked, with a password nobody keeps, and with rights on that
// one database only, which the objects then run with.
std::string mariadb_detail::dumpLoaderName(std::string_view database) {
  return std::string(kDumpLoaderPrefix) + std::string(database);
}

// On "%" as well, as DropDBUser does: a user of that name on any host is no one's but the loader's.
std::string mariadb_detail::dropDumpLoaderStatements(std::string_view user) {
  std::string sql;
  for (const std::string_view host : {dbUserHosts[0], dbUserHosts[1], std::string_view("%")}) {
    sql += fmt::format("DROP USER IF EXISTS {};\n", SQLString(user) + "@" + SQLString(host));
  }
  return sql;
}

namespace {

// A load may take hours for a large database; a hung server must still not hold a restore for ever.
constexpr std::chrono::hours kDumpLoadLimit{12};

// The database as a grant names exactly it: _ and % are wildcards there.
std::string dumpLoaderGrantTarget(std::string_view database) {
  std::string exact;
  for (const char c : database) {
    if (c == '_' || c == '%') exact += '\\';
    exact += c;
  }
  return SQLIdent(exact);
}

// Whether objects name the loader as their definer. Only its own database can hold such objects:
// it has no rights anywhere else.
Result<bool> dumpLoaderDefinesObjects(std::string_view user) {
  std::vector<std::string> definers;
  definers.reserve(dbUserHosts.size());
  for (const std::string_view host : dbUserHosts) definers.push_back(std::string(user) + "@" + std::string(host));
  const auto objects = TRY(mariadb_detail::databaseObjects(user.substr(kDumpLoaderPrefix.size()), definers));
  return objects.total() > 0;
}

// After a load, or for one a killed process left: dropped when nothing names it, else locked with
// a fresh password, so that whatever password the loaded SQL may have set for itself is gone.
Result<void> retireDumpLoader(std::string_view user) {
  const Result<bool> defines = dumpLoaderDefinesObjects(user);
  std::string sql;
  if (defines && !*defines) {
    sql = mariadb_detail::dropDumpLoaderStatements(user);
  } else {
    const std::string password = TRY(RandomPassword(32));
    for (const std::string_view host : dbUserHosts) {
      sql += fmt::format("ALTER USER IF EXISTS {} IDENTIFIED BY {} ACCOUNT LOCK;\n",
                         SQLString(user) + "@" + SQLString(host), SQLString(password));
    }
  }
  sql += "FLUSH PRIVILEGES;";
  return RunSQL(sql);
}

// Retires the loader and removes its option file when the load ends, whatever the way out.
class DumpLoaderCleanup {
 public:
  DumpLoaderCleanup() = default;
  DumpLoaderCleanup(const DumpLoaderCleanup&) = delete;
  DumpLoaderCleanup& operator=(const DumpLoaderCleanup&) = delete;
  ~DumpLoaderCleanup() {
    if (!optionFile_.empty()) ::unlink(optionFile_.c_str());
    if (!user_.empty()) (void)retireDumpLoader(user_);
  }
  void user(std::string name) { user_ = std::move(name); }
  void optionFile(std::string path) { optionFile_ = std::move(path); }

 private:
  std::string user_;
  std::string optionFile_;
};

// One load per database at a time: two would share the loader, and the end of one would lock
// out the other.
class DumpLoadClaim {
 public:
  static Result<DumpLoadClaim> take(std::string_view database) {
    const std::lock_guard<std::mutex> lock(mutex());
    if (!loading().insert(std::string(database)).second) {
      return conflict(fmt::format("import {}: another load into this database is running", database));
    }
    return DumpLoadClaim(database);
  }
  DumpLoadClaim(DumpLoadClaim&& other) noexcept : database_(std::exchange(other.database_, std::string())) {}
  DumpLoadClaim(const DumpLoadClaim&) = delete;
  DumpLoadClaim& operator=(const DumpLoadClaim&) = delete;
  DumpLoadClaim& operator=(DumpLoadClaim&&) = delete;
  ~DumpLoadClaim() {
    if (database_.empty()) return;
    const std::lock_guard<std::mutex> lock(mutex());
    loading().erase(database_);
  }

 private:
  explicit DumpLoadClaim(std::string_view database) : database_(database) {}
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::set<std::string>& loading() {
    static std::set<std::string> names;
    return names;
  }
  std::string database_;
};

// A user of that name found from before gets its rights and roles taken first: only the one
// database is the loader's.
Result<void> createDumpLoader(std::string_view user, std::string_view password, std::string_view database) {
  std::string sql;
  for (const std::string_view host : dbUserHosts) {
    const std::string u = SQLString(user) + "@" + SQLString(host);
    sql += fmt::format("CREATE USER IF NOT EXISTS {} IDENTIFIED BY {};\n", u, SQLString(password));
    sql += fmt::format("ALTER USER {} IDENTIFIED BY {} ACCOUNT UNLOCK;\n", u, SQLString(password));
    sql += fmt::format("REVOKE ALL PRIVILEGES, GRANT OPTION FROM {};\n", u);
    sql += fmt::format("SET DEFAULT ROLE NONE FOR {};\n", u);
    sql += fmt::format("GRANT ALL PRIVILEGES ON {}.* TO {};\n", dumpLoaderGrantTarget(database), u);
  }
  sql += "FLUSH PRIVILEGES;";
  return RunSQL(sql);
}

constexpr std::string_view kDumpLoaderFilePrefix = "dump-load-";

// The option file is created 0600 by mkostemps and holds only letters and digits, so it needs no
// escaping.
Result<std::string> writeDumpLoaderOptions(std::string_view user, std::string_view password) {
  std::string path = config::PrivateTmpDir() + "/" + std::string(kDumpLoaderFilePrefix) + "XXXXXX.cnf";
  const int fd = ::mkostemps(path.data(), 4, O_CLOEXEC);
  if (fd < 0) return failErrno("create option file");
  const FileDescriptor closer(fd);
  const Result<void> written = writeAll(fd, fmt::format("[client]\nuser={}\npassword={}\n", user, password));
  if (!written) {
    ::unlink(path.c_str());
    return std::unexpected(written.error());
  }
  return path;
}

}  // namespace

Result<void> ImportDatabaseDump(std::string_view database, const std::function<Result<std::string>()>& next) {
  if (!ValidDBName(database)) return badInput("invalid database name");
  const DumpLoadClaim claim = TRY(DumpLoadClaim::take(database));
  TRY_VOID(CreateDatabase(database));
  DumpLoaderCleanup cleanup;
  const std::string user = mariadb_detail::dumpLoaderName(database);
  const std::string password = TRY(RandomPassword(32));
  cleanup.user(user);
  TRY_VOID(createDumpLoader(user, password, database));
  const std::string optionFile = TRY(writeDumpLoaderOptions(user, password));
  cleanup.optionFile(optionFile);

  const MySQLClient client = mysqlClient();
  Command command;
  command.program = client.program;
  // The option file is the only one read: with --defaults-extra-file the client would still read
  // the invoking user's ~/.my.cnf after it, whose [client] user (often root) would replace the
  // loader.
  command.args.push_back("--defaults-file=" + optionFile);
  command.args.insert(command.args.end(), client.connectionArgs.begin(), client.connectionArgs.end());
  for (const char* flag : {"--batch", "--sandbox", "--skip-print-query-on-error", "--default-character-set=utf8mb4"}) {
    command.args.emplace_back(flag);
  }
  command.args.push_back("--database=" + std::string(database));
  command.timeout = kDumpLoadLimit;
  // The definers the dump names become the loader itself, the only definer it may name.
  DumpDefinerFilter definers;
  bool ended = false;
  const auto rewritten = [&]() -> Result<std::string> {
    while (!ended) {
      const std::string piece = TRY(next());
      if (piece.empty()) {
        ended = true;
        return definers.finish();
      }
      std::string out = definers.feed(piece);
      if (!out.empty()) return out;
    }
    return std::string();
  };
  const ProcessResult result = runStreaming(
      command, [](std::string_view) -> Result<void> { return {}; }, rewritten);
  if (result.ok()) return {};
  std::string why = maskQuotedValues(mariadb_detail::trimSpace(result.output));
  if (why.empty()) why = result.timedOut ? "MariaDB client timed out" : result.errorMessage();
  return internal(fmt::format("import {}: {}", database, why));
}

void DropStaleDumpLoaders() {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(config::PrivateTmpDir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // unlink, not remove: a folder of that name is not ours to delete.
    if (name.starts_with(kDumpLoaderFilePrefix) && name.ends_with(".cnf")) ::unlink(it->path().c_str());
  }
  // The prefix is upper case and account names are lower case, so no account's user matches.
  const std::string_view stem = kDumpLoaderPrefix.substr(0, kDumpLoaderPrefix.size() - 1);
  for (const std::string& user : ListUsersWithPrefix(stem).value_or(std::vector<std::string>{})) {
    if (user.starts_with(kDumpLoaderPrefix)) (void)retireDumpLoader(user);
  }
}

}  // namespace korvel::system
