/*
 * Golden tests for the result types' to_json. Each variant is written with a status field naming
 * it, and optional parts are left out when unset. Every case is compared through compact, so keys
 * come out sorted at every depth. The helpers below fix the shared timestamp, handle and payload
 * parsing, so each case states only what varies.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "api/results.h"

namespace tolvarine {
namespace {

// kMax checks that 64-bit counters such as sequence, delivery_attempt and max_events are written
// as exact integers.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr const char* kAt = "2024-05-06T07:08:09.010Z";

Json parsed(const char* text) {
  auto value = parse_json(text);
  // A fixture that fails to parse records a failure but returns a null Json, so the case still
  // runs and reports its mismatch.
  if (!value) ADD_FAILURE() << "bad fixture: " << text;
  return value.value_or(Json());
}

// Positional fields are message id, sequence, published_at and payload.
EventEnvelope event(const char* id, std::uint64_t sequence, const char* payload) {
  return EventEnvelope{id, sequence, kAt, parsed(payload)};
}

// Builds a NextReceive for handle sub_h. As the expected next_receive objects show, the arguments
// become max_events, max_bytes and wait, in that order.
NextReceive next(std::uint64_t max_events, std::uint64_t max_bytes, bool wait) {
  return NextReceive{"sub_h", max_events, max_bytes, wait};
}

TEST(ResultJson, GoldenTexts) {
  struct Case {
    const char* name;
    Json value;
    const char* expected;
  };
  // Two ack results shared by the cases. ack_result is written as batch_id plus the outcome name,
  // and it is left out entirely when a result holds none.
  const AckResult committed{"bat_a", AckOutcome::committed};
  const AckResult already{"bat_a", AckOutcome::already_acked};
  // Pages write next_after as null on the last page rather than leaving it out, and an empty list
  // is still written as []. An unset subscription metadata is omitted, while an empty object is
  // written as {}. Nested metadata and payload keys are sorted recursively, while arrays and the
  // order of list entries are kept. A ReceiveEvents with no events still writes "events":[]
  // alongside its batch fields.
  const Case cases[] = {
      // StreamResult
      {"stream created", to_json(StreamResult{StreamCreated{"agents"}}),
       R"({"status":"created","stream":"agents"})"},
      {"stream page with more", to_json(StreamResult{StreamListed{{"agents", "b"}, "b"}}),
       R"({"next_after":"b","status":"listed","streams":["agents","b"]})"},
      {"stream last page, empty", to_json(StreamResult{StreamListed{{}, std::nullopt}}),
       R"({"next_after":null,"status":"listed","streams":[]})"},

      // SubscriptionResult
      {"subscription created without metadata",
       to_json(SubscriptionResult{SubscriptionCreated{"sub_h", "agents", "agent-1", std::nullopt}}),
       R"({"handle":"sub_h","label":"agent-1","status":"created","stream":"agents"})"},
      {"subscription created with metadata",
       to_json(SubscriptionResult{
           SubscriptionCreated{"sub_h", "agents", "agent-1", parsed(R"({"b":1,"a":2})")}}),
       R"({"handle":"sub_h","label":"agent-1","metadata":{"a":2,"b":1},"status":"created","stream":"agents"})"},
      {"subscription recovered with empty metadata",
       to_json(SubscriptionResult{SubscriptionRecovered{"sub_h", "s", "l", Json::object()}}),
       R"({"handle":"sub_h","label":"l","metadata":{},"status":"recovered","stream":"s"})"},
      {"subscription deleted", to_json(SubscriptionResult{SubscriptionDeleted{"s", "l"}}),
       R"({"label":"l","status":"deleted","stream":"s"})"},
      {"subscription page",
       to_json(SubscriptionResult{SubscriptionListed{
           "s",
           {SubscriptionEntry{"b", "sub_b", true, kAt, std::nullopt},
            SubscriptionEntry{"a", "sub_a", false, kAt, parsed(R"({"role":{"z":0,"k":[2,1]}})")}},
           "a"}}),
       R"({"next_after":"a","status":"listed","stream":"s","subscriptions":[)"
       R"({"handle":"sub_b","label":"b","last_active_at":"2024-05-06T07:08:09.010Z","waiting":true},)"
       R"({"handle":"sub_a","label":"a","last_active_at":"2024-05-06T07:08:09.010Z","metadata":{"role":{"k":[2,1],"z":0}},"waiting":false}]})"},
      {"subscription last page, empty",
       to_json(SubscriptionResult{SubscriptionListed{"s", {}, std::nullopt}}),
       R"({"next_after":null,"status":"listed","stream":"s","subscriptions":[]})"},

      // FollowResult, PublishResult
      {"following", to_json(FollowResult{"alice", "agents", "alice", "sub_h"}),
       R"({"agent":"alice","handle":"sub_h","label":"alice","status":"following","stream":"agents"})"},
      {"published without ack", to_json(PublishResult{"agents", "msg_m", kMax, kAt, std::nullopt}),
       R"({"message_id":"msg_m","published_at":"2024-05-06T07:08:09.010Z","sequence":18446744073709551615,"status":"published","stream":"agents"})"},
      {"published with ack", to_json(PublishResult{"agents", "msg_m", 3, kAt, committed}),
       R"({"ack_result":{"batch_id":"bat_a","outcome":"committed"},"message_id":"msg_m","published_at":"2024-05-06T07:08:09.010Z","sequence":3,"status":"published","stream":"agents"})"},

      // ReceiveResult
      {"receive events without ack",
       to_json(ReceiveResult{
           ReceiveEvents{"bat_b",
                         kMax,
                         {event("msg_1", 1, R"({"z":1,"a":{"y":2,"b":3}})"),
                          event("msg_2", kMax, R"(["x\"\u00e9\n",-5,1.5,null,true])")},
                         true,
                         std::nullopt,
                         WaitReport{WaitEnd::backlog},
                         "bat_b",
                         next(10, 16384, true)}}),
       R"({"ack_after_handling":"bat_b","batch_id":"bat_b","delivery_attempt":18446744073709551615,"events":[)"
       R"({"message_id":"msg_1","payload":{"a":{"b":3,"y":2},"z":1},"published_at":"2024-05-06T07:08:09.010Z","sequence":1},)"
       R"({"message_id":"msg_2","payload":["x\"é\n",-5,1.5,null,true],"published_at":"2024-05-06T07:08:09.010Z","sequence":18446744073709551615}],)"
       R"("has_more":true,"next_receive":{"handle":"sub_h","max_bytes":16384,"max_events":10,"wait":true},"status":"events","wait":{"ended_by":"backlog"}})"},
      {"receive events with ack",
       to_json(
           ReceiveResult{ReceiveEvents{"bat_b",
                                       2,
                                       {},
                                       false,
                                       already,
                                       WaitReport{WaitEnd::pending_batch},
                                       "bat_b",
                                       next(0, 0, false)}}),
       R"({"ack_after_handling":"bat_b","ack_result":{"batch_id":"bat_a","outcome":"already_acked"},"batch_id":"bat_b","delivery_attempt":2,"events":[],"has_more":false,"next_receive":{"handle":"sub_h","max_bytes":0,"max_events":0,"wait":false},"status":"events","wait":{"ended_by":"pending_batch"}})"},
      {"receive empty without ack",
       to_json(ReceiveResult{
           ReceiveEmpty{std::nullopt, WaitReport{WaitEnd::no_wait}, next(5, 100, false)}}),
       R"({"next_receive":{"handle":"sub_h","max_bytes":100,"max_events":5,"wait":false},"status":"empty","wait":{"ended_by":"no_wait"}})"},
      {"receive empty with ack",
       to_json(ReceiveResult{
           ReceiveEmpty{committed, WaitReport{WaitEnd::commit}, next(5, 100, false)}}),
       R"({"ack_result":{"batch_id":"bat_a","outcome":"committed"},"next_receive":{"handle":"sub_h","max_bytes":100,"max_events":5,"wait":false},"status":"empty","wait":{"ended_by":"commit"}})"},
      {"receive acked", to_json(ReceiveResult{ReceiveAcked{committed}}),
       R"({"ack_result":{"batch_id":"bat_a","outcome":"committed"},"status":"acked"})"},
      {"receive superseded without ack",
       to_json(ReceiveResult{ReceiveSuperseded{std::nullopt, WaitReport{WaitEnd::superseded}}}),
       R"({"status":"superseded","wait":{"ended_by":"superseded"}})"},
      {"receive superseded with ack",
       to_json(ReceiveResult{ReceiveSuperseded{already, WaitReport{WaitEnd::superseded}}}),
       R"({"ack_result":{"batch_id":"bat_a","outcome":"already_acked"},"status":"superseded","wait":{"ended_by":"superseded"}})"},

      // AckToolResult
      {"ack tool acked",
       to_json(AckToolResult{
           AckToolAcked{committed, parsed(R"({"status":"events","batch_id":"bat_a"})")}}),
       R"({"ack_result":{"batch_id":"bat_a","outcome":"committed"},"acknowledged_batch":{"batch_id":"bat_a","status":"events"},"status":"acked"})"},
      {"ack tool empty", to_json(AckToolResult{AckToolEmpty{}}), R"({"status":"empty"})"},

      // InboxRead
      {"inbox events",
       to_json(
           InboxRead{InboxEvents{"bat_b", kMax, {event("msg_1", 9, R"("hi")")}, true, "bat_b"}}),
       R"({"ack_after_handling":"bat_b","batch_id":"bat_b","delivery_attempt":18446744073709551615,"events":[{"message_id":"msg_1","payload":"hi","published_at":"2024-05-06T07:08:09.010Z","sequence":9}],"has_more":true,"status":"events"})"},
      {"inbox empty", to_json(InboxRead{InboxEmpty{}}), R"({"status":"empty"})"},

      // The receive results of a request that ends without a batch.
      {"superseded of a request", superseded_result_json("sub_h", 5, 100, true, std::nullopt),
       R"({"status":"superseded","wait":{"ended_by":"superseded"}})"},
      {"superseded of a request with ack", superseded_result_json("sub_h", 5, 100, true, committed),
       R"({"ack_result":{"batch_id":"bat_a","outcome":"committed"},"status":"superseded","wait":{"ended_by":"superseded"}})"},
      {"no wait of a request", no_wait_result_json("sub_h", kMax, 16384, false, std::nullopt),
       R"({"next_receive":{"handle":"sub_h","max_bytes":16384,"max_events":18446744073709551615,"wait":false},"status":"empty","wait":{"ended_by":"no_wait"}})"},
      {"no wait of a request with ack", no_wait_result_json("sub_h", 1, 2, true, already),
       R"({"ack_result":{"batch_id":"bat_a","outcome":"already_acked"},"next_receive":{"handle":"sub_h","max_bytes":2,"max_events":1,"wait":true},"status":"empty","wait":{"ended_by":"no_wait"}})"},
  };
  // The request-level helpers at the end of the table differ: superseded_result_json writes only
  // the wait end and any ack, ignoring handle and limits. no_wait_result_json echoes them as
  // next_receive with ended_by no_wait.
  for (const auto& c : cases) {
    EXPECT_EQ(compact(c.value), c.expected) << c.name;
  }
}

// The WaitEnd enumerators are expected to be numbered 0 to 4 in the order of ends, each written as
// ended_by with its name.
TEST(ResultJson, EnumerationsWriteTheirNames) {
  EXPECT_EQ(ack_outcome_name(AckOutcome::committed), "committed");
  EXPECT_EQ(ack_outcome_name(AckOutcome::already_acked), "already_acked");
  const char* ends[] = {"pending_batch", "backlog", "commit", "no_wait", "superseded"};
  for (int value = 0; value < 5; ++value) {
    EXPECT_EQ(compact(to_json(WaitReport{static_cast<WaitEnd>(value)})),
              std::string(R"({"ended_by":")") + ends[value] + "\"}");
  }
}

// sequence must stay an unsigned JSON integer rather than a double, since a double cannot hold
// 2^64 minus 1 exactly.
TEST(ResultJson, LargeCountersStayIntegers) {
  const Json value = to_json(PublishResult{"s", "msg_m", kMax, kAt, std::nullopt});
  EXPECT_TRUE(value["sequence"].is_number_unsigned());
  EXPECT_EQ(value["sequence"].get<std::uint64_t>(), kMax);
}

}  // namespace
}  // namespace tolvarine
