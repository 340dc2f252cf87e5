/*
 * Turns SQLite result codes and access-layer failures into ApiErrors. Each error's message is
 * prefixed "storage failed: ". A failure with an extended code gets that code as a detail and an
 * ErrorCode chosen from its primary code. A failure without one is always internal.
 */
#include "store/storage_error.h"

#include <sqlite3.h>

namespace tolvarine {
namespace {

ErrorCode code_for(int extended_code) {
  // The low byte of an extended code is its primary code, so every busy or locked variant maps to
  // storage_busy.
  switch (extended_code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ErrorCode::storage_busy;
    case SQLITE_FULL:
      return ErrorCode::storage_full;
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
      return ErrorCode::storage_unavailable;
    default:
      return ErrorCode::internal;
  }
}

}  // namespace

ApiError storage_error(const StorageFailure& failure) {
  const std::string message = "storage failed: " + failure.text;
  if (!failure.extended_code) return new_api_error(ErrorCode::internal, message);
  Json details = Json::object();
  details["sqlite_extended_code"] = *failure.extended_code;
  return with_details(new_api_error(code_for(*failure.extended_code), message),
                      std::move(details));
}

StorageFailure sqlite_failure(sqlite3* db, int rc) {
  const char* text = nullptr;
  // The connection's message is used only when its latest extended code is this rc, since it could
  // otherwise describe another failure.
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) text = sqlite3_errmsg(db);
  if (text == nullptr) text = sqlite3_errstr(rc);
  return StorageFailure{rc, text != nullptr ? std::string(text) : std::string()};
}

ApiError sqlite_error(sqlite3* db, int rc) { return storage_error(sqlite_failure(db, rc)); }

ApiError access_error(std::string_view text) {
  return storage_error(StorageFailure{std::nullopt, std::string(text)});
}

}  // namespace tolvarine
