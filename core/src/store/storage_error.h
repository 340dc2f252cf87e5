// How failures of the SQLite layer become ApiErrors.
//
// Every store operation reports every such failure (BEGIN and COMMIT
// included) through `storage_error`: the message is "storage failed: {}" and
// the code follows SQLite's primary result code. A failure that SQLite
// reported carries {"sqlite_extended_code": N}; a failure of our own access
// layer (a required row that is missing, ...) carries no details.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/error.h"

struct sqlite3;

namespace tolvarine {

struct StorageFailure {
  std::optional<int> extended_code;  // absent for an access-layer failure
  std::string text;
};

ApiError storage_error(const StorageFailure& failure);

// The failure that `rc` (an extended result code) reports on `db`: SQLite's
// message for it when the connection reports that same code, else the
// generic text of the code.
StorageFailure sqlite_failure(sqlite3* db, int rc);

// Shorthands for the two kinds.
ApiError sqlite_error(sqlite3* db, int rc);
ApiError access_error(std::string_view text);

// The text of the access-layer failure of a required row that is missing.
inline constexpr std::string_view kNoRowsText = "Query returned no rows";

}  // namespace tolvarine
