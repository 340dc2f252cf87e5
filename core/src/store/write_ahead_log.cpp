/*
 * Wraps SQLite's checkpoint call and the log file's size for the writer connection. A checkpoint
 * blocked by a reader comes back as false, and any other failure comes back as a storage error.
 */
#include "store/write_ahead_log.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include "store/storage_error.h"

namespace tolvarine {
namespace {

// A checkpoint that reports SQLITE_BUSY has done what it could.
Result<bool> checkpoint(Database& db, int mode) {
  const int rc = sqlite3_wal_checkpoint_v2(db.handle(), "main", mode, nullptr, nullptr);
  if (rc == SQLITE_OK) return true;
  // The mask keeps the primary result code, so an extended busy code counts as busy too.
  if ((rc & 0xff) == SQLITE_BUSY) return false;
  return fail(sqlite_error(db.handle(), rc));
}

}  // namespace

Expected<void, std::string> cut_back_log(Database& db) {
  const std::string limit = "PRAGMA journal_size_limit = " + std::to_string(kLogSizeLimit);
  if (auto set = db.execute_script(limit.c_str()); !set) return set;
  // The pragma reports a busy log in its row, not as a failure.
  return db.execute_script("PRAGMA wal_checkpoint(TRUNCATE)");
}

std::uint64_t log_file_size(Database& db) {
  const char* database = sqlite3_db_filename(db.handle(), "main");
  // A database without a file name, such as one in memory or a temporary one, has no log to
  // measure. Neither has one whose log file does not exist, which stat reports by failing.
  if (database == nullptr || *database == '\0') return 0;
  const char* log = sqlite3_filename_wal(database);
  struct stat status {};
  if (log == nullptr || ::stat(log, &status) != 0) return 0;
  return static_cast<std::uint64_t>(status.st_size);
}

Result<void> checkpoint_log(Database& db) {
  // A passive checkpoint that was busy is no failure here: true and false both become success.
  auto done = checkpoint(db, SQLITE_CHECKPOINT_PASSIVE);
  if (!done) return fail(std::move(done).error());
  return {};
}

Result<bool> restart_log(Database& db) { return checkpoint(db, SQLITE_CHECKPOINT_RESTART); }

}  // namespace tolvarine
