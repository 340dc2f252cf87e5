#include "support/database_dump.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace tolvarine::testing {
namespace {

// Deleters for unique_ptr, so the connection is closed and each statement finalized on every
// return path.
struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// The rows of `sql`, each row's columns as text joined by '|'.
bool read_rows(sqlite3* db, const std::string& sql, std::vector<std::string>& rows) {
  // True only when stepping ended with SQLITE_DONE; an error midway leaves the rows read so far in
  // rows. A NULL column adds nothing between separators.
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) return false;
  Statement statement(raw);
  int step;
  while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
    std::string row;
    for (int column = 0; column < sqlite3_column_count(raw); ++column) {
      if (column > 0) row += '|';
      const unsigned char* text = sqlite3_column_text(raw, column);
      if (text) row.append(reinterpret_cast<const char*>(text), sqlite3_column_bytes(raw, column));
    }
    rows.push_back(std::move(row));
  }
  return step == SQLITE_DONE;
}

}  // namespace

std::string dump_database(const std::string& path) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // Owned at once: a failed open can still hand back a handle, whose message is read before it is
  // closed.
  Database db(raw);
  if (opened != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(raw);
    return "";
  }
  std::vector<std::string> tables;
  if (!read_rows(raw, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name", tables)) {
    ADD_FAILURE() << "cannot list the tables of " << path << ": " << sqlite3_errmsg(raw);
    return "";
  }
  std::string dump;
  for (const std::string& table : tables) {
    // Every column quoted, so NULL, '' and a blob stay distinguishable.
    std::vector<std::string> columns;
    // For columns id and name this yields quote("id") and quote("name"), so table t is read by
    // SELECT quote("id"), quote("name") FROM "t".
    if (!read_rows(raw, "SELECT 'quote(\"' || name || '\")' FROM pragma_table_info('" + table + "')", columns)) {
      ADD_FAILURE() << "cannot read the columns of " << table << ": " << sqlite3_errmsg(raw);
      return "";
    }
    std::string select = "SELECT ";
    for (std::size_t i = 0; i < columns.size(); ++i) select += (i > 0 ? ", " : "") + columns[i];
    select += " FROM \"" + table + "\"";
    std::vector<std::string> rows;
    if (!read_rows(raw, select, rows)) {
      ADD_FAILURE() << "cannot read " << table << ": " << sqlite3_errmsg(raw);
      return "";
    }
    // Sorting makes the dump independent of row order; it compares text, so a row 10 sorts before
    // 9.
    std::sort(rows.begin(), rows.end());
    dump += "table " + table + " (" + std::to_string(rows.size()) + " rows)\n";
    for (const std::string& row : rows) dump += "  " + row + "\n";
  }
  return dump;
}

}  // namespace tolvarine::testing
