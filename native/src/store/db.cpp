/*
 * Wraps SQLite handles in move-only owners: Connection::open sets the per-connection options,
 * prepare makes Statements that bind 1-based parameters, step rows and read 0-based columns,
 * refusing any stored type other than the one asked for. kept_connection keeps one Connection in
 * AppState between commands and replaces it when the path or the file's device and inode change.
 * ChangeLog numbers each recorded row id from one process-wide counter, so a reader can ask which
 * ids changed after a version it saw.
 */
#include "db.h"

#include <sys/stat.h>

#include <atomic>
#include <limits>
#include <memory>

namespace zelvo::db {

std::string db_error(std::string_view message) {
  std::string s = "DB Error: ";
  s.append(message);
  return s;
}

namespace {

// A null handle means sqlite3_open_v2 could not even allocate one, so there is no message to read
// from it.
Error library_error(sqlite3* db) { return err(db_error(db ? sqlite3_errmsg(db) : "out of memory")); }

const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

Result<Connection> Connection::open(const std::string& path) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = library_error(db);
    // A failed open can still hand back a handle, which must be closed; closing null does nothing.
    sqlite3_close(db);
    return e;
  }
  sqlite3_extended_result_codes(db, 1);
  // Waits up to 5 s for another connection's lock before a statement fails as busy.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // Debian's SQLite leaves foreign keys off by default: switch them on for this connection.
  int fk = 0;
  // The last argument receives the setting now in force; it is not checked.
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &fk);
  return Connection(db);
}

Result<bool> Connection::others_wrote() {
  auto st = prepare("PRAGMA data_version");
  if (!st) return std::move(st).take_error();
  auto row = st->step();
  if (!row) return std::move(row).take_error();
  if (!*row) return err(db_error("Query returned no rows"));
  auto v = st->i64(0);
  if (!v) return std::move(v).take_error();
  // The first look only records the baseline and answers false. Example: baseline 7, another
  // process commits, the next look reads 8 and answers true, then 8 becomes the baseline.
  bool changed = data_version_ && *data_version_ != *v;
  data_version_ = *v;
  return changed;
}

namespace {

// Shared by every ChangeLog, so a version is issued once in the process and versions never go
// backwards.
std::atomic<std::uint64_t> g_change_version{0};

// Device and inode name the file itself, so a file deleted or replaced at the same path compares
// unequal.
struct FileId {
  dev_t device;
  ino_t inode;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// Held type-erased in AppState::kept_database; kept_connection casts it back without a check, so
// that slot must hold only this type.
struct KeptDatabase {
  std::string path;
  std::optional<FileId> file;
  std::optional<Connection> conn;
};

}  // namespace

// A fresh floor: any version issued before this log existed is answered with "cannot tell".
ChangeLog::ChangeLog() : floor_(++g_change_version) {}

void ChangeLog::record(std::int64_t id) {
  std::uint64_t v = ++g_change_version;
  // Only an id's latest change is kept. Example: record(5) at version 10, then at 12, leaves
  // by_version_ as {12: 5}.
  if (auto it = version_of_.find(id); it != version_of_.end()) by_version_.erase(it->second);
  version_of_[id] = v;
  by_version_[v] = id;
  // Evicting the oldest raises floor_ to its version. Example: evicting version 40 makes since 39
  // unanswerable, while since 40 still works, as it asks only for changes after 40.
  while (by_version_.size() > kMaxRows) {
    auto oldest = by_version_.begin();
    floor_ = oldest->first;
    version_of_.erase(oldest->second);
    by_version_.erase(oldest);
  }
}

void ChangeLog::reset() {
  floor_ = ++g_change_version;
  by_version_.clear();
  version_of_.clear();
}

// The global counter, which other logs also advance; gaps between this log's versions are
// expected.
std::uint64_t ChangeLog::version() const { return g_change_version.load(); }

std::optional<std::vector<std::int64_t>> ChangeLog::changed_since(std::uint64_t since) const {
  // A since above the current version was never issued, so it is refused as well.
  if (since < floor_ || since > version()) return std::nullopt;
  std::vector<std::int64_t> ids;
  // upper_bound gives only versions strictly after since, in version order.
  for (auto it = by_version_.upper_bound(since); it != by_version_.end(); ++it) ids.push_back(it->second);
  return ids;
}

Result<Connection*> kept_connection(AppState& state, const std::string& path) {
  auto kept = std::static_pointer_cast<KeptDatabase>(state.kept_database);
  if (!kept) {
    kept = std::make_shared<KeptDatabase>();
    state.kept_database = kept;
  }
  // A path that cannot be looked at (a URI, say) gets a connection of its own each time.
  auto id = file_id(path);
  // Reuse needs the same path text, a stat that succeeds now, and the same device and inode as
  // when opened.
  if (kept->conn && kept->path == path && id && kept->file == id) return &*kept->conn;
  // The old connection is closed before the new open, so a failed open leaves none kept.
  kept->conn.reset();
  auto conn = Connection::open(path);
  if (!conn) return std::move(conn).take_error();
  // The baseline for noticing other writers; a file without tables answers too.
  (void)conn->others_wrote();
  kept->path = path;
  // Read again after the open, which may have just created the file.
  kept->file = file_id(path);
  kept->conn.emplace(std::move(conn).value());
  return &*kept->conn;
}

Connection::~Connection() {
  // close_v2 lets the handle outlive this object until every Statement made from it is finalized.
  if (db_) sqlite3_close_v2(db_);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The explicit length means sql need not end with a NUL.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return library_error(db_);
  }
  return Statement(db_, stmt);
}

