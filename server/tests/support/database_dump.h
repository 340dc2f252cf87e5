// Every row of every table of a database file as one text, for tests that
// prove a refused call changed nothing: equal dumps, equal databases.
#pragma once

#include <string>

namespace tolvarine::testing {

// Opens the file read-only (it sees what was committed, WAL included) and
// writes each table's name, then its rows sorted, each column as SQLite's
// quote() gives it. A failure to read fails the test and yields "".
std::string dump_database(const std::string& path);

}  // namespace tolvarine::testing
