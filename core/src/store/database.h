// One open SQLite connection and its prepared statements.
//
// Statements are prepared the first time their SQL text is used and kept for
// the life of the connection (SQLITE_PREPARE_PERSISTENT), so each operation
// pays only for binding and stepping. A text that is already lent out (the
// same statement needed twice at once) is prepared afresh for that use.
//
// Like the SQLite handle it wraps (opened without SQLite's mutex), a Database
// is used by one thread at a time; the queue's per-connection mutex sees to
// that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "api/error.h"
#include "api/expected.h"
#include "store/statement.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tolvarine {

class Database {
 public:
  // Opens `path` with the given sqlite3_open_v2 flags and switches extended
  // result codes on. On failure the handle is closed and the error is
  // SQLite's text for it.
  static Expected<std::unique_ptr<Database>, std::string> open(const std::string& path,
                                                               int flags);

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Result<Statement> prepare(std::string_view sql);

  // Prepares a statement and binds its parameters.
  template <class... Args>
  Result<Statement> query(std::string_view sql, const Args&... args) {
    auto statement = prepare(sql);
    if (!statement) return statement;
    if (auto bound = statement->bind(args...); !bound) return fail(std::move(bound).error());
    return statement;
  }

  // Prepares, binds and runs a statement to completion, ignoring rows.
  template <class... Args>
  Result<void> execute(std::string_view sql, const Args&... args) {
    auto statement = query(sql, args...);
    if (!statement) return fail(std::move(statement).error());
    return statement->run();
  }

  // Runs a script of several statements without parameters (no caching).
  // Fails with SQLite's message.
  Expected<void, std::string> execute_script(const char* sql);

  std::int64_t last_insert_rowid() const;
  // False while a transaction is open.
  bool autocommit() const;
  sqlite3* handle() const { return db_; }
  // The virtual-machine steps that this connection's statements have run so
  // far, a measure of the rows they read (for tests and benchmarks).
  std::uint64_t steps_run() const { return steps_; }

 private:
  struct CachedStatement {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };

  // Looks texts up without copying them into a std::string first.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>()(text);
    }
  };

  explicit Database(sqlite3* db) : db_(db) {}

  sqlite3* db_;
  std::uint64_t steps_ = 0;
  std::unordered_map<std::string, CachedStatement, TextHash, std::equal_to<>> cache_;
};

}  // namespace tolvarine
