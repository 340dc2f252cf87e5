/*
 * Wraps one SQLite connection with a cache of persistent prepared statements keyed by SQL text.
 * prepare() lends a cached statement by setting its in_use flag and hands the flag's address to
 * the Statement. A text that is already lent gets a one-off statement with no flag. The destructor
 * finalizes the cached statements before closing.
 */
#include "store/database.h"

#include <sqlite3.h>

#include "store/storage_error.h"

namespace tolvarine {

Expected<std::unique_ptr<Database>, std::string> Database::open(const std::string& path,
                                                                int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // With a handle, SQLite's message is more specific than the generic text for the code. The
    // handle is closed either way.
    std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Unexpected(std::move(text));
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Database>(new Database(db));
}

Database::~Database() {
  for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.stmt);
  // close_v2 defers the close until any statement still alive is finalized.
  sqlite3_close_v2(db_);
}

Result<Statement> Database::prepare(std::string_view sql) {
  auto found = cache_.find(sql);
  // A cached statement is reused only while no other Statement holds it.
  if (found != cache_.end() && !found->second.in_use) {
    found->second.in_use = true;
    return Statement(db_, found->second.stmt, &found->second.in_use, &steps_);
  }
  sqlite3_stmt* stmt = nullptr;
  // Only a text seen for the first time is cached. A second concurrent use is prepared without
  // PERSISTENT and never enters the cache.
  const bool keep = found == cache_.end();
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    keep ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(sqlite_error(db_, rc));
  }
  // SQL text holding only whitespace or comments prepares with SQLITE_OK but yields no statement.
  if (stmt == nullptr) return fail(access_error("the statement text holds no statement"));
  if (!keep) return Statement(db_, stmt, nullptr, &steps_);
  // The in_use pointer stays valid because unordered_map nodes do not move on rehash.
  auto [entry, inserted] = cache_.emplace(std::string(sql), CachedStatement{stmt, true});
  return Statement(db_, stmt, &entry->second.in_use, &steps_);
}

Expected<void, std::string> Database::execute_script(const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string text = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return Unexpected(std::move(text));
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Database::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

}  // namespace tolvarine
