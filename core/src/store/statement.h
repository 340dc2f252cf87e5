// A prepared statement lent out by a Database.
//
// Parameters bind by position (?1, ?2 ...) in the order given: integers as
// signed 64-bit values, texts as TEXT, `Blob` as BLOB, an absent optional or
// nullptr as NULL. Texts and blobs are copied by SQLite, so temporaries are
// safe. Unsigned integers do not bind: callers convert explicitly, because a
// silent wrap of a value above 2^63 would store a negative number.
//
// Giving the statement back (destruction) resets it and clears its bindings,
// so a read statement never holds its snapshot beyond its scope, and adds the
// virtual-machine steps it ran to its Database's count.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "api/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tolvarine {

struct Blob {
  std::string_view bytes;
};

class Statement {
 public:
  // `cached_in_use` is the flag of the Database's cache entry that this lease
  // holds, or null when the statement is owned by the lease alone; `steps`
  // is the Database's count of steps.
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool* cached_in_use, std::uint64_t* steps);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  template <class... Args>
  Result<void> bind(const Args&... args) {
    int index = 0;
    Result<void> result;
    [[maybe_unused]] auto bind_next = [&](const auto& arg) {
      if (result) result = bind_one(++index, arg);
    };
    (bind_next(args), ...);
    return result;
  }

  // Advances to the next row: true when there is one, false when done.
  Result<bool> step();
  // Advances to a row that must exist; none is the access-layer failure
  // "Query returned no rows".
  Result<void> step_row();
  // Runs to completion, ignoring any rows.
  Result<void> run();

  // Columns of the current row, counted from 0.
  std::int64_t int64(int column) const;
  bool is_null(int column) const;
  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  std::string_view blob(int column) const;

 private:
  Result<void> bind_one(int index, std::int64_t value);
  Result<void> bind_one(int index, std::string_view value);
  Result<void> bind_one(int index, const std::string& value) {
    return bind_one(index, std::string_view(value));
  }
  Result<void> bind_one(int index, const char* value) {
    return bind_one(index, std::string_view(value));
  }
  Result<void> bind_one(int index, Blob value);
  Result<void> bind_one(int index, std::nullptr_t);
  template <class T>
  Result<void> bind_one(int index, const std::optional<T>& value) {
    if (!value) return bind_one(index, nullptr);
    return bind_one(index, *value);
  }
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, std::int64_t>)
  Result<void> bind_one(int index, T value) {
    static_assert(std::is_signed_v<T> && !std::is_same_v<T, bool>,
                  "convert unsigned and boolean values explicitly before binding");
    return bind_one(index, static_cast<std::int64_t>(value));
  }
  Result<void> check(int rc) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  bool* cached_in_use_;
  std::uint64_t* steps_;
};

}  // namespace tolvarine
