// The panel's administrative MariaDB credentials: the password file and the client option file in
// the data directory, the korvel_admin account that they open, and the dump command that uses them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd_io.h"
#include "config/config.h"
#include "config/paths.h"
#include "system/files.h"
#include "system/host_form.h"
#include "system/mariadb.h"
#include "system/mariadb_internal.h"
#include "system/safety.h"

namespace korvel::system {
namespace {

constexpr mode_t kPrivateMode = 0600;
// A password file is a few dozen bytes; anything far larger is not one.
constexpr std::size_t kMaxPasswordFileSize = 4096;

Result<std::string> readSmallFile(const std::string& path) {
  const FileDescriptor fd = TRY(openRegularFile(path));
  std::string content;
  std::array<char, 1024> buf{};
  while (true) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileError("read", path, errno);
    }
    if (n == 0) break;
    content.append(buf.data(), static_cast<std::size_t>(n));
    if (content.size() > kMaxPasswordFileSize) return internal(fmt::format("read {}: file too large", path));
  }
  return content;
}

void tightenMode(const std::string& path) {
  auto fd = openRegularFile(path);
  if (!fd) return;
  (void)::fchmod(fd->get(), kPrivateMode);
}

// Only tab, line feed and carriage return have escapes in an option file; other controls (NUL
// above all) cannot be written in one.
bool hasUnwritableControl(std::string_view password) {
  for (const char c : password) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') return true;
  }
  return false;
}

// Lets MariaDB accept korvel_admin with the password. root reaches the server through the socket
// as the panel's own system user; where root cannot (it has a password of its own), an account
// that already opens with the option file is good enough.
Result<void> ensureAdminAccount(std::string_view password) {
  std::string sql;
  for (const std::string_view host : dbUserHosts) {
    const std::string u = SQLString(kMariaDBAdminUser) + "@" + SQLString(host);
    sql += fmt::format("CREATE USER IF NOT EXISTS {} IDENTIFIED BY {};\n", u, SQLString(password));
    sql += fmt::format("ALTER USER {} IDENTIFIED BY {};\n", u, SQLString(password));
    sql += fmt::format("GRANT ALL PRIVILEGES ON *.* TO {} WITH GRANT OPTION;\n", u);
  }
  sql += "FLUSH PRIVILEGES;";
  auto asRoot = mariadb_detail::runClient({}, {"--user=root"}, sql);
  if (asRoot) return {};
  auto withOptionFile = mariadb_detail::runClient(mysqlBaseArgs(), {}, "SELECT 1;");
  if (withOptionFile) return {};
  return internal(fmt::format("MariaDB does not accept {} (as root: {}; with {}: {})", kMariaDBAdminUser,
                              asRoot.error().message(), adminCnfFile(), withOptionFile.error().message()));
}

}  // namespace

std::string adminPassFile() { return config::dataDir() + "/mysql_admin.pass"; }
std::string adminCnfFile() { return config::dataDir() + "/mysql_admin.cnf"; }

Result<std::string> adminOptionFileText(std::string_view password) {
  // The value is quoted and escaped so that no password, whatever an administrator wrote into the
  // password file, can end the line and add options of its own.
  if (hasUnwritableControl(password)) return badInput("the MariaDB admin password holds control characters");
  std::string quoted;
  for (const char c : password) {
    switch (c) {
      case '\\':
        quoted += "\\\\";
        break;
      case '"':
        quoted += "\\\"";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default:
        quoted += c;
    }
  }
  return fmt::format("[client]\nuser={}\npassword=\"{}\"\n", kMariaDBAdminUser, quoted);
}

Result<std::string> SetupMariaDBAdmin() {
  config::SecureDataDir();
  const std::string passFile = adminPassFile();
  std::string password;
  if (auto content = readSmallFile(passFile)) password = std::string(mariadb_detail::trimSpace(*content));
  if (password.empty()) {
    password = TRY(RandomPassword(32));
    if (auto saved = writeFileAtomic(passFile, password, kPrivateMode); !saved) {
      return std::unexpected(Error::wrap("failed to save MariaDB admin password", saved.error()));
    }
  }
  tightenMode(passFile);

  const std::string optionFile = TRY(adminOptionFileText(password));
  TRY_VOID(writeFileAtomic(adminCnfFile(), optionFile, kPrivateMode));
  tightenMode(adminCnfFile());

  if (devMode()) return password;
  TRY_VOID(ensureAdminAccount(password));
  return password;
}

Result<std::string> GetMariaDBAdminPassword() {
  const std::string content = TRY(readSmallFile(adminPassFile()));
  return std::string(mariadb_detail::trimSpace(content));
}

std::vector<std::string> mysqlBaseArgs() {
  const std::string cnf = adminCnfFile();
  struct stat st {};
  if (::stat(cnf.c_str(), &st) != 0) return {};
  return {"--defaults-extra-file=" + cnf};
}

Result<bool> DBUserExists(std::string_view user) {
  Result<std::string> count = QuerySQL(fmt::format("SELECT COUNT(*) FROM mysql.user WHERE User={};", SQLString(user)));
  if (!count) return std::unexpected(count.error());
  return count->find_first_not_of('0') != std::string::npos;
}

Result<Command> MySQLDumpCommand(std::string_view db) {
  if (!ValidDBName(db)) return badInput("invalid database name");
  const MySQLClient client = mysqlClient();
  Command command;
  command.program = client.dumpProgram;
  command.args = mysqlBaseArgs();
  command.args.insert(command.args.end(), client.connectionArgs.begin(), client.connectionArgs.end());
  // mysqldump leaves events out unless asked; an account's scheduled events are its data too.
  for (const char* flag : {"--single-transaction", "--routines", "--triggers", "--events"}) {
    command.args.emplace_back(flag);
  }
  command.args.emplace_back(db);
  return command;
}

}  // namespace korvel::system
