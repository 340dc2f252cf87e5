#include "store/transaction.h"

namespace tolvarine {

Result<WriteTransaction> WriteTransaction::begin(Database& db) {
  if (auto begun = db.execute("BEGIN IMMEDIATE"); !begun) return fail(std::move(begun).error());
  return WriteTransaction(db);
}

WriteTransaction::~WriteTransaction() {
  if (db_ == nullptr || db_->autocommit()) return;
  // A failing rollback leaves nothing more to do: SQLite rolls back an open
  // transaction itself when it cannot go on with it.
  (void)db_->execute("ROLLBACK");
}

Result<void> WriteTransaction::commit() {
  Database* db = db_;
  if (auto committed = db->execute("COMMIT"); !committed) return committed;
  db_ = nullptr;
  return {};
}

}  // namespace tolvarine