Status Connection::exec(std::string_view sql) {
  auto st = prepare(sql);
  if (!st) return std::move(st).take_error();
  return st->run();
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Status Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) return library_error(db_);
  return ok_status();
}

Status Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text now, so the view may end once bind returns.
  return check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Status Statement::bind(int index, std::int64_t value) { return check_bind(sqlite3_bind_int64(stmt_, index, value)); }

Status Statement::bind(int index, const std::optional<std::int64_t>& value) {
  return value ? bind(index, *value) : bind_null(index);
}

Status Statement::bind_bool(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }

Status Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return library_error(db_);
}

// Rows are stepped past and dropped; only the final done or an error counts.
Status Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::move(r).take_error();
    if (!*r) return ok_status();
  }
}

std::string Statement::column_type_error(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return db_error(std::string("Invalid column type ") + type_name(sqlite3_column_type(stmt_, col)) +
                  " at index: " + std::to_string(col) + ", name: " + (name ? name : ""));
}

Result<std::string> Statement::text(int col) const {
  // No conversion: an integer stored in a text column is a type error, not its digits.
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return err(column_type_error(col));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  // Text is fetched before its length, as SQLite asks; a null pointer for empty text becomes "".
  return std::string(p ? p : "", static_cast<size_t>(n));
}

Result<std::optional<std::string>> Statement::optional_text(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string>{};
  auto t = text(col);
  if (!t) return std::move(t).take_error();
  return std::optional<std::string>(std::move(t).value());
}

Result<std::int64_t> Statement::i64(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return err(column_type_error(col));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<std::optional<std::int64_t>> Statement::optional_i64(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::int64_t>{};
  auto v = i64(col);
  if (!v) return std::move(v).take_error();
  return std::optional<std::int64_t>(*v);
}

Result<std::int32_t> Statement::i32(int col) const {
  auto v = i64(col);
  if (!v) return v.take_error();
  // Example: 3000000000 is refused rather than wrapped into a negative int32.
  if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
    return err(db_error("Integer " + std::to_string(*v) + " out of range at index " + std::to_string(col)));
  return static_cast<std::int32_t>(*v);
}

Result<bool> Statement::boolean(int col) const {
  auto v = i32(col);
  if (!v) return v.take_error();
  // Any nonzero integer is true, 2 included.
  return *v != 0;
}

namespace {

// Moves a reader's value into a field only on success, so a failed read leaves the field as it
// was.
template <class T, class U>
Status store(Result<T> r, U& out) {
  if (!r) return std::move(r).take_error();
  out = std::move(r).value();
  return ok_status();
}

}  // namespace

Status Statement::read(int col, std::string& out) const { return store(text(col), out); }
Status Statement::read(int col, std::optional<std::string>& out) const { return store(optional_text(col), out); }
Status Statement::read(int col, std::int64_t& out) const { return store(i64(col), out); }
Status Statement::read(int col, bool& out) const { return store(boolean(col), out); }
// Unlike optional_i64, a NULL here fails as a type error; the optional is only the field's shape.
Status Statement::read_id(int col, std::optional<std::int64_t>& out) const { return store(i64(col), out); }

}  // namespace zelvo::db
