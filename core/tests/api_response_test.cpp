/*
 * Tests the JSON-RPC response writers. write_response emits its envelope in the fixed order
 * jsonrpc, id, result, while values inside result are key-sorted as compact writes them.
 * tool_result carries a value both as compact text in content and as structuredContent, along with
 * an isError flag. Writing fails with an internal ApiError when any text is not UTF-8.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "api/response.h"

namespace tolvarine {
namespace {

// Records a test failure with the error message when writing fails, and returns an empty string so
// later comparisons still run.
std::string written(const RequestId& id, const ServerResult& result) {
  auto text = write_response(id, result);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().message);
  return text ? *text : std::string();
}

TEST(WriteResponse, KeepsTheEnvelopeOrderAroundKeyOrderedValues) {
  const Json value = *parse_json(R"({"b":1,"a":"x\"y"})");
  // The result keys resultType, content, structuredContent and isError keep this order, while the
  // value's own keys a and b are sorted. The text field holds compact output escaped a second time
  // as a JSON string.
  EXPECT_EQ(written(RequestId(std::uint64_t{7}), tool_result(value, false)),
            R"({"jsonrpc":"2.0","id":7,"result":{"resultType":"complete",)"
            R"("content":[{"type":"text","text":"{\"a\":\"x\\\"y\",\"b\":1}"}],)"
            R"("structuredContent":{"a":"x\"y","b":1},"isError":false}})");

  const Json error =
      error_to_json(new_api_error(ErrorCode::stream_not_found, "no stream is named x"));
  EXPECT_EQ(
      written(RequestId(std::string("r")), tool_result(error, true)),
      R"({"jsonrpc":"2.0","id":"r","result":{"resultType":"complete",)"
      R"("content":[{"type":"text","text":"{\"code\":\"stream_not_found\",\"message\":\"no stream is named x\"}"}],)"
      R"("structuredContent":{"code":"stream_not_found","message":"no stream is named x"},"isError":true}})");
}

// The structured part must equal compact(value) byte for byte, so number forms and character
// escaping match what compact does.
TEST(WriteResponse, WritesStructuredContentAsCompactDoes) {
  const Json value = *parse_json(R"({"n":[10.0,1e20,-1,0.1,18446744073709551615],"s":"\u00e9\u2028<"})");
  const std::string text = written(RequestId(std::uint64_t{1}), tool_result(value, false));
  const std::string structured = R"("structuredContent":)" + compact(value) + ",";
  EXPECT_NE(text.find(structured), std::string::npos) << text;
}

TEST(WriteResponse, EchoesIdsExactly) {
  struct Case {
    RequestId id;
    const char* expected;
  };
  // The signed and unsigned 64-bit extremes are written without loss, and string ids are escaped
  // the same way as values.
  const Case cases[] = {
      {RequestId(std::uint64_t{0}), "0"},
      {RequestId(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {RequestId(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {RequestId(std::int64_t{-1}), "-1"},
      {RequestId(std::string("")), R"("")"},
      {RequestId(std::string("a\"b\\c\x01\xc3\xa9")), R"("a\"b\\c\u0001é")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written(c.id, ServerResult::object()),
              std::string(R"({"jsonrpc":"2.0","id":)") + c.expected + R"(,"result":{}})");
  }
}

TEST(WriteResponse, RefusesTextThatIsNotUtf8) {
  const ServerResult result = tool_result(Json(std::string("\xff")), false);
  auto text = write_response(RequestId(std::uint64_t{1}), result);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().code, ErrorCode::internal);
  EXPECT_TRUE(text.error().message.starts_with("the response could not be written: "))
      << text.error().message;

  // A string id holding a lone UTF-8 lead byte also makes writing fail.
  EXPECT_FALSE(write_response(RequestId(std::string("\xc3")), ServerResult::object()).has_value());
}

TEST(WriteErrorResponse, WritesCodeMessageAndOptionalData) {
  // With no id the envelope writes id null, and data is left out when none is given. -32700 and
  // -32603 are the JSON-RPC parse-error and internal-error codes.
  auto parse_error = write_error_response(std::nullopt, -32700, "Parse error", std::nullopt);
  ASSERT_TRUE(parse_error.has_value());
  EXPECT_EQ(*parse_error,
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");

  auto internal =
      write_error_response(RequestId(std::string("r-1")), -32603, "boom",
                           error_to_json(with_details(internal_error("boom"), Json(nullptr))));
  ASSERT_TRUE(internal.has_value());
  EXPECT_EQ(*internal, R"({"jsonrpc":"2.0","id":"r-1","error":{"code":-32603,"message":"boom",)"
                       R"("data":{"code":"internal","details":null,"message":"boom"}}})");
}

// drop_complete_result_type removes resultType only when its value is "complete". Other values,
// and results without the key, are left as they were.
TEST(DropCompleteResultType, RemovesOnlyTheCompleteMarker) {
  ServerResult complete = tool_result(Json(1), false);
  drop_complete_result_type(complete);
  EXPECT_EQ(
      written(RequestId(std::uint64_t{1}), complete),
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"1"}],"structuredContent":1,"isError":false}})");

  ServerResult other = ServerResult::object();
  other["resultType"] = "input_required";
  drop_complete_result_type(other);
  EXPECT_EQ(other.dump(), R"({"resultType":"input_required"})");

  ServerResult none = ServerResult::object();
  none["tools"] = ServerResult::array();
  drop_complete_result_type(none);
  EXPECT_EQ(none.dump(), R"({"tools":[]})");
}

// inbox_resource_result writes the read as compact text under contents with mimeType
// application/json, and adds ttlMs 0 and cacheScope private only when its last argument is true.
// The uri is copied as given, query included.
TEST(InboxResourceResult, CarriesTheReadAsTextAndCachingOnlyForTheNewestProtocol) {
  const Json read = *parse_json(R"({"status":"empty"})");
  EXPECT_EQ(
      written(RequestId(std::uint64_t{1}),
              inbox_resource_result("tolvarine://inbox/sub_h?x", read, true)),
      R"({"jsonrpc":"2.0","id":1,"result":{"resultType":"complete","contents":[)"
      R"({"uri":"tolvarine://inbox/sub_h?x","mimeType":"application/json","text":"{\"status\":\"empty\"}"}],)"
      R"("ttlMs":0,"cacheScope":"private"}})");
  EXPECT_EQ(
      written(RequestId(std::uint64_t{1}),
              inbox_resource_result("tolvarine://inbox/sub_h", read, false)),
      R"({"jsonrpc":"2.0","id":1,"result":{"resultType":"complete","contents":[)"
      R"({"uri":"tolvarine://inbox/sub_h","mimeType":"application/json","text":"{\"status\":\"empty\"}"}]}})");
}

TEST(RequestIdFromJson, AcceptsIntegersAndStringsOnly) {
  EXPECT_EQ(request_id_from_json(*parse_json("5")), RequestId(std::uint64_t{5}));
  EXPECT_EQ(request_id_from_json(*parse_json("18446744073709551615")),
            RequestId(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(request_id_from_json(*parse_json("-5")), RequestId(std::int64_t{-5}));
  EXPECT_EQ(request_id_from_json(*parse_json(R"("5")")), RequestId(std::string("5")));
  // Only JSON integers and strings become ids; a float, exponent form, null, boolean, array or
  // object gives no value.
  for (const char* text : {"1.5", "1e3", "null", "true", "[]", "{}"}) {
    EXPECT_FALSE(request_id_from_json(*parse_json(text)).has_value()) << text;
  }
  // Read and written back, an id is the same text.
  for (const char* text : {"0", "-9223372036854775808", R"("x\u0000y")"}) {
    // Reading an id and writing it back yields the same compact text, including for the int64
    // minimum and a string with an escaped NUL.
    EXPECT_EQ(compact(request_id_json(*request_id_from_json(*parse_json(text)))),
              compact(*parse_json(text)));
  }
}

}  // namespace
}  // namespace tolvarine
