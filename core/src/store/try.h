// Early return of the error of a Result, for the long chains of fallible
// steps in the store operations.
//
//   TOLVARINE_TRY(statement.run());
//   TOLVARINE_ASSIGN(auto select, db.query("SELECT ...", id));
#pragma once

#include <utility>

#include "api/error.h"

#define TOLVARINE_TRY(expr)                                                   \
  do {                                                                        \
    if (auto tolvarine_try_ = (expr); !tolvarine_try_)                        \
      return ::tolvarine::fail(std::move(tolvarine_try_).error());            \
  } while (false)

#define TOLVARINE_CONCAT_INNER_(a, b) a##b
#define TOLVARINE_CONCAT_(a, b) TOLVARINE_CONCAT_INNER_(a, b)
#define TOLVARINE_ASSIGN(lhs, expr) \
  TOLVARINE_ASSIGN_IMPL_(TOLVARINE_CONCAT_(tolvarine_assign_, __LINE__), lhs, expr)
#define TOLVARINE_ASSIGN_IMPL_(tmp, lhs, expr)     \
  auto tmp = (expr);                               \
  if (!tmp) return ::tolvarine::fail(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
