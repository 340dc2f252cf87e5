// Resolving a stream name to its row id, on either connection.
#pragma once

#include <cstdint>
#include <string_view>

#include "api/error.h"
#include "store/database.h"

namespace tolvarine {

// No such stream: stream_not_found "no stream is named {}".
Result<std::int64_t> stream_id_by_name(Database& db, std::string_view name);

ApiError stream_not_found(std::string_view name);

}  // namespace tolvarine
