/*
 * Tests classify_message, which sorts a parsed JSON-RPC message into a request, notification or
 * response, and write_answer with default_answer and modern_error_http_status, which turn a result
 * or an RpcError into the answer body and its HTTP status.
 */
#include "mcp/jsonrpc.h"

#include <gtest/gtest.h>

#include <limits>

#include "mcp/handler.h"

namespace tolvarine {
namespace {

TEST(JsonRpcTest, ClassifiesPostedMessages) {
  struct Case {
    const char* text;
    // The kind numbers match the index of the variant classify_message returns.
    int kind;  // 0 request, 1 notification, 2 response, -1 invalid
  };
  // An explicit null id still makes a notification, while fractional or object ids, a non-string
  // method and non-object params are invalid.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 0},
      {R"({"jsonrpc":"2.0","id":"a","method":"tools/call","params":{"name":"x"}})", 0},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 1},
      {R"({"jsonrpc":"2.0","id":null,"method":"notifications/cancelled","params":{}})", 1},
      {R"({"jsonrpc":"2.0","id":3,"result":{}})", 2},
      {R"({"jsonrpc":"2.0","id":3,"error":{"code":1,"message":"x"}})", 2},
      {R"({"jsonrpc":"2.0","id":3})", -1},
      {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", -1},
      {R"({"id":3,"method":"ping"})", -1},
      {R"({"jsonrpc":"2.0","id":3,"method":7})", -1},
      {R"({"jsonrpc":"2.0","id":3.5,"method":"ping"})", -1},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", -1},
      {R"({"jsonrpc":"2.0","id":3,"method":"ping","params":"x"})", -1},
      {R"([])", -1},
      {R"("ping")", -1},
  };
  for (const auto& c : cases) {
    auto message = classify_message(Json::parse(c.text));
    // A failed classification is counted as -1.
    int kind = message ? static_cast<int>(message->index()) : -1;
    EXPECT_EQ(kind, c.kind) << c.text;
  }
}

TEST(JsonRpcTest, IdsAreEchoedExactly) {
  // The extremes of signed and unsigned 64-bit integers, an empty string and escaped text, each of
  // which must come back in the answer unchanged.
  const char* ids[] = {"0", "-9223372036854775808", "18446744073709551615", R"("")", R"("\u00e9 x")"};
  for (const char* id : ids) {
    std::string text = std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"method":"ping"})";
    auto message = classify_message(Json::parse(text));
    ASSERT_TRUE(message) << text;
    const auto& request = std::get<ClientRequest>(*message);
    WrittenAnswer answer = write_answer(request.id, default_answer(request.method));
    // The expected id is the library's own re-serialization, so a string id is compared in its
    // dumped form and not as the raw input.
    EXPECT_EQ(answer.body, R"({"jsonrpc":"2.0","id":)" + Json::parse(id).dump() + R"(,"result":{}})");
  }
  // An invalid message keeps its id for the error answer when it can.
  auto invalid = classify_message(Json::parse(R"({"jsonrpc":"2.0","id":"k","method":1})"));
  ASSERT_FALSE(invalid);
  // The method is invalid but the id is well formed, so the error carries the id for its answer.
  EXPECT_EQ(invalid.error().id, std::optional<RequestId>(RequestId(std::string("k"))));
}

TEST(JsonRpcTest, DefaultAnswersAndErrorStatuses) {
  EXPECT_EQ(write_answer(RequestId(std::int64_t{1}), default_answer("prompts/list")).body,
            R"({"jsonrpc":"2.0","id":1,"result":{"resultType":"complete","prompts":[]}})");
  EXPECT_EQ(write_answer(RequestId(std::int64_t{1}), default_answer("completion/complete")).body,
            R"({"jsonrpc":"2.0","id":1,"result":{"resultType":"complete","completion":{"values":[]}}})");
  // Methods with no default answer yield a method-not-found error that names the method.
  for (const char* method : {"logging/setLevel", "prompts/get", "tasks/get", "tasks/update", "tasks/cancel", "x"}) {
    auto answer = default_answer(method);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), rpc_error(kMethodNotFound, method));
  }
  // The second argument changes the status for invalid params, 400 when true and 200 when false,
  // and a code not named here falls back to 200.
  EXPECT_EQ(modern_error_http_status(kUnsupportedProtocolVersion, false), 400u);
  EXPECT_EQ(modern_error_http_status(kInvalidParams, true), 400u);
  EXPECT_EQ(modern_error_http_status(kInvalidParams, false), 200u);
  EXPECT_EQ(modern_error_http_status(kMethodNotFound, false), 404u);
  EXPECT_EQ(modern_error_http_status(-32002, false), 200u);

  RpcError error = rpc_error(kInvalidParams, "bad", Json{{"k", 1}});
  // A status set on the error carries through to the written answer, and the error's data object
  // is kept in the body.
  error.http_status = 400;
  WrittenAnswer written = write_answer(RequestId(std::string("q")), Unexpected(error));
  EXPECT_EQ(written.http_status, 400u);
  EXPECT_EQ(written.body, R"({"jsonrpc":"2.0","id":"q","error":{"code":-32602,"message":"bad","data":{"k":1}}})");
}

}  // namespace
}  // namespace tolvarine
