// The panel database: one SQLite file behind a pool of connections, shared by every handler and
// background task for the life of the process.
//
// Every connection runs in WAL mode with foreign keys on and a busy time-out, so concurrent
// writers queue instead of failing. SQL goes through three helpers that bind arguments by
// position ("?"), run the statement to its end and give plain values back:
//
//   auto n = TRY(db.exec("UPDATE accounts SET status = ? WHERE id = ?", "suspended", id));
//   auto rows = TRY(db.query("SELECT id, name FROM packages ORDER BY name"));
//   for (const Row& r : rows) { auto [id, name] = r.as<std::string, std::string>(); ... }
//   auto row = TRY(db.queryRow("SELECT value FROM panel_settings WHERE key = ?", key));
//   if (!row) return notFound("...");
//
// Arguments may be text (std::string, std::string_view, const char*), integers, bool, double,
// nullptr or std::nullopt (NULL), std::optional<T>, Blob, Value, a std::vector<Value> (spread
// over consecutive placeholders, for IN lists) and times (std::chrono::sys_time), which are
// stored as UTC text (database/values.h).
//
// Several statements that must hold together run in one transaction:
//
//   TRY_VOID(db.transaction([&](SQLite::Database& tx) -> Result<void> {
//     TRY(exec(tx, "DELETE FROM domains WHERE id = ?", id));
//     TRY(exec(tx, "INSERT INTO audit_logs ...", ...));
//     return {};
//   }));
//
// It begins IMMEDIATE (the write lock is taken up front, so the busy time-out applies instead
// of a mid-transaction "database is locked"), commits only when the callback succeeds and rolls
// back on an error or an exception. Inside the callback use only the connection it is given:
// the pool refuses to hand this thread another one until the transaction ends, since a second
// writer on the same thread would wait for itself.
//
// Errors: a UNIQUE or PRIMARY KEY violation is a Conflict error, every other failure an Internal
// one, both carrying SQLite's own message ("UNIQUE constraint failed: users.username").
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "database/values.h"

namespace korvel::database {

class DB;

namespace detail {

Error toError(const SQLite::Exception& e);

void bindOne(SQLite::Statement& stmt, int& index, const std::string& value);
void bindOne(SQLite::Statement& stmt, int& index, std::string_view value);
void bindOne(SQLite::Statement& stmt, int& index, const char* value);
void bindOne(SQLite::Statement& stmt, int& index, double value);
void bindOne(SQLite::Statement& stmt, int& index, bool value);
void bindOne(SQLite::Statement& stmt, int& index, std::int64_t value);
void bindOne(SQLite::Statement& stmt, int& index, std::nullptr_t);
void bindOne(SQLite::Statement& stmt, int& index, std::nullopt_t);
void bindOne(SQLite::Statement& stmt, int& index, const Blob& value);
void bindOne(SQLite::Statement& stmt, int& index, TimePoint value);
void bindOne(SQLite::Statement& stmt, int& index, const Value& value);
void bindOne(SQLite::Statement& stmt, int& index, const std::vector<Value>& values);

template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, std::int64_t>)
void bindOne(SQLite::Statement& stmt, int& index, T value) {
  if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
    if (value > static_cast<T>(INT64_MAX)) throw SQLite::Exception("integer argument too large", SQLITE_RANGE);
  }
  bindOne(stmt, index, static_cast<std::int64_t>(value));
}
template <std::floating_point T>
  requires(!std::same_as<T, double>)
void bindOne(SQLite::Statement& stmt, int& index, T value) {
  bindOne(stmt, index, static_cast<double>(value));
}
template <typename Duration>
  requires(!std::same_as<Duration, TimePoint::duration>)
void bindOne(SQLite::Statement& stmt, int& index, std::chrono::sys_time<Duration> value) {
  bindOne(stmt, index, std::chrono::time_point_cast<TimePoint::duration>(value));
}
template <typename T>
void bindOne(SQLite::Statement& stmt, int& index, const std::optional<T>& value) {
  if (value) {
    bindOne(stmt, index, *value);
  } else {
    bindOne(stmt, index, nullptr);
  }
}

// Fails when the statement has more placeholders than arguments were bound (fewer is caught by
// SQLite itself): a forgotten argument must not silently become NULL.
Result<void> checkArgCount(const SQLite::Statement& stmt, int nextIndex);
// Steps the statement to its end; gives the number of changed rows.
Result<int> runExec(SQLite::Statement& stmt, SQLite::Database& conn);
// Steps the statement, collecting at most `limit` rows (0: all), and finishes it.
Result<std::vector<Row>> runQuery(SQLite::Statement& stmt, std::size_t limit);

template <typename Fn>
auto guarded(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const SQLite::Exception& e) {
    return std::unexpected(toError(e));
  }
}

template <typename... Args>
Result<SQLite::Statement> prepare(SQLite::Database& conn, std::string_view sql, const Args&... args) {
  SQLite::Statement stmt(conn, std::string(sql));
  int index = 1;
  (bindOne(stmt, index, args), ...);
  TRY_VOID(checkArgCount(stmt, index));
  return stmt;
}

Result<void> begin(SQLite::Database& conn);
Result<void> commit(SQLite::Database& conn);
void rollback(SQLite::Database& conn) noexcept;

