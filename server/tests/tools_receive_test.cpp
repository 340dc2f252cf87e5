// The receive tool through tools/call: its argument rules, the progress
// notification before a wait, a commit waking the wait, a newer receive
// superseding it, and cancellation releasing it.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "support/agent_fixture.h"
#include "support/held_lane.h"
#include "support/tool_steps.h"

namespace tolvarine::testing {
namespace {

// Every test starts with a session on the plain endpoint and a subscription labelled "bob", whose
// handle is kept.
class ReceiveTool : public AgentTest {
 protected:
  void SetUp() override {
    session_ = open_session(base_agent());
    handle_ = create_subscription(*session_, "bob");
  }

  // Starts tools/call for receive without waiting for the reply. A nullptr meta sends no request
  // metadata, so there is no progress token.
  PendingRequest start_receive(Json arguments, Json meta = nullptr) {
    return session_->start("tools/call", Json{{"name", "receive"}, {"arguments", std::move(arguments)}},
                           std::move(meta));
  }

  // The structured content of a finished receive that must be a tool result.
  static Json content_of(PendingRequest& pending, bool is_error = false) {
    // The default is the opposite of the expectation, so a result without isError fails the check
    // whichever outcome is expected.
    Json result = pending.get().result();
    EXPECT_EQ(result.value("isError", !is_error), is_error) << result.dump();
    // A result without structuredContent gives null.
    return result.value("structuredContent", Json());
  }

  // Reads bob's waiting flag from the subscription list. If bob is missing, this records a failure
  // and returns false.
  bool listed_waiting() {
    Json listed = succeed(*session_, "subscription", Json{{"action", "list"}});
    for (const Json& entry : listed["subscriptions"]) {
      if (entry["label"] == "bob") return entry["waiting"].get<bool>();
    }
    ADD_FAILURE() << "bob is not listed";
    return false;
  }

  std::unique_ptr<AgentSession> session_;
  std::string handle_;
};

TEST_F(ReceiveTool, ArgumentRules) {
  struct Case {
    const char* what;
    Json extra;  // over {"handle"}
    std::string message;
  };
  // max_events of 1 or more needs max_bytes of at least 1, even when an ack is also passed.
  // max_events 0 only acknowledges: it needs ack and refuses max_bytes and wait, including wait
  // false.
  const Case cases[] = {
      {"no max_bytes", {{"max_events", 1}}, "max_bytes is required when max_events is at least 1"},
      {"no max_bytes beside an ack", {{"max_events", 1}, {"ack", "bat_x"}},
       "max_bytes is required when max_events is at least 1"},
      {"max_bytes 0", {{"max_events", 1}, {"max_bytes", 0}}, "max_bytes must be at least 1"},
      {"max_events 0 without ack", {{"max_events", 0}},
       "max_events 0 only acknowledges: pass ack, and neither max_bytes nor wait"},
      {"max_events 0 with wait false", {{"max_events", 0}, {"ack", "bat_x"}, {"wait", false}},
       "max_events 0 only acknowledges: pass ack, and neither max_bytes nor wait"},
      {"max_events 0 with max_bytes", {{"max_events", 0}, {"ack", "bat_x"}, {"max_bytes", 16384}},
       "max_events 0 only acknowledges: pass ack, and neither max_bytes nor wait"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json arguments{{"handle", handle_}};
    // update merges the case's members over {"handle"}.
    arguments.update(c.extra);
    Json error = tool_error(*session_, "receive", arguments);
    EXPECT_EQ(error, (Json{{"code", "invalid_arguments"}, {"message", c.message}}));
  }
  // Any unrecognised argument is rejected with a message starting "invalid arguments: ".
  Json unknown = tool_error(*session_, "receive", receive_arguments(handle_, false, Json{{"extra", 1}}));
  EXPECT_TRUE(unknown["message"].get<std::string>().starts_with("invalid arguments: ")) << unknown.dump();
  // A well-formed handle that matches no subscription.
  EXPECT_EQ(tool_error(*session_, "receive", receive_arguments("sub_00000000000000000000000000000000", false))["code"],
            "subscription_not_found");

  // A bound above the limit is the limit.
  Json empty = succeed(*session_, "receive", receive_arguments(handle_, false, Json{{"max_bytes", 20000}}));
  // With nothing published, the receive is empty and ends as no_wait. next_receive shows max_bytes
  // lowered to 16384 from the 20000 asked for.
  EXPECT_EQ(empty, (Json{{"status", "empty"},
                         {"wait", {{"ended_by", "no_wait"}}},
                         {"next_receive", {{"handle", handle_}, {"max_events", 10}, {"max_bytes", 16384}, {"wait", false}}}}));
}

// A receive with wait true and a progress token sends one "window open" progress note at 0, and
// only then parks.
TEST_F(ReceiveTool, AWaitingReceiveSaysItsWindowIsOpenThenACommitWakesIt) {
  PendingRequest waiting = start_receive(receive_arguments(handle_, true), Json{{"progressToken", "tok-1"}});
  std::vector<Json> notes = waiting.wait_for_notifications(1);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(compact(notes[0]),
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"window open","progress":0.0,"progressToken":"tok-1"}})");
  // The subscription counts as waiting only once the receive has parked, and the list reports it
  // then.
  wait_for_waiting_subscriptions(*queue(), 1);
  EXPECT_TRUE(listed_waiting());

