/*
 * Wraps one sqlite3_stmt lent by a Database. Binding, stepping and reading columns act on that
 * handle, and step results become Result values. On destruction the statement adds its
 * virtual-machine steps to the Database's counter. A statement from the cache is then reset and
 * marked free, while any other statement is finalized.
 */
#include "store/statement.h"

#include <sqlite3.h>

#include "store/storage_error.h"

namespace tolvarine {

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt, bool* cached_in_use, std::uint64_t* steps)
    : db_(db), stmt_(stmt), cached_in_use_(cached_in_use), steps_(steps) {}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(other.stmt_),
      cached_in_use_(other.cached_in_use_),
      steps_(other.steps_) {
  // The moved-from object gets a null statement, so its destructor returns at once and neither
  // counts steps nor frees the cache entry twice.
  other.stmt_ = nullptr;
  other.cached_in_use_ = nullptr;
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  *steps_ += static_cast<std::uint64_t>(sqlite3_stmt_status(stmt_, SQLITE_STMTSTATUS_VM_STEP, 1));
  if (cached_in_use_ != nullptr) {
    // A cached statement is reset and unbound before its flag is cleared, so the next lease starts
    // with no row, no bindings and no open read.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *cached_in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

Result<void> Statement::check(int rc) const {
  if (rc == SQLITE_OK) return {};
  return fail(sqlite_error(db_, rc));
}

Result<void> Statement::bind_one(int index, std::int64_t value) {
  return check(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind_one(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view may end right after
  // binding.
  return check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8));
}

Result<void> Statement::bind_one(int index, Blob value) {
  return check(sqlite3_bind_blob64(stmt_, index, value.bytes.data(), value.bytes.size(),
                                   SQLITE_TRANSIENT));
}

Result<void> Statement::bind_one(int index, std::nullptr_t) {
  return check(sqlite3_bind_null(stmt_, index));
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite_error(db_, rc));
}

Result<void> Statement::step_row() {
  auto row = step();
  if (!row) return fail(std::move(row).error());
  // SQLITE_DONE here becomes an access-layer failure with kNoRowsText, which carries no extended
  // code.
  if (!*row) return fail(access_error(kNoRowsText));
  return {};
}

Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return fail(std::move(row).error());
    if (!*row) return {};
  }
}

// The column readers read the current row, so they are meaningful only after step returned true.
std::int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::string Statement::text(int column) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  // A NULL column reads as an empty string; optional_text tells NULL apart.
  if (data == nullptr) return std::string();
  return std::string(data, static_cast<std::size_t>(size));
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

// The view points into SQLite's memory and stays valid only until the statement steps again,
// resets or is destroyed.
std::string_view Statement::blob(int column) const {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr) return std::string_view();
  return std::string_view(data, static_cast<std::size_t>(size));
}

}  // namespace tolvarine
