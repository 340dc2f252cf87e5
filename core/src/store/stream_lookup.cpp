/*
 * Maps a stream name to its row id with a single SELECT. A missing row becomes stream_not_found,
 * and the error builder is exported for other callers.
 */
#include "store/stream_lookup.h"

#include <string>

#include "store/try.h"

namespace tolvarine {

ApiError stream_not_found(std::string_view name) {
  return new_api_error(ErrorCode::stream_not_found, "no stream is named " + std::string(name));
}

Result<std::int64_t> stream_id_by_name(Database& db, std::string_view name) {
  TOLVARINE_ASSIGN(auto select, db.query("SELECT id FROM streams WHERE name = ?1", name));
  TOLVARINE_ASSIGN(const bool found, select.step());
  if (!found) return fail(stream_not_found(name));
  return select.int64(0);
}

}  // namespace tolvarine
