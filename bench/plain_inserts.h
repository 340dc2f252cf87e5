// The reference of the publishing benchmarks: plain single-row "BEGIN
// IMMEDIATE"/INSERT/COMMIT transactions with statements prepared once, on a
// file with the store's durability settings (WAL, synchronous FULL). Each
// publish is one durable transaction too, so this bounds its rate on the
// same disk.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

[[noreturn]] inline void die(const char* program, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program, what.c_str());
  std::exit(1);
}

class PlainInserts {
 public:
  explicit PlainInserts(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
      die("plain inserts", "cannot open " + path);
    }
    check(sqlite3_exec(db_,
                       "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; CREATE TABLE plain "
                       "(id INTEGER PRIMARY KEY, payload TEXT NOT NULL) STRICT",
                       nullptr, nullptr, nullptr));
    check(sqlite3_prepare_v2(db_, "BEGIN IMMEDIATE", -1, &begin_, nullptr));
    check(sqlite3_prepare_v2(db_, "INSERT INTO plain (payload) VALUES (?1)", -1, &insert_,
                             nullptr));
    check(sqlite3_prepare_v2(db_, "COMMIT", -1, &commit_, nullptr));
  }
  ~PlainInserts() {
    sqlite3_finalize(begin_);
    sqlite3_finalize(insert_);
    sqlite3_finalize(commit_);
    sqlite3_close(db_);
  }
  PlainInserts(const PlainInserts&) = delete;
  PlainInserts& operator=(const PlainInserts&) = delete;

  void insert(const std::string& payload) {
    run(begin_);
    sqlite3_bind_text(insert_, 1, payload.data(), static_cast<int>(payload.size()),
                      SQLITE_TRANSIENT);
    run(insert_);
    run(commit_);
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) die("plain inserts", sqlite3_errmsg(db_));
  }
  void run(sqlite3_stmt* stmt) {
    if (sqlite3_step(stmt) != SQLITE_DONE) die("plain inserts", sqlite3_errmsg(db_));
    sqlite3_reset(stmt);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
};

}  // namespace bench
