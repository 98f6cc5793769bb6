// Loading a database dump that came from outside the panel (a backup archive) as a temporary
// user with rights on the one target database only. The administrative user holds every right and
// Debian's MariaDB leaves secure_file_priv unset, so archive SQL run as it could read and write
// host files, create users or change other accounts' databases.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd_io.h"
#include "config/config.h"
#include "system/files.h"
#include "system/mariadb.h"
#include "system/mariadb_internal.h"
#include "system/process.h"
#include "system/safety.h"

namespace korvel::system {
namespace {

// A load may take hours for a large database; a hung server must still not hold a restore for ever.
constexpr std::chrono::hours kDumpLoadLimit{12};

// Removes the temporary user and its option file when the load ends, whatever the way out.
class DumpLoaderCleanup {
 public:
  DumpLoaderCleanup() = default;
  DumpLoaderCleanup(const DumpLoaderCleanup&) = delete;
  DumpLoaderCleanup& operator=(const DumpLoaderCleanup&) = delete;
  ~DumpLoaderCleanup() {
    if (!optionFile_.empty()) ::unlink(optionFile_.c_str());
    if (!user_.empty()) (void)DropDBUser(user_);
  }
  void user(std::string name) { user_ = std::move(name); }
  void optionFile(std::string path) { optionFile_ = std::move(path); }

 private:
  std::string user_;
  std::string optionFile_;
};

Result<std::string> dumpLoaderName() {
  std::string suffix = TRY(RandomPassword(16));
  for (char& c : suffix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return std::string(kDumpLoaderPrefix) + suffix;
}

Result<void> createDumpLoader(std::string_view user, std::string_view password, std::string_view database) {
  std::string sql;
  for (const std::string_view host : dbUserHosts) {
    const std::string u = SQLString(user) + "@" + SQLString(host);
    sql += fmt::format("CREATE USER {} IDENTIFIED BY {};\n", u, SQLString(password));
    sql += fmt::format("GRANT ALL PRIVILEGES ON {}.* TO {};\n", SQLIdent(database), u);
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
  TRY_VOID(CreateDatabase(database));
  DumpLoaderCleanup cleanup;
  const std::string user = TRY(dumpLoaderName());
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
  const ProcessResult result = runStreaming(
      command, [](std::string_view) -> Result<void> { return {}; }, next);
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
    if (user.starts_with(kDumpLoaderPrefix)) (void)DropDBUser(user);
  }
}

void DefinerScan::feed(std::string_view piece) {
  static constexpr std::string_view kClause = "DEFINER=";
  static constexpr std::string_view kData = "INSERT INTO";
  static constexpr std::size_t kHeadBytes = 4096;
  while (!piece.empty() && !found_) {
    const std::size_t end = piece.find('\n');
    const std::string_view part = piece.substr(0, end);
    if (!decided_) {
      line_.append(part.substr(0, kHeadBytes - std::min(kHeadBytes, line_.size())));
      if (line_.size() >= kHeadBytes || end != std::string_view::npos) {
        decided_ = true;
        data_ = line_.starts_with(kData);
        if (!data_ && line_.find(kClause) != std::string::npos) found_ = true;
        tail_ = line_.size() > kClause.size() ? line_.substr(line_.size() - kClause.size()) : line_;
      }
    } else if (!data_) {
      const std::string joined = tail_ + std::string(part);
      if (joined.find(kClause) != std::string::npos) found_ = true;
      tail_ = joined.size() > kClause.size() ? joined.substr(joined.size() - kClause.size()) : joined;
    }
    if (end == std::string_view::npos) return;
    line_.clear();
    tail_.clear();
    decided_ = false;
    piece.remove_prefix(end + 1);
  }
}

}  // namespace korvel::system