  // Another session's publish wakes it.
  auto other = open_session(base_agent());
  // A publish from another session on the same queue wakes the wait. It ends by commit and
  // delivers the event on its first attempt.
  succeed(*other, "publish", publish_arguments("agents", "k1", Json{{"n", 1}}));
  Json woken = content_of(waiting);
  EXPECT_EQ(woken["status"], "events");
  EXPECT_EQ(woken["wait"]["ended_by"], "commit");
  EXPECT_EQ(woken["delivery_attempt"], 1);
  EXPECT_EQ(woken["events"][0]["payload"], (Json{{"n", 1}}));
  // No more notifications come after the progress note.
  EXPECT_TRUE(waiting.take_notifications().empty());
  // The waiting flag clears once the receive has returned.
  EXPECT_FALSE(listed_waiting());
}

TEST_F(ReceiveTool, OnlyStringsAndSigned64BitIntegersAreProgressTokens) {
  struct Case {
    const char* what;
    Json token;
    bool notified;
  };
  // 2^63 is one past the signed 64-bit range, so it is refused. Floats are refused even when
  // whole, and so are booleans, null and objects. A refused token suppresses the progress note,
  // but the receive still parks.
  const Case cases[] = {
      {"a string", "t", true},
      {"a negative integer", -3, true},
      {"the largest signed integer", std::numeric_limits<std::int64_t>::max(), true},
      {"one more", std::uint64_t{1} << 63, false},
      {"a fraction", 1.5, false},
      {"a whole float", 2.0, false},
      {"a boolean", true, false},
      {"null", nullptr, false},
      {"an object", Json::object(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PendingRequest waiting = start_receive(receive_arguments(handle_, true), Json{{"progressToken", c.token}});
    if (c.notified) {
      auto notes = waiting.wait_for_notifications(1);
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_EQ(notes[0]["params"]["progressToken"], c.token);
    }
    // Whether or not a note came, the receive is parked before it is cancelled.
    wait_for_waiting_subscriptions(*queue(), 1);
    waiting.cancel();
    Reply reply = waiting.get();
    if (!c.notified) {
      EXPECT_TRUE(reply.notifications.empty()) << reply.notifications[0].dump();
    }
    // Each case ends with nothing parked, so the next case's receive starts alone.
    wait_for_waiting_subscriptions(*queue(), 0);
  }
}

TEST_F(ReceiveTool, CancellationEndsTheWaitAndReleasesTheSubscription) {
  succeed(*session_, "publish", publish_arguments("agents", "k1", Json{{"n", 1}}));
  // A receive without wait claims the published event as a batch, whose id is acknowledged below.
  const std::string batch = succeed(*session_, "receive", receive_arguments(handle_, false))["batch_id"];

  // The acknowledgement of a receive that is then cancelled stays applied,
  // though its error does not report it.
  PendingRequest waiting = start_receive(receive_arguments(handle_, true, Json{{"ack", batch}}));
  // Without a progress token, the parked receive sends no note.
  wait_for_waiting_subscriptions(*queue(), 1);
  EXPECT_TRUE(waiting.take_notifications().empty());
  waiting.cancel();
  // A cancelled receive is a tool error with request_cancelled.
  EXPECT_EQ(content_of(waiting, true),
            (Json{{"code", "request_cancelled"}, {"message", "receive request was cancelled"}}));
  EXPECT_FALSE(listed_waiting());
  // An ACK-only receive for the same batch reports already_acked. This shows the cancelled
  // receive's ack was applied.
  Json again = succeed(*session_, "receive", Json{{"handle", handle_}, {"max_events", 0}, {"ack", batch}});
  EXPECT_EQ(again["ack_result"]["outcome"], "already_acked");

  // Closing the session cancels its waiting receives too.
  PendingRequest closing = start_receive(receive_arguments(handle_, true));
  wait_for_waiting_subscriptions(*queue(), 1);
  // Closing the session cancels its parked receive, and the waiting count drops back to 0.
  session_->close();
  EXPECT_EQ(content_of(closing, true)["code"], "request_cancelled");
  wait_for_waiting_subscriptions(*queue(), 0);
}

// The receive never reaches its wait, so it sends no "window open" note despite its progress
// token.
TEST_F(ReceiveTool, ACancellationWhileTheClaimQueuesEndsItWithoutAWindowOpen) {
  // The claim queues behind the held writer lane; the cancellation comes
  // before the receive reaches its wait.
  HeldLane writes(runtime(), queue()->writer_lane());
  PendingRequest receive = start_receive(receive_arguments(handle_, true), Json{{"progressToken", "tok-1"}});
  // One queued item means the claim is blocked, so the cancel lands before the receive can park.
  wait_until([&] { return queue()->writer_lane().queued() == 1; }, "the claim behind the held lane");
  receive.cancel();
  writes.release();

  Reply reply = receive.get();
  EXPECT_TRUE(reply.notifications.empty()) << reply.notifications.front().dump();
  Json result = reply.result();
  EXPECT_EQ(result["isError"], true);
  EXPECT_EQ(result["structuredContent"],
            (Json{{"code", "request_cancelled"}, {"message", "receive request was cancelled"}}));
  EXPECT_FALSE(listed_waiting());
}

// A request cancelled before it starts never applies its ack. The later ACK-only receive therefore
// commits that batch instead of finding it already_acked.
TEST_F(ReceiveTool, ARequestCancelledBeforeItStartsAcknowledgesNothing) {
  succeed(*session_, "publish", publish_arguments("agents", "k1", Json{{"n", 1}}));
  const std::string batch = succeed(*session_, "receive", receive_arguments(handle_, false))["batch_id"];
  PendingRequest cancelled = session_->start_cancelled(
      "tools/call",
      Json{{"name", "receive"}, {"arguments", {{"handle", handle_}, {"max_events", 0}, {"ack", batch}}}});
  EXPECT_EQ(content_of(cancelled, true)["code"], "request_cancelled");
  Json acked = succeed(*session_, "receive", Json{{"handle", handle_}, {"max_events", 0}, {"ack", batch}});
  EXPECT_EQ(acked["ack_result"]["outcome"], "committed");
}

TEST_F(ReceiveTool, ANewerReceiveSupersedesAWaitingOne) {
  succeed(*session_, "publish", publish_arguments("agents", "k1", Json{{"n", 1}}));
  const std::string batch = succeed(*session_, "receive", receive_arguments(handle_, false))["batch_id"];

  // The waiting receive carries an ack, which is applied while it waits.
  PendingRequest first = start_receive(receive_arguments(handle_, true, Json{{"ack", batch}}));
  wait_for_waiting_subscriptions(*queue(), 1);
  // A second receiving call on the same handle supersedes the parked one, even with wait false.
  Json second = succeed(*session_, "receive", receive_arguments(handle_, false));
  EXPECT_EQ(second["wait"]["ended_by"], "no_wait");
  // The superseded receive returns no events, only its committed ack and ended_by superseded.
  EXPECT_EQ(content_of(first), (Json{{"status", "superseded"},
                                     {"ack_result", {{"batch_id", batch}, {"outcome", "committed"}}},
                                     {"wait", {{"ended_by", "superseded"}}}}));

  // Deleting the subscription supersedes its waiting receive as well.
  PendingRequest doomed = start_receive(receive_arguments(handle_, true));
  wait_for_waiting_subscriptions(*queue(), 1);
  succeed(*session_, "subscription", Json{{"action", "delete"}, {"label", "bob"}});
  // Deleting the subscription supersedes its receive too. No ack_result appears because none was
  // passed.
  EXPECT_EQ(content_of(doomed), (Json{{"status", "superseded"}, {"wait", {{"ended_by", "superseded"}}}}));
}

// Only the third publish may wake bob. The first is addressed to carol, and the second is from
// bob, whose own messages are not echoed back to him. So the wake carries exactly one event, n 3.
TEST_F(ReceiveTool, AMessageForAnotherSubscriptionLeavesTheWaitAsleep) {
  create_subscription(*session_, "carol");
  PendingRequest waiting = start_receive(receive_arguments(handle_, true));
  wait_for_waiting_subscriptions(*queue(), 1);
  succeed(*session_, "publish", publish_arguments("agents", "k1", Json{{"n", 1}}, Json{{"to", "carol"}}));
  succeed(*session_, "publish", publish_arguments("agents", "k2", Json{{"n", 2}}, Json{{"from", "bob"}}));
  succeed(*session_, "publish", publish_arguments("agents", "k3", Json{{"n", 3}}, Json{{"to", "bob"}}));
  Json woken = content_of(waiting);
  ASSERT_EQ(woken["events"].size(), 1u) << woken.dump();
  EXPECT_EQ(woken["events"][0]["payload"], (Json{{"n", 3}}));
}

}  // namespace
}  // namespace tolvarine::testing
