// The frame of every write operation: one "BEGIN IMMEDIATE" transaction.
//
// BEGIN IMMEDIATE takes SQLite's write lock before the first read, so what an
// operation reads cannot change under it; with a zero busy timeout a lock held
// elsewhere fails at once as storage_busy. A transaction that is not committed
// (an error return, a failed COMMIT, an exception) is rolled back when the
// guard goes, so nothing of a failed operation remains in the file.
#pragma once

#include "api/error.h"
#include "store/database.h"

namespace tolvarine {

class WriteTransaction {
 public:
  static Result<WriteTransaction> begin(Database& db);

  WriteTransaction(WriteTransaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  WriteTransaction& operator=(WriteTransaction&&) = delete;
  WriteTransaction(const WriteTransaction&) = delete;
  ~WriteTransaction();

  Result<void> commit();

 private:
  explicit WriteTransaction(Database& db) : db_(&db) {}

  Database* db_;  // null once committed or moved from
};

}  // namespace tolvarine
