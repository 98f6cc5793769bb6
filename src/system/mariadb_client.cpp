// How SQL text reaches MariaDB: the mysql client with the SQL on standard input, or, in the
// development form, a masked copy printed on standard output.
#include <fmt/format.h>

#include <cctype>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "system/host_form.h"
#include "system/mariadb.h"
#include "system/mariadb_internal.h"
#include "system/process.h"
#include "system/safety.h"

namespace korvel::system {
namespace {

std::mutex& settingsMutex() {
  static std::mutex mutex;
  return mutex;
}
MySQLClient& clientSetting() {
  static MySQLClient client;
  return client;
}
MySQLRunner& runnerOverride() {
  static MySQLRunner runner;
  return runner;
}

// SQLString escapes with backslashes, which the server reads as plain characters once an
// administrator turns on NO_BACKSLASH_ESCAPES: a quote in a client's password would then end the
// literal and the rest would run as SQL. Every batch therefore first turns the mode off for its own
// session. The statement holds no backslash, so it means the same under either mode.
constexpr std::string_view kSessionPrelude =
    "SET SESSION sql_mode = REPLACE(@@SESSION.sql_mode, 'NO_BACKSLASH_ESCAPES', '');\n";

bool isWordByte(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// The error part of the client's standard error: from its first "ERROR" line on. Anything before
// it (an echo of the failed statement, should a configuration turn that on) is dropped.
std::string_view errorPart(std::string_view stderrText) {
  std::size_t pos = 0;
  while (pos < stderrText.size()) {
    if (stderrText.substr(pos).starts_with("ERROR")) return stderrText.substr(pos);
    const std::size_t next = stderrText.find('\n', pos);
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  return stderrText;
}

Error clientError(const ProcessResult& result) {
  if (result.timedOut) return Error(ErrorKind::Internal, "MariaDB client timed out");
  std::string text = maskQuotedValues(mariadb_detail::trimSpace(errorPart(result.output)));
  if (text.empty()) text = result.ok() ? "MariaDB client failed" : result.errorMessage();
  return Error(ErrorKind::Internal, std::move(text));
}

Result<std::string> devRunMySQL(std::string_view sql) {
  log::stdoutLine(fmt::format("[MOCK SQL] {}\n", redactSQL(sql)));
  return std::string();
}

}  // namespace

namespace mariadb_detail {

std::string_view trimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const Rune r = DecodeRune(s.substr(start));
    if (!IsWhiteSpace(r.value)) break;
    start += r.size;
  }
  std::size_t end = start;
  std::size_t pos = start;
  while (pos < s.size()) {
    const Rune r = DecodeRune(s.substr(pos));
    pos += r.size;
    if (!IsWhiteSpace(r.value)) end = pos;
  }
  return s.substr(start, end - start);
}

Result<std::string> runClient(const std::vector<std::string>& optionFileArgs, const std::vector<std::string>& authArgs,
                              std::string_view sql) {
  const MySQLClient client = mysqlClient();
  Command command;
  command.program = client.program;
  command.args = optionFileArgs;
  command.args.insert(command.args.end(), client.connectionArgs.begin(), client.connectionArgs.end());
  command.args.insert(command.args.end(), authArgs.begin(), authArgs.end());
  // --sandbox: the text may not make the client read or write local files. The statement echo on
  // error is off because statements carry passwords.
  for (const char* flag : {"--batch", "--skip-column-names", "--sandbox", "--skip-print-query-on-error",
                           "--default-character-set=utf8mb4"}) {
    command.args.emplace_back(flag);
  }
  command.stdinData = std::string(kSessionPrelude);
  command.stdinData += sql;
  if (!command.stdinData.ends_with('\n')) command.stdinData += '\n';
  command.separateStdout = true;
  command.timeout = client.timeout;
  ProcessResult result = runProcess(command);
  if (!result.ok()) return std::unexpected(clientError(result));
  // A cut answer would read as a shorter list: account deletion would then leave databases and
  // users behind while reporting success.
  if (result.truncated) {
    return internal(fmt::format("MariaDB answer larger than {} bytes; it was not read completely", command.outputCap));
  }
  return std::move(result.stdoutText);
}

}  // namespace mariadb_detail

void SetMySQLClient(MySQLClient client) {
  const std::lock_guard lock(settingsMutex());
  clientSetting() = std::move(client);
}

MySQLClient mysqlClient() {
  const std::lock_guard lock(settingsMutex());
  return clientSetting();
}

void setMySQLRunnerForTesting(MySQLRunner runner) {
  const std::lock_guard lock(settingsMutex());
  runnerOverride() = std::move(runner);
}

Result<std::string> runMySQL(std::string_view sql) {
  MySQLRunner override;
  {
    const std::lock_guard lock(settingsMutex());
    override = runnerOverride();
  }
  if (override) return override(sql);
  if (devMode()) return devRunMySQL(sql);
  return mariadb_detail::runClient(mysqlBaseArgs(), {}, sql);
}

Result<void> RunSQL(std::string_view sql) {
  TRY(runMySQL(sql));
  return {};
}

Result<std::string> QuerySQL(std::string_view sql) {
  const std::string output = TRY(runMySQL(sql));
  return std::string(mariadb_detail::trimSpace(output));
}

Result<std::vector<std::string>> QueryLines(std::string_view sql) {
  const std::string output = TRY(QuerySQL(sql));
  std::vector<std::string> lines;
  for (const std::string_view line : text::lines(output)) {
    const std::string_view piece = mariadb_detail::trimSpace(line);
    if (!piece.empty()) lines.emplace_back(piece);
  }
  return lines;
}

std::string redactSQL(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  bool inLiteral = false;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (!inLiteral) {
      if (c == '\'') {
        out += "'***";
        inLiteral = true;
      } else {
        out += c;
      }
      continue;
    }
    if (c == '\'') {
      out += '\'';
      inLiteral = false;
    } else if (c == '\\' && i + 1 < sql.size()) {
      ++i;  // an escaped byte, a quote included, stays inside the literal
    }
  }
  return out;
}

std::string maskQuotedValues(std::string_view text) {
  // A quote opens a value unless a letter or digit stands before it ("Can't"), and closes one
  // unless a letter or digit follows it ("doesn't").
  std::size_t first = std::string_view::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'' && (i == 0 || !isWordByte(text[i - 1]))) {
      first = i;
      break;
    }
  }
  if (first == std::string_view::npos) return std::string(text);
  std::size_t last = std::string_view::npos;
  for (std::size_t i = text.size(); i-- > first + 1;) {
    if (text[i] == '\'' && (i + 1 == text.size() || !isWordByte(text[i + 1]))) {
      last = i;
      break;
    }
  }
  std::string out(text.substr(0, first));
  out += "'***'";
  if (last != std::string_view::npos) out += text.substr(last + 1);
  return out;
}

}  // namespace korvel::system
