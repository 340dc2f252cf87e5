/*
 * Checks the wire forms of the API error types. Every ErrorCode must serialize to its snake_case
 * name, and error_to_json must write code and message, adding details only when they are set.
 * Expected texts go through compact, so their keys are in the sorted order it produces.
 */
#include "api/error.h"

#include <gtest/gtest.h>

namespace tolvarine {
namespace {

TEST(ErrorCode, EachCodeHasExactlyItsName) {
  const char* names[] = {"invalid_arguments",     "stream_exists",       "stream_not_found",
                         "subscription_exists",   "subscription_not_found",
                         "idempotency_conflict",  "message_too_large",   "invalid_ack",
                         "batch_exceeds_bounds",  "batch_no_longer_pending",
                         "request_cancelled",     "storage_full",        "storage_busy",
                         "storage_unavailable",   "internal"};
  // The loop assumes the enumerators are numbered 0 to 14 in the same order as names, so adding a
  // code means updating both the array and the bound 15.
  for (int value = 0; value < 15; ++value) {
    EXPECT_EQ(serialize_error_code(static_cast<ErrorCode>(value)), Json(names[value])) << value;
  }
}

TEST(ApiError, JsonFormWritesDetailsOnlyWhenPresent) {
  struct Case {
    ApiError error;
    const char* expected;
  };
  const Case cases[] = {
      {internal_error("a stream discovery entry exceeds the result byte limit"),
       R"({"code":"internal","message":"a stream discovery entry exceeds the result byte limit"})"},
      {new_api_error(ErrorCode::stream_exists, ""), R"({"code":"stream_exists","message":""})"},
      {with_details(internal_error("x"), Json(nullptr)),
       R"({"code":"internal","details":null,"message":"x"})"},
      {with_details(with_details(new_api_error(ErrorCode::message_too_large, "m"),
                                 Json{{"old", 1}}),
                    Json{{"limit_bytes", 16384}, {"result_bytes", 16385}}),
       R"({"code":"message_too_large","details":{"limit_bytes":16384,"result_bytes":16385},"message":"m"})"},
      {new_api_error(ErrorCode::invalid_ack, "caf\xc3\xa9 \x01 \"q\""),
       R"({"code":"invalid_ack","message":"café \u0001 \"q\""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(error_to_json(c.error)), c.expected);
  }
}

}  // namespace
}  // namespace tolvarine
