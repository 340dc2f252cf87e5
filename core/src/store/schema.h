// The database file's schema: eight STRICT tables and one partial unique
// index, each created only when missing, so running the script on an existing
// file changes nothing. There is no schema version and no migration.
#pragma once

namespace tolvarine {

extern const char* const kSchemaScript;

}  // namespace tolvarine
