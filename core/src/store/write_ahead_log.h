// Keeping the write-ahead log of the writer's connection small.
//
// SQLite's own checkpoints copy the log back into the database as they go,
// but the log only starts over from its beginning when no reader is using
// it, and its file never shrinks by itself. A reader that is never idle (our
// reader connection under a steady read load) thus lets the file grow
// without end. These calls are the pieces the queue puts together to prevent
// that: the file's size, a checkpoint that never waits, and one that lets the
// log restart when nobody reads from it.
#pragma once

#include <cstdint>
#include <string>

#include "api/error.h"
#include "api/expected.h"
#include "store/database.h"

namespace tolvarine {

// After a restart of the log SQLite cuts the file back to this size. Above
// what SQLite's automatic checkpoint lets the log reach on its own, so a log
// that restarts by itself is left alone.
inline constexpr std::int64_t kLogSizeLimit = 8 * 1024 * 1024;

// At open: sets the size limit, then copies the whole log into the database
// and truncates it (a log left large by an earlier process shrinks at once).
// A log another process still reads from stays as it is. SQLite's text on
// failure.
Expected<void, std::string> cut_back_log(Database& db);

// The size in bytes of the connection's log file; 0 while it has none.
std::uint64_t log_file_size(Database& db);

// Copies into the database whatever part of the log no reader still needs;
// never waits for a reader.
Result<void> checkpoint_log(Database& db);

// Copies the whole log into the database so that the next write starts it
// over from its beginning (and cuts the file back to kLogSizeLimit when it
// is larger). False (the log stays) while any connection has a read
// transaction open that uses the log.
Result<bool> restart_log(Database& db);

}  // namespace tolvarine
