#include "api/error.h"

#include <exception>

namespace tolvarine {

ApiError new_api_error(ErrorCode code, std::string_view message) {
  return ApiError{code, std::string(message), std::nullopt};
}

ApiError internal_error(std::string_view message) {
  return new_api_error(ErrorCode::internal, message);
}

ApiError with_details(ApiError error, Json details) {
  error.details = std::move(details);
  return error;
}

std::string_view error_code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::invalid_arguments: return "invalid_arguments";
    case ErrorCode::stream_exists: return "stream_exists";
    case ErrorCode::stream_not_found: return "stream_not_found";
    case ErrorCode::subscription_exists: return "subscription_exists";
    case ErrorCode::subscription_not_found: return "subscription_not_found";
    case ErrorCode::idempotency_conflict: return "idempotency_conflict";
    case ErrorCode::message_too_large: return "message_too_large";
    case ErrorCode::invalid_ack: return "invalid_ack";
    case ErrorCode::batch_exceeds_bounds: return "batch_exceeds_bounds";
    case ErrorCode::batch_no_longer_pending: return "batch_no_longer_pending";
    case ErrorCode::request_cancelled: return "request_cancelled";
    case ErrorCode::storage_full: return "storage_full";
    case ErrorCode::storage_busy: return "storage_busy";
    case ErrorCode::storage_unavailable: return "storage_unavailable";
    case ErrorCode::internal: return "internal";
  }
  return "internal";
}

Json serialize_error_code(ErrorCode code) {
  return Json(std::string(error_code_name(code)));
}

Json serialize_api_error(const ApiError& error) {
  Json out = Json::object();
  out["code"] = serialize_error_code(error.code);
  out["message"] = error.message;
  if (error.details.has_value()) out["details"] = *error.details;
  return out;
}

Json error_to_json(const ApiError& error) {
  try {
    return serialize_api_error(error);
  } catch (const std::exception& e) {
    return Json(std::string("tool error could not be serialized: ") + e.what());
  }
}

}  // namespace tolvarine
