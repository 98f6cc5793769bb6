#include "database/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "database/schema.h"

namespace korvel::database {
namespace {

// Connections kept open for reuse; more are opened when needed and closed when handed back. As
// many as the HTTP server has worker threads: a connection opened per request (the file, its
// pragmas, the schema read on the first statement) cost more than the request's own queries. The
// panel database is small, so each connection's page cache stays small too.
constexpr std::size_t kMaxIdle = 64;

// The databases on which the current thread has a transaction open.
thread_local std::vector<const DB*> openTransactions;

bool inTransaction(const DB* db) {
  return std::find(openTransactions.begin(), openTransactions.end(), db) != openTransactions.end();
}

Result<void> makeDirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (part.empty() || part == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return failErrno("mkdir", partial.native());
    }
  }
  // mkdir answers EEXIST for a file of that name too; the folder itself must be one.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return failErrno("mkdir", dir.native());
  if (!S_ISDIR(st.st_mode)) return failErrno("mkdir", dir.string(), ENOTDIR);
  return {};
}

Value columnValue(const SQLite::Column& column) {
  switch (column.getType()) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(column.getInt64());
    case SQLITE_FLOAT:
      return column.getDouble();
    case SQLITE_TEXT:
      return column.getString();
    case SQLITE_BLOB: {
      const auto* data = static_cast<const std::uint8_t*>(column.getBlob());
      const auto size = static_cast<std::size_t>(column.getBytes());
      return Blob{data != nullptr ? std::vector<std::uint8_t>(data, data + size) : std::vector<std::uint8_t>()};
    }
    default:
      return std::monostate();
  }
}

}  // namespace

namespace detail {

Error toError(const SQLite::Exception& e) {
  const int code = e.getExtendedErrorCode();
  const bool conflict = code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY;
  return {conflict ? ErrorKind::Conflict : ErrorKind::Internal, e.what()};
}

void bindOne(SQLite::Statement& stmt, int& index, const std::string& value) { stmt.bind(index++, value); }
void bindOne(SQLite::Statement& stmt, int& index, std::string_view value) { stmt.bind(index++, std::string(value)); }
void bindOne(SQLite::Statement& stmt, int& index, const char* value) {
  if (value == nullptr) {
    stmt.bind(index++);
  } else {
    stmt.bind(index++, std::string(value));
  }
}
void bindOne(SQLite::Statement& stmt, int& index, double value) { stmt.bind(index++, value); }
void bindOne(SQLite::Statement& stmt, int& index, bool value) { stmt.bind(index++, value ? 1 : 0); }
void bindOne(SQLite::Statement& stmt, int& index, std::int64_t value) { stmt.bind(index++, value); }
void bindOne(SQLite::Statement& stmt, int& index, std::nullptr_t /*unused*/) { stmt.bind(index++); }
void bindOne(SQLite::Statement& stmt, int& index, std::nullopt_t /*unused*/) { stmt.bind(index++); }
void bindOne(SQLite::Statement& stmt, int& index, const Blob& value) {
  stmt.bind(index++, value.bytes.data(), static_cast<int>(value.bytes.size()));
}
void bindOne(SQLite::Statement& stmt, int& index, TimePoint value) { stmt.bind(index++, formatTime(value)); }
void bindOne(SQLite::Statement& stmt, int& index, const Value& value) {
  std::visit(
      [&](const auto& v) {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
          stmt.bind(index++);
        } else {
          bindOne(stmt, index, v);
        }
      },
      value);
}
void bindOne(SQLite::Statement& stmt, int& index, const std::vector<Value>& values) {
  for (const Value& v : values) bindOne(stmt, index, v);
}

Result<void> checkArgCount(const SQLite::Statement& stmt, int nextIndex) {
  const int expected = stmt.getBindParameterCount();
  if (nextIndex - 1 != expected) {
    return internal("sql: expected " + std::to_string(expected) + " arguments, got " + std::to_string(nextIndex - 1));
  }
  return {};
}

Result<int> runExec(SQLite::Statement& stmt, SQLite::Database& conn) {
  while (stmt.executeStep()) {
  }
  const int changes = conn.getChanges();
  stmt.reset();
  return changes;
}

Result<std::vector<Row>> runQuery(SQLite::Statement& stmt, std::size_t limit) {
  std::vector<Row> rows;
  std::shared_ptr<std::vector<std::string>> columns;
  while (stmt.executeStep()) {
    const int count = stmt.getColumnCount();
    if (!columns) {
      columns = std::make_shared<std::vector<std::string>>();
      for (int i = 0; i < count; ++i) columns->emplace_back(stmt.getColumnName(i));
    }
    std::vector<Value> values;
    values.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) values.push_back(columnValue(stmt.getColumn(i)));
    rows.emplace_back(columns, std::move(values));
    if (limit != 0 && rows.size() >= limit) break;
  }
  // Finish the statement even when stopped early: one left stepping blocks VACUUM INTO and
  // checkpoints.
  stmt.reset();
  return rows;
}

