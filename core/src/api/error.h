// The error value of every queue and tool operation.
//
// An ApiError is a code from a closed set, a message for people (lower case,
// no final full stop) and optional machine-readable details. Its JSON form is
// {"code", "details" (only when present, even if null), "message"}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/expected.h"
#include "api/json.h"

namespace tolvarine {

enum class ErrorCode : std::uint8_t {
  invalid_arguments = 0,
  stream_exists = 1,
  stream_not_found = 2,
  subscription_exists = 3,
  subscription_not_found = 4,
  idempotency_conflict = 5,
  message_too_large = 6,
  invalid_ack = 7,
  batch_exceeds_bounds = 8,
  batch_no_longer_pending = 9,
  request_cancelled = 10,
  storage_full = 11,
  storage_busy = 12,
  storage_unavailable = 13,
  internal = 14,
};

struct ApiError {
  ErrorCode code;
  std::string message;
  std::optional<Json> details;
};

// The result of a fallible operation: its value or an ApiError.
template <class T>
using Result = Expected<T, ApiError>;

ApiError new_api_error(ErrorCode code, std::string_view message);
ApiError internal_error(std::string_view message);
// Replaces whatever details the error held; never merges.
ApiError with_details(ApiError error, Json details);

// The code's snake_case name, its only text form.
std::string_view error_code_name(ErrorCode code);
Json serialize_error_code(ErrorCode code);
Json serialize_api_error(const ApiError& error);
// Never fails: if the object cannot be built, the JSON string
// "tool error could not be serialized: {}" takes its place.
Json error_to_json(const ApiError& error);

// Shorthand for returning an error from a function that returns Result<T>.
inline Unexpected<ApiError> fail(ApiError error) { return Unexpected<ApiError>(std::move(error)); }
inline Unexpected<ApiError> fail(ErrorCode code, std::string_view message) {
  return Unexpected<ApiError>(new_api_error(code, message));
}

}  // namespace tolvarine