// Marks the current thread as inside a transaction of `db` while it lives.
class TransactionMark {
 public:
  explicit TransactionMark(const DB* db);
  ~TransactionMark();
  TransactionMark(const TransactionMark&) = delete;
  TransactionMark& operator=(const TransactionMark&) = delete;

 private:
  const DB* db_;
};

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<Result<T>> : std::true_type {};

}  // namespace detail

// Runs one statement on a connection; gives the number of rows it changed.
template <typename... Args>
Result<int> exec(SQLite::Database& conn, std::string_view sql, const Args&... args) {
  return detail::guarded([&]() -> Result<int> {
    auto stmt = TRY(detail::prepare(conn, sql, args...));
    return detail::runExec(stmt, conn);
  });
}

// Runs a query on a connection; gives every row.
template <typename... Args>
Result<std::vector<Row>> query(SQLite::Database& conn, std::string_view sql, const Args&... args) {
  return detail::guarded([&]() -> Result<std::vector<Row>> {
    auto stmt = TRY(detail::prepare(conn, sql, args...));
    return detail::runQuery(stmt, 0);
  });
}

// Runs a query on a connection; gives its first row, or nothing when there is none.
template <typename... Args>
Result<std::optional<Row>> queryRow(SQLite::Database& conn, std::string_view sql, const Args&... args) {
  return detail::guarded([&]() -> Result<std::optional<Row>> {
    auto stmt = TRY(detail::prepare(conn, sql, args...));
    auto rows = TRY(detail::runQuery(stmt, 1));
    if (rows.empty()) return std::optional<Row>();
    return std::optional<Row>(std::move(rows.front()));
  });
}

class DB {
 public:
  // How long a statement waits for another connection's write lock before it fails.
  static constexpr int kBusyTimeoutMs = 10000;

  // Opens (creating when missing) the database at `path`, secures the folder (0700) and files
  // (0600) and brings the schema up to date. Errors: "failed to create db directory: ...",
  // "failed to ping database: ...", "failed to run migrations: ...".
  static Result<std::unique_ptr<DB>> New(const std::string& path);

  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();

  // A connection borrowed from the pool, handed back when this goes out of scope (a transaction
  // left open on it is rolled back first).
  class Conn {
   public:
    Conn(Conn&& other) noexcept = default;
    Conn& operator=(Conn&&) = delete;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn();

    SQLite::Database& operator*() const { return *conn_; }
    SQLite::Database* operator->() const { return conn_.get(); }

   private:
    friend class DB;
    Conn(DB* pool, std::unique_ptr<SQLite::Database> conn) : pool_(pool), conn_(std::move(conn)) {}
    DB* pool_;
    std::unique_ptr<SQLite::Database> conn_;
  };

  Result<Conn> connection();

  template <typename... Args>
  Result<int> exec(std::string_view sql, const Args&... args) {
    auto conn = TRY(connection());
    return database::exec(*conn, sql, args...);
  }

  template <typename... Args>
  Result<std::vector<Row>> query(std::string_view sql, const Args&... args) {
    auto conn = TRY(connection());
    return database::query(*conn, sql, args...);
  }

  template <typename... Args>
  Result<std::optional<Row>> queryRow(std::string_view sql, const Args&... args) {
    auto conn = TRY(connection());
    return database::queryRow(*conn, sql, args...);
  }

  // Runs fn(connection) -> Result<T> in one write transaction and gives its result.
  template <typename Fn>
  auto transaction(Fn&& fn) -> std::invoke_result_t<Fn&, SQLite::Database&> {
    using R = std::invoke_result_t<Fn&, SQLite::Database&>;
    static_assert(detail::IsResult<R>::value, "the transaction callback must return a Result");
    auto conn = TRY(connection());
    TRY_VOID(detail::begin(*conn));
    const detail::TransactionMark mark(this);
    try {
      R result = fn(*conn);
      if (!result) {
        detail::rollback(*conn);
        return result;
      }
      TRY_VOID(detail::commit(*conn));
      return result;
    } catch (const SQLite::Exception& e) {
      detail::rollback(*conn);
      return std::unexpected(detail::toError(e));
    } catch (...) {
      detail::rollback(*conn);
      throw;
    }
  }

  // The value of a panel setting; nothing when the key is absent or the read fails (callers fall
  // back to their defaults).
  std::optional<std::string> GetSetting(std::string_view key);
  // Inserts or replaces a panel setting.
  Result<void> SetSetting(std::string_view key, std::string_view value);
  // A consistent copy of the whole database in a new file at path (VACUUM INTO), taken while
  // other connections go on writing.
  Result<void> CopyTo(const std::string& path);

  const std::string& path() const { return path_; }

  // Closes the idle connections beyond the `keep` used last. Each holds its own page cache,
  // schema and descriptors; after a burst of requests the server calls this once it is idle.
  void closeIdleConnections(std::size_t keep);

 private:
  explicit DB(std::string path) : path_(std::move(path)) {}
  Result<std::unique_ptr<SQLite::Database>> open() const;
  void release(std::unique_ptr<SQLite::Database> conn);

  std::string path_;
  std::mutex mu_;
  std::vector<std::unique_ptr<SQLite::Database>> idle_;
};

}  // namespace korvel::database