Result<void> begin(SQLite::Database& conn) {
  try {
    conn.exec("BEGIN IMMEDIATE");
    return {};
  } catch (const SQLite::Exception& e) {
    return std::unexpected(toError(e));
  }
}

Result<void> commit(SQLite::Database& conn) {
  try {
    conn.exec("COMMIT");
    return {};
  } catch (const SQLite::Exception& e) {
    rollback(conn);
    return std::unexpected(toError(e));
  }
}

void rollback(SQLite::Database& conn) noexcept {
  if (sqlite3_get_autocommit(conn.getHandle()) == 0) conn.tryExec("ROLLBACK");
}

TransactionMark::TransactionMark(const DB* db) : db_(db) { openTransactions.push_back(db); }

TransactionMark::~TransactionMark() {
  auto it = std::find(openTransactions.rbegin(), openTransactions.rend(), db_);
  if (it != openTransactions.rend()) openTransactions.erase(std::next(it).base());
}

}  // namespace detail

DB::Conn::~Conn() {
  if (conn_ && pool_ != nullptr) pool_->release(std::move(conn_));
}

namespace {

// SQLite keeps memory statistics behind one process-wide mutex taken on every allocation: with
// many requests reading at once on their own connections, that mutex serialises them all. The
// panel never reads those statistics. The setting only takes before SQLite initialises itself.
void configureSQLiteOnce() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

Result<std::unique_ptr<DB>> DB::New(const std::string& path) {
  configureSQLiteOnce();
  const std::filesystem::path file(path);
  std::filesystem::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  if (auto made = makeDirs(dir); !made)
    return std::unexpected(Error::wrap("failed to create db directory", made.error()));

  // Create the file ourselves so that it never exists with a wider mode than 0600; SQLite treats
  // an empty file as a new database, and reports any problem with the path when it opens it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);

  std::unique_ptr<DB> db(new DB(path));
  auto first = db->open();
  if (!first) return std::unexpected(Error::wrap("failed to ping database", first.error()));
  try {
    (*first)->exec("SELECT 1");
  } catch (const SQLite::Exception& e) {
    return std::unexpected(Error::wrap("failed to ping database", detail::toError(e)));
  }

  ::chmod(dir.c_str(), 0700);
  for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((path + suffix).c_str(), 0600);

  if (auto migrated = migrate(**first); !migrated) {
    return std::unexpected(Error::wrap("failed to run migrations", migrated.error()));
  }
  db->release(std::move(*first));
  return db;
}

DB::~DB() = default;

Result<std::unique_ptr<SQLite::Database>> DB::open() const {
  try {
    auto conn = std::make_unique<SQLite::Database>(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Before anything else: even switching to WAL may have to wait for another connection.
    conn->setBusyTimeout(kBusyTimeoutMs);
    conn->exec("PRAGMA journal_mode = WAL");
    conn->exec("PRAGMA foreign_keys = ON");
    return conn;
  } catch (const SQLite::Exception& e) {
    return std::unexpected(detail::toError(e));
  }
}

Result<DB::Conn> DB::connection() {
  if (inTransaction(this)) {
    return internal("database used beside an open transaction on the same thread: use the transaction's connection");
  }
  {
    const std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return Conn(this, std::move(conn));
    }
  }
  auto conn = TRY(open());
  return Conn(this, std::move(conn));
}

void DB::release(std::unique_ptr<SQLite::Database> conn) {
  // A connection must come back as it went out: no transaction open, foreign keys on.
  detail::rollback(*conn);
  if (sqlite3_get_autocommit(conn->getHandle()) == 0) return;
  const std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(conn));
}

void DB::closeIdleConnections(std::size_t keep) {
  std::vector<std::unique_ptr<SQLite::Database>> closing;
  {
    const std::lock_guard lock(mu_);
    if (idle_.size() <= keep) return;
    // Handed out from the back: the front ones waited longest.
    const auto extra = static_cast<std::ptrdiff_t>(idle_.size() - keep);
    closing.assign(std::make_move_iterator(idle_.begin()), std::make_move_iterator(idle_.begin() + extra));
    idle_.erase(idle_.begin(), idle_.begin() + extra);
  }
  // Closed outside the lock, so that handlers taking a connection meanwhile do not wait.
}

Result<void> DB::CopyTo(const std::string& path) {
  TRY_VOID(exec("VACUUM INTO ?", path));
  return {};
}

}  // namespace korvel::database
