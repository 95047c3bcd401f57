#pragma once
// The database-command frame: every database command locks `db_path`, runs statements
// prepared from fixed SQL with bound parameters only, and only then releases the lock.
// The connection, with the fixed settings, stays open between commands: opening the
// file costs each command 100-200 µs, against a few µs for the statements themselves.
#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../main/app_state.h"
#include "../main/result.h"

namespace zelvo::db {

inline constexpr int kBusyTimeoutMs = 5000;

std::string db_error(std::string_view message);  // "DB Error: " + message

// One prepared statement; finalized when it goes out of scope.
class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& o) noexcept : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based, as ?1, ?2, ...
  Status bind(int index, std::string_view text);
  Status bind(int index, const std::optional<std::string>& text);
  Status bind(int index, std::int64_t value);
  Status bind(int index, const std::optional<std::int64_t>& value);
  Status bind_bool(int index, bool value);
  Status bind_null(int index);

  // true: a row is ready; false: done.
  Result<bool> step();
  // Steps to completion, ignoring rows.
  Status run();

  // Column readers in the stored forms; 0-based like the library.
  Result<std::string> text(int col) const;
  Result<std::optional<std::string>> optional_text(int col) const;
  Result<std::int64_t> i64(int col) const;
  Result<std::optional<std::int64_t>> optional_i64(int col) const;
  Result<std::int32_t> i32(int col) const;
  Result<bool> boolean(int col) const;

  // The same readers storing into a record's field, chosen by the field's type.
  Status read(int col, std::string& out) const;
  Status read(int col, std::optional<std::string>& out) const;
  Status read(int col, std::int64_t& out) const;
  Status read(int col, bool& out) const;
  // A required integer (a row id) into a field that records may leave absent.
  Status read_id(int col, std::optional<std::int64_t>& out) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  Status check_bind(int rc);
  std::string column_type_error(int col) const;
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// Which rows of one table changed, and when, as a process-wide sequence that only
// grows: a reader that saw the table at version V asks for the rows changed after V
// instead of reading the table again. It covers the writes made through one
// connection; before its floor (the connection's opening, or the last write it could
// not follow) it cannot tell.
class ChangeLog {
 public:
  ChangeLog();
  void record(std::int64_t id);
  // Everything up to now counts as unknown.
  void reset();
  std::uint64_t version() const;
  // The ids changed after `since`, or none when the log cannot tell.
  std::optional<std::vector<std::int64_t>> changed_since(std::uint64_t since) const;

 private:
  static constexpr size_t kMaxRows = 50000;
  std::uint64_t floor_;
  std::map<std::uint64_t, std::int64_t> by_version_;
  std::unordered_map<std::int64_t, std::uint64_t> version_of_;
};

// One connection to the file; closed when it goes out of scope.
class Connection {
 public:
  static Result<Connection> open(const std::string& path);
  Connection(Connection&& o) noexcept
      : db_(std::exchange(o.db_, nullptr)), contact_changes_(std::move(o.contact_changes_)),
        data_version_(o.data_version_) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  Result<Statement> prepare(std::string_view sql);
  // Prepares, binds nothing, steps to completion.
  Status exec(std::string_view sql);
  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  sqlite3* raw() const { return db_; }

  // The contacts written through this connection, for the contact list's refresh.
  ChangeLog& contact_changes() { return contact_changes_; }
  // Whether another connection or process committed since the last look; such
  // writes are not in the change logs.
  Result<bool> others_wrote();

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  ChangeLog contact_changes_;
  std::optional<std::int64_t> data_version_;
};

// The kept connection for `path`, opened anew when there is none yet, when the path
// changed, or when the file at the path is no longer the one it has open (deleted or
// replaced): a deleted file is then created again, empty, as a fresh open would.
// Called with db_path held.
Result<Connection*> kept_connection(AppState& state, const std::string& path);

// Runs body(Connection&) inside the frame; body answers Result<T>.
template <class F>
auto with_database(AppState& state, F&& body) -> decltype(body(std::declval<Connection&>())) {
  using R = decltype(body(std::declval<Connection&>()));
  return state.db_path.with([&](std::optional<std::string>& path) -> R {
    if (!path) return err("Database not initialized");
    auto conn = kept_connection(state, *path);
    if (!conn) return std::move(conn).take_error();
    return body(**conn);
  });
}

}  // namespace zelvo::db
