/*
 * Checks the byte measures used to bound responses before they are sent. Each measure is compared
 * with the size of the response write_response actually produces, plus 8, for result forms with
 * and without the result type. Request ids no longer than a 64-character placeholder are measured
 * as that placeholder, so a bound taken before the client's id is known still holds. Batch and
 * message measures take the widest value of every field, so what is sent later never exceeds them.
 * Text that cannot be written yields the maximum value, which fails every bound.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "api/ids.h"
#include "api/timestamp.h"
#include "api/wire_size.h"

namespace tolvarine {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// number builds a numeric id; text builds a string id of the given length made of k's.
RequestId number(std::uint64_t n) { return RequestId(n); }
RequestId text(std::size_t length) { return RequestId(std::string(length, 'k')); }

// Size of the written response; a failed write records a test failure and counts as 0.
std::uint64_t sent_bytes(const RequestId& id, const ServerResult& result) {
  auto written = write_response(id, result);
  EXPECT_TRUE(written.has_value());
  return written ? written->size() : 0;
}

// Every JSON string character in `text` that needs escaping is a quote.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

TEST(WireSize, IsTheSentResponsePlusEight) {
  const Json values[] = {Json::object(), *parse_json(R"({"b":[1,"\u00e9\"\n"],"a":null})"),
                         to_json(InboxRead{InboxEmpty{}})};
  const RequestId ids[] = {number(0), RequestId(std::int64_t{-3}), text(100)};
  for (const auto& value : values) {
    for (const auto& id : ids) {
      // When newest is false the result type is removed from the sent response, matching a measure
      // taken for that form.
      for (bool newest : {true, false}) {
        ServerResult sent = tool_result(value, false);
        if (!newest) drop_complete_result_type(sent);
        EXPECT_EQ(tool_result_wire_bytes(value, id, newest), sent_bytes(id, sent) + 8);

        const ServerResult read = inbox_resource_result("tolvarine://inbox/sub_h", value, newest);
        ServerResult read_sent = read;
        if (!newest) drop_complete_result_type(read_sent);
        EXPECT_EQ(resource_result_wire_bytes(read, id, newest), sent_bytes(id, read_sent) + 8);
        EXPECT_EQ(response_wire_bytes(read, id, newest), sent_bytes(id, read_sent) + 8);
      }
    }
  }
}

// The dropped text is "resultType":"complete" with its comma: 12 + 1 + 10 + 1 = 24 bytes.
TEST(WireSize, WithoutTheResultTypeIs24BytesShorter) {
  const Json value = *parse_json(R"({"status":"empty"})");
  EXPECT_EQ(tool_result_wire_bytes(value, number(1), true) -
                tool_result_wire_bytes(value, number(1), false),
            24u);
}

// Neither string is valid UTF-8, so no response can be written and the measure is the maximum,
// above any limit.
TEST(WireSize, AResponseThatCannotBeWrittenFailsEveryBound) {
  EXPECT_EQ(tool_result_wire_bytes(Json(std::string("\xff")), number(1), true), kMax);
  EXPECT_EQ(message_result_wire_bytes(Json(std::string("ok\xc3"))), kMax);
}

// Numeric ids count their digits: 0 is 1 byte, the uint64 maximum has 20 digits, and the int64
// minimum has 19 digits and a sign. The placeholder is 64 characters plus 2 quotes, 66 bytes;
// "a\"b" is 3 characters, 1 escape and 2 quotes, 6 bytes; an unwritable string counts as 0.
TEST(RequestIdWireBytes, MeasuresTheJsonFormOrZero) {
  EXPECT_EQ(request_id_wire_bytes(number(0)), 1u);
  EXPECT_EQ(request_id_wire_bytes(number(kMax)), 20u);
  EXPECT_EQ(request_id_wire_bytes(RequestId(std::numeric_limits<std::int64_t>::min())), 20u);
  EXPECT_EQ(request_id_wire_bytes(placeholder_request_id()), 66u);
  EXPECT_EQ(request_id_wire_bytes(RequestId(std::string("a\"b"))), 6u);
  EXPECT_EQ(request_id_wire_bytes(RequestId(std::string("\xff"))), 0u);
}

// A 65-character id is one byte longer than the placeholder, so the batch measure grows by 1, and
// a 70-character id adds 6. Shorter ids and unwritable ids are replaced by the placeholder and add
// nothing.
TEST(MeasuringRequestId, CountsOnlyIdsLongerThanThePlaceholder) {
  EXPECT_EQ(measuring_request_id(number(kMax)), placeholder_request_id());
  EXPECT_EQ(measuring_request_id(text(64)), placeholder_request_id());
  EXPECT_EQ(measuring_request_id(text(65)), text(65));
  EXPECT_EQ(measuring_request_id(RequestId(std::string("\xff"))), placeholder_request_id());

  const std::vector<EventEnvelope> events = {
      EventEnvelope{"msg_1", 1, std::string(kPlaceholderTimestamp), Json("hello")}};
  const std::uint64_t base = batch_result_wire_bytes("bat_b", events, "sub_h", number(0));
  EXPECT_EQ(batch_result_wire_bytes("bat_b", events, "sub_h", text(1)), base);
  EXPECT_EQ(batch_result_wire_bytes("bat_b", events, "sub_h", text(64)), base);
  EXPECT_EQ(batch_result_wire_bytes("bat_b", events, "sub_h", text(65)), base + 1);
  EXPECT_EQ(batch_result_wire_bytes("bat_b", events, "sub_h", text(70)), base + 6);
}

// The expected response uses the widest value of each field: uint64 maximum counters, the longer
// outcome and wait end, a 32-digit ack batch id and the 16384 byte cap. The id is 64 x's even
// though number(7) is passed, because short ids are measured as the placeholder.
TEST(BatchResultWireBytes, CountsTheWidestFieldsEvenWithoutEvents) {
  const std::string value =
      R"({"ack_after_handling":"bat_b","ack_result":{"batch_id":"bat_00000000000000000000000000000000",)"
      R"("outcome":"already_acked"},"batch_id":"bat_b","delivery_attempt":18446744073709551615,)"
      R"("events":[],"has_more":false,"next_receive":{"handle":"sub_h","max_bytes":16384,)"
      R"("max_events":18446744073709551615,"wait":false},"status":"events","wait":{"ended_by":"pending_batch"}})";
  const std::string response =
      R"({"jsonrpc":"2.0","id":")" + std::string(64, 'x') +
      R"(","result":{"resultType":"complete","content":[{"type":"text","text":)" + quoted(value) +
      R"(}],"structuredContent":)" + value + R"(,"isError":false}})";
  EXPECT_EQ(batch_result_wire_bytes("bat_b", {}, "sub_h", number(7)), response.size() + 8);
}

// Adding one character to the string adds one byte to each of the two copies, so "ab" measures 2
// more than "a".
TEST(MessageResultWireBytes, CountsThePayloadTwice) {
  const std::uint64_t one = message_result_wire_bytes(Json("a"));
  EXPECT_EQ(message_result_wire_bytes(Json("ab")), one + 2);
  // A quote: \" in the structured copy, \\\" in the escaped text.
  EXPECT_EQ(message_result_wire_bytes(Json("a\"")), one + 6);
  // {"k":…}: 6 bytes as structured content, 8 as escaped text.
  EXPECT_EQ(message_result_wire_bytes(*parse_json(R"({"k":"a"})")), one + 6 + 8);
}

// The measure taken before publishing is never smaller than what a receive
// of that message alone sends later, whatever the real ids, times and
// counters, as long as the client's id is not longer than the placeholder.
TEST(MessageResultWireBytes, BoundsTheReceiveResultSentLater) {
  // Runs without and with an acknowledgement, with counters of 1 and the uint64 maximum, and with
  // a numeric id and a text id at the placeholder's length limit, so the widest real values are
  // all covered.
  const Json payload = *parse_json(R"({"text":"hello \"world\"","n":[1,2.5,-3]})");
  const std::uint64_t bound = message_result_wire_bytes(payload);
  const std::optional<AckResult> acks[] = {
      std::nullopt, AckResult{*new_id(kBatchIdPrefix), AckOutcome::committed}};
  for (const auto& ack : acks) {
    for (std::uint64_t counter : {std::uint64_t{1}, kMax}) {
      const std::string batch = *new_id(kBatchIdPrefix);
      const ReceiveResult sent =
          ReceiveEvents{batch,
                        counter,
                        {EventEnvelope{*new_id(kMessageIdPrefix), counter, now_rfc3339(), payload}},
                        true,
                        ack,
                        WaitReport{WaitEnd::commit},
                        batch,
                        NextReceive{*new_id(kSubscriptionIdPrefix), counter, 16384, true}};
      for (const auto& id : {number(kMax), text(64)}) {
        EXPECT_LE(tool_result_wire_bytes(to_json(sent), id, true), bound);
      }
    }
  }
}

// Listing pages are measured with the placeholder id and with the result type kept.
TEST(ResultWireBytes, MeasuresPagesWithThePlaceholderId) {
  const StreamResult streams = StreamListed{{"agents", "b"}, std::nullopt};
  EXPECT_EQ(result_wire_bytes(streams),
            sent_bytes(placeholder_request_id(), tool_result(to_json(streams), false)) + 8);
  const SubscriptionResult subscriptions = SubscriptionListed{
      "agents",
      {SubscriptionEntry{"a", "sub_a", false, std::string(kPlaceholderTimestamp), std::nullopt}},
      "a"};
  EXPECT_EQ(result_wire_bytes(subscriptions),
            sent_bytes(placeholder_request_id(), tool_result(to_json(subscriptions), false)) + 8);
}

}  // namespace
}  // namespace tolvarine
