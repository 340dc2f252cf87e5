// Batches: claim, seal, send and acknowledge.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/ids.h"
#include "api/wire_size.h"
#include "support/store_fixture.h"

namespace tolvarine {
namespace {

using testing::error_text;

// One request id for every seal and send; it is part of the measured result, so the byte bounds
// below depend on it.
const RequestId kId{std::uint64_t{7}};

// Helpers wrap the writer's calls, record a test failure on error and return an empty value so the
// test can go on and report more.
class StoreBatchesTest : public testing::StoreTest {
 protected:
  // takeover defaults to true, which the first test shows raises owner_generation; ack, when
  // given, acknowledges that batch id as part of the claim.
  ClaimOutcome claim(const std::string& handle, std::optional<std::string_view> ack = std::nullopt,
                     bool takeover = true) {
    auto claimed = writer().claim_receive(handle, ack, takeover);
    EXPECT_TRUE(claimed) << error_text(claimed.error());
    return claimed ? *claimed : ClaimOutcome{};
  }
  // Defaults of 100 events and 16384 bytes, with no undeliverable runs; on error it yields Empty
  // so callers see no batch.
  SealOutcome seal(const ClaimOutcome& claimed, std::uint64_t max_events = 100,
                   std::uint64_t max_bytes = 16384) {
    auto sealed = writer().seal_next_batch(claimed, max_events, max_bytes, kId, {});
    EXPECT_TRUE(sealed) << error_text(sealed.error());
    return sealed ? *sealed : SealOutcome{SealOutcome::Empty{}};
  }
  // Only the Sealed alternative gives a batch; Pending or any other outcome is a failure, reported
  // with the variant's index.
  PendingBatch sealed_batch(const SealOutcome& outcome) {
    if (const auto* sealed = std::get_if<SealOutcome::Sealed>(&outcome.value)) return sealed->batch;
    ADD_FAILURE() << "no batch was sealed (outcome " << outcome.value.index() << ")";
    return PendingBatch{};
  }
  // Returns the raw Result so tests can inspect errors; the settings passed here (10 events,
  // max_bytes, wait) are what next_receive echoes back.
  Result<ReceiveResult> send(const ClaimOutcome& claimed, const PendingBatch& batch,
                             std::uint64_t max_bytes = 16384,
                             WaitEnd ended_by = WaitEnd::backlog) {
    return writer().send_pending_batch(claimed, batch, ended_by,
                                       NextReceiveSettings{10, max_bytes, true}, kId, true, {});
  }
  // Expects the success to hold ReceiveEvents; std::get throws if a superseded result comes back
  // instead.
  ReceiveEvents sent(const ClaimOutcome& claimed, const PendingBatch& batch,
                     std::uint64_t max_bytes = 16384) {
    auto result = send(claimed, batch, max_bytes);
    EXPECT_TRUE(result) << error_text(result.error());
    if (!result) return ReceiveEvents{};
    return std::get<ReceiveEvents>(*result);
  }
  std::vector<std::uint64_t> sequences(const ReceiveEvents& events) {
    std::vector<std::uint64_t> out;
    for (const auto& event : events.events) out.push_back(event.sequence);
    return out;
  }
  // Reads one integer through the side connection, outside the writer.
  std::int64_t column(const std::string& sql) { return side().integer(sql); }
};

TEST_F(StoreBatchesTest, ClaimsRaiseTheGenerationOnlyWhenTakingOver) {
  make_stream("s");
  const std::string handle = make_subscription("s", "a");
  // Each claim that takes over raises the generation by one: 1, then 2.
  EXPECT_EQ(claim(handle).owner_generation, 1);
  EXPECT_EQ(claim(handle).owner_generation, 2);
  // A marker value that the quiet claim below must overwrite.
  side().exec("UPDATE subscriptions SET last_active_at = 'old'");
  // Without takeover the generation stays at 2, yet the claim still fills in the ids and refreshes
  // last_active_at.
  const ClaimOutcome quiet = claim(handle, std::nullopt, false);
  EXPECT_EQ(quiet.owner_generation, 2);
  EXPECT_EQ(quiet.handle, handle);
  EXPECT_EQ(quiet.subscription_id, subscription_id(handle));
  EXPECT_EQ(quiet.stream_id, column("SELECT id FROM streams"));
  EXPECT_FALSE(quiet.ack_result);
  EXPECT_NE(side().text("SELECT last_active_at FROM subscriptions"), "old");

  // An unknown handle fails the claim with subscription_not_found rather than returning an empty
  // outcome.
  auto unknown = writer().claim_receive("sub_nobody", std::nullopt, true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, ErrorCode::subscription_not_found);
  EXPECT_EQ(unknown.error().message,
            "no subscription has that handle; recover it by stream and label");
}

TEST_F(StoreBatchesTest, AReceiveDeliversItsBatchUntilAcknowledged) {
  make_stream("s");
  const std::string handle = make_subscription("s", "me", StartAt::earliest);
  // Published with keys z then a; it is compared below with the same object written a then z.
  must_publish({.stream = "s", .key = "1", .payload = *parse_json(R"({"z":1,"a":2})")});
  must_publish({.stream = "s", .key = "2"});

  ClaimOutcome first = claim(handle);
  const PendingBatch batch = sealed_batch(seal(first));
  EXPECT_EQ(batch.batch_id.substr(0, 4), "bat_");
  const ReceiveEvents delivered = sent(first, batch);
  // Both events go into one batch, and has_more is false because nothing follows them.
  EXPECT_EQ(sequences(delivered), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(delivered.delivery_attempt, 1u);
  EXPECT_FALSE(delivered.has_more);
  EXPECT_EQ(delivered.batch_id, batch.batch_id);
  EXPECT_EQ(delivered.ack_after_handling, batch.batch_id);
  EXPECT_EQ(delivered.wait.ended_by, WaitEnd::backlog);
  EXPECT_EQ(delivered.events[0].payload, *parse_json(R"({"a":2,"z":1})"));
  // next_receive echoes the settings passed to send: 10 events, 16384 bytes and wait true.
  EXPECT_EQ(compact(to_json(delivered.next_receive)),
            R"({"handle":")" + handle + R"(","max_bytes":16384,"max_events":10,"wait":true})");

  // Not acknowledged: the same batch again, one attempt later.
  ClaimOutcome second = claim(handle);
  // While the batch is unacknowledged, sealing returns it as Pending under the same id instead of
  // sealing a new one.
  const SealOutcome again = seal(second);
  ASSERT_TRUE(std::holds_alternative<SealOutcome::Pending>(again.value));
  EXPECT_EQ(std::get<SealOutcome::Pending>(again.value).batch.batch_id, batch.batch_id);
  // Each send of the pending batch counts one more attempt: 2, then 3.
  EXPECT_EQ(sent(second, batch).delivery_attempt, 2u);
  EXPECT_EQ(sent(second, batch).delivery_attempt, 3u);

  // Acknowledged by the next receive, which seals what came since.
  must_publish({.stream = "s", .key = "3"});
  // Naming the batch id in the claim acknowledges it, moving committed_sequence to the batch's
  // last sequence, 2.
  ClaimOutcome third = claim(handle, batch.batch_id);
  ASSERT_TRUE(third.ack_result);
  EXPECT_EQ(third.ack_result->outcome, AckOutcome::committed);
  EXPECT_EQ(column("SELECT committed_sequence FROM subscriptions"), 2);
  // The new seal holds only event 3 and starts again at attempt 1, while ack_result reports the
  // batch just acknowledged.
  const PendingBatch next = sealed_batch(seal(third));
  const ReceiveEvents next_events = sent(third, next);
  EXPECT_EQ(sequences(next_events), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(next_events.delivery_attempt, 1u);
  EXPECT_EQ(next_events.ack_result->batch_id, batch.batch_id);

  // Acknowledging the same id again changes nothing.
  ClaimOutcome fourth = claim(handle, batch.batch_id);
  // A repeat acknowledgement reports already_acked and leaves committed_sequence and the one
  // unacknowledged batch (event 3) as they were.
  EXPECT_EQ(fourth.ack_result->outcome, AckOutcome::already_acked);
  EXPECT_EQ(column("SELECT committed_sequence FROM subscriptions"), 2);
  EXPECT_EQ(column("SELECT COUNT(*) FROM batches WHERE acked_at IS NULL"), 1);
}

TEST_F(StoreBatchesTest, NothingDeliverableCommitsThroughTheStreamsEnd) {
  make_stream("s");
  const std::string handle = make_subscription("s", "me", StartAt::earliest);
  // Events from "me", to someone else, or from another sender to someone else are not deliverable
  // to the subscription labelled "me".
  must_publish({.stream = "s", .key = "1", .from = "me"});
  must_publish({.stream = "s", .key = "2", .to = "you"});
  must_publish({.stream = "s", .key = "3", .from = "you", .to = "someone"});
  const SealOutcome outcome = seal(claim(handle));
  // With nothing deliverable, sealing returns Empty, writes no batch row and still commits through
  // sequence 3.
  EXPECT_TRUE(std::holds_alternative<SealOutcome::Empty>(outcome.value));
  EXPECT_EQ(column("SELECT committed_sequence FROM subscriptions"), 3);
  EXPECT_EQ(column("SELECT COUNT(*) FROM batches"), 0);

  // The deliverable one among others is all that is sealed.
  must_publish({.stream = "s", .key = "4", .from = "me"});
  must_publish({.stream = "s", .key = "5", .from = "you", .to = "me"});
  must_publish({.stream = "s", .key = "6", .to = "you"});
  ClaimOutcome claimed = claim(handle);
  const ReceiveEvents events = sent(claimed, sealed_batch(seal(claimed)));
  // Of 4, 5 and 6, only 5 (from "you" to "me") is deliverable, so it alone is sealed.
  EXPECT_EQ(sequences(events), (std::vector<std::uint64_t>{5}));
  EXPECT_FALSE(events.has_more);
}

// A run handed in as holding nothing deliverable is never read: told so
// here of messages that are deliverable, every walk leaves them out, where a
// walk that read a run would show them.
TEST_F(StoreBatchesTest, EveryWalkStepsOverTheRunsItIsHanded) {
  make_stream("s");
  const std::string handle = make_subscription("s", "me", StartAt::earliest);
  // Eight events with no sender or recipient, all deliverable.
  for (int i = 1; i <= 8; ++i) must_publish({.stream = "s", .key = std::to_string(i)});
  // Judging by the expected sequences, a run {a, b} covers a+1 through b, so these hide 1, 2, 4, 5
  // and 6.
  const UndeliverableRuns told{{0, 2}, {3, 6}};
  const auto shown = [](const Result<Json>& read) {
    EXPECT_TRUE(read) << error_text(read.error());
    std::vector<std::uint64_t> out;
    if (read) {
      for (const auto& event : read->at("events")) out.push_back(event.at("sequence"));
    }
    return out;
  };

  // The seal, the batch's reload and has_more.
  ClaimOutcome claimed = claim(handle);
  // With max_events 2 and those runs, the seal takes 3 and 7.
  auto sealed = writer().seal_next_batch(claimed, 2, 16384, kId, told);
  ASSERT_TRUE(sealed) << error_text(sealed.error());
  const PendingBatch batch = sealed_batch(*sealed);
  auto delivered = writer().send_pending_batch(
      claimed, batch, WaitEnd::backlog, NextReceiveSettings{2, 16384, true}, kId, true, told);
  ASSERT_TRUE(delivered) << error_text(delivered.error());
  EXPECT_EQ(sequences(std::get<ReceiveEvents>(*delivered)), (std::vector<std::uint64_t>{3, 7}));
  // has_more is true because 8 lies outside every run handed in.
  EXPECT_TRUE(std::get<ReceiveEvents>(*delivered).has_more);
  // Adding a run that covers 8 makes has_more false while the events shown stay 3 and 7.
  auto nothing_after = writer().read_inbox_pending(handle, UndeliverableRuns{{0, 2}, {3, 6}, {7, 8}});
  EXPECT_EQ(shown(nothing_after), (std::vector<std::uint64_t>{3, 7}));
  EXPECT_EQ(nothing_after->at("has_more"), false);

  // The extension, then the inbox read of the extended batch; the batch's
  // range as it is, with no runs handed in, holds everything.
  EXPECT_EQ(shown(writer().read_inbox_bounded(handle, kId, 16384, true, told)),
            (std::vector<std::uint64_t>{3, 7, 8}));
  // The inbox read returns its batch as JSON text inside contents, which is parsed here to list
  // the sequences.
  auto read = writer().read_inbox(handle, "tolvarine://inbox/" + handle, kId, true, told);
  ASSERT_TRUE(read) << error_text(read.error());
  EXPECT_EQ(shown(Result<Json>(*parse_json((*read)["contents"][0]["text"].get<std::string>()))),
            (std::vector<std::uint64_t>{3, 7, 8}));
  // With no runs, the read walks the batch's whole range and shows the events the runs had hidden:
  // 3 through 8.
  EXPECT_EQ(shown(writer().read_inbox_pending(handle, {})),
            (std::vector<std::uint64_t>{3, 4, 5, 6, 7, 8}));

  // A run that begins behind committed_sequence still counts from it on;
  // one wholly behind it changes nothing.
  side().exec("UPDATE batches SET acked_at = 'now'");
  // Everything is acknowledged and committed_sequence reset to 1, so the next seals start from
  // sequence 2.
  side().exec("UPDATE subscriptions SET committed_sequence = 1");
  must_publish({.stream = "s", .key = "9"});
  // {0, 4} begins behind 1 yet still hides 2 through 4; {0, 1} ends at 1 and hides nothing that is
  // left.
  for (const auto& [runs, expected] :
       {std::pair{UndeliverableRuns{{0, 4}}, std::vector<std::uint64_t>{5, 6, 7, 8, 9}},
        std::pair{UndeliverableRuns{{0, 1}}, std::vector<std::uint64_t>{2, 3, 4, 5, 6, 7, 8, 9}}}) {
    claimed = claim(handle);
    sealed = writer().seal_next_batch(claimed, 100, 16384, kId, runs);
    ASSERT_TRUE(sealed) << error_text(sealed.error());
    EXPECT_EQ(sequences(sent(claimed, sealed_batch(*sealed))), expected);
    // Acknowledging each batch lets the next iteration seal afresh instead of getting a pending
    // batch back.
    side().exec("UPDATE batches SET acked_at = 'now'");
  }
}

// Runs that are true change nothing a walk returns, and a walk past them
// reads what lies beyond them only: with a long history of messages for
// someone else after a pending batch, the batch's send reads hardly more
// than the batch.
TEST_F(StoreBatchesTest, TrueRunsSpareTheWritesTheHistoryAndChangeNothingTheyReturn) {
  make_stream("s");
  const std::string handle = make_subscription("s", "me", StartAt::earliest);
  must_publish({.stream = "s", .key = "mine"});
  ClaimOutcome claimed = claim(handle);
  const PendingBatch batch = sealed_batch(seal(claimed));
  // 3000 messages for "you" land after the pending batch, taking sequences 2 through 3001.
  side().store_messages_for("s", "you", 3000);
  const auto steps_of_a_send = [&](const UndeliverableRuns& known) {
    // The difference in steps_run is what one send cost the database.
    const std::uint64_t before = writer().database().steps_run();
    auto result = writer().send_pending_batch(claimed, batch, WaitEnd::backlog,
                                              NextReceiveSettings{10, 16384, true}, kId, true, known);
    EXPECT_TRUE(result) << error_text(result.error());
    EXPECT_EQ(sequences(std::get<ReceiveEvents>(*result)), (std::vector<std::uint64_t>{1}));
    EXPECT_FALSE(std::get<ReceiveEvents>(*result).has_more);
    return writer().database().steps_run() - before;
  };
  // With no runs the send reads past all 3000 messages to find nothing more, so it takes over 3000
  // steps.
  const std::uint64_t walking = steps_of_a_send({});
  // The run {1, 3001} covers 2 through 3001, so the send has nothing to read beyond the batch and
  // must cost under a tenth as much.
  const std::uint64_t stepping_over = steps_of_a_send({{1, 3001}});
  EXPECT_GT(walking, 3000u);
  EXPECT_LT(stepping_over * 10, walking);
}

TEST_F(StoreBatchesTest, ACatchUpMovesTheStoredPositionOnlyForwardAndOnlyWhileNothingIsPending) {
  make_stream("s");
  const std::string handle = make_subscription("s", "me", StartAt::earliest);
  for (int i = 1; i <= 9; ++i) {
    // Only event 4 is addressed to "me"; the rest go to "you".
    must_publish({.stream = "s", .key = std::to_string(i), .to = i == 4 ? "me" : "you"});
  }
  const std::int64_t row = column("SELECT id FROM subscriptions");
  const auto stored = [&] { return column("SELECT committed_sequence FROM subscriptions"); };

  // A look found nothing through 3; meanwhile 4 was sealed.
  const PendingBatch batch = sealed_batch(seal(claim(handle), 1));
  auto moved = writer().catch_up_committed(row, handle, 3);
  ASSERT_TRUE(moved) << error_text(moved.error());
  EXPECT_FALSE(*moved);
  EXPECT_EQ(stored(), 0);
  // Acknowledging the batch moves the stored position to 4, the base the cases below start from.
  claim(handle, batch.batch_id);
  ASSERT_EQ(stored(), 4);

  struct Case {
    const char* name;
    std::string handle;
    std::int64_t through;
    bool moves;
    std::int64_t stored_after;
  };
  // The cases run in order and each starts from the position the one before it left.
  const Case cases[] = {
      {"forward", handle, 6, true, 6},
      {"not back", handle, 5, false, 6},
      {"not to where it is", handle, 6, false, 6},
      {"not past the stream's end", handle, 10, false, 6},
      {"not for another subscription on the row id", "sub_00000000000000000000000000000000", 8, false, 6},
      {"to the end", handle, 9, true, 9},
  };
  for (const auto& c : cases) {
    moved = writer().catch_up_committed(row, c.handle, c.through);
    ASSERT_TRUE(moved) << c.name << ": " << error_text(moved.error());
    EXPECT_EQ(*moved, c.moves) << c.name;
    EXPECT_EQ(stored(), c.stored_after) << c.name;
  }
}

TEST_F(StoreBatchesTest, SealingStopsAtMaxEvents) {
  make_stream("s");
  const std::string handle = make_subscription("s", "me", StartAt::earliest);
  // Five deliverable events against a limit of three give a batch of 1 to 3 and has_more.
  for (int i = 1; i <= 5; ++i) must_publish({.stream = "s", .key = std::to_string(i)});
  ClaimOutcome claimed = claim(handle);
  const PendingBatch batch = sealed_batch(seal(claimed, 3));
  const ReceiveEvents events = sent(claimed, batch);
  EXPECT_EQ(sequences(events), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_TRUE(events.has_more);
  EXPECT_EQ(side().text("SELECT first_sequence || '-' || last_sequence FROM batches"), "1-3");
}

TEST_F(StoreBatchesTest, SealingCutsAtTheLongestPrefixWithinTheByteBound) {
  make_stream("s");
  const std::string handle = make_subscription("s", "me", StartAt::earliest);
  // Two large payloads, then two small ones, so the byte bound falls between the second and third.
  const std::vector<std::string> payloads = {std::string(300, 'a'), std::string(300, 'b'),
                                             std::string(10, 'c'), std::string(10, 'd')};
  std::vector<EventEnvelope> envelopes;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    // Envelopes are built from the publish results so that they measure what the store will write.
    auto outcome = publish({.stream = "s", .key = std::to_string(i), .payload = payloads[i]});
    ASSERT_TRUE(outcome);
    envelopes.push_back(EventEnvelope{outcome->result.message_id, outcome->result.sequence,
                                      outcome->result.published_at, payloads[i]});
  }
  // Every batch id has the same length, so any one measures the same.
  const auto measure = [&](std::size_t n) {
    return batch_result_wire_bytes(placeholder_id(kBatchIdPrefix),
                                   std::span(envelopes.data(), n), handle, kId);
  };
  // The bound admits two events; the small third one would fit on its own
  // but is not taken ahead of its turn.
  const std::uint64_t bound = measure(2);
  // The third event must push past the bound, or the cut at two would prove nothing.
  ASSERT_GT(measure(3), bound);
  ClaimOutcome claimed = claim(handle);
  // The seal stops at 1 to 2 even though the small third event would fit the bytes left on its
  // own.
  const PendingBatch batch = sealed_batch(seal(claimed, 100, bound));
  EXPECT_EQ(side().text("SELECT first_sequence || '-' || last_sequence FROM batches"), "1-2");
  auto result = send(claimed, batch, bound);
  ASSERT_TRUE(result) << error_text(result.error());
  EXPECT_TRUE(std::get<ReceiveEvents>(*result).has_more);
  // The whole tool result written by the send stays within the bound, so the seal's measure
  // matches what the send writes.
  EXPECT_LE(tool_result_wire_bytes(to_json(*result), kId, true), bound);
}

TEST_F(StoreBatchesTest, AnOversizedFirstMessageSealsAndSkipsNothing) {
  make_stream("s");
  const std::string handle = make_subscription("s", "me", StartAt::earliest);
  must_publish({.stream = "s", .key = "done"});
  must_publish({.stream = "s", .key = "big", .payload = std::string(2000, 'x')});
  must_publish({.stream = "s", .key = "small"});
  ClaimOutcome first = claim(handle);
  // max_events 1 seals only "done"; the next claim acknowledges it so the large message comes
  // next.
  const PendingBatch batch = sealed_batch(seal(first, 1));

  ClaimOutcome claimed = claim(handle, batch.batch_id);
  // At 1000 bytes even the large message alone does not fit, so the seal fails instead of sealing
  // an empty batch.
  auto sealed = writer().seal_next_batch(claimed, 100, 1000, kId, {});
  ASSERT_FALSE(sealed);
  const ApiError& error = sealed.error();
  EXPECT_EQ(error.code, ErrorCode::batch_exceeds_bounds);
  ASSERT_TRUE(error.details);
  const std::uint64_t required = (*error.details)["required_bytes"];
  EXPECT_GT(required, 4000u);
  EXPECT_EQ(error.message, "the next batch needs " + std::to_string(required) +
                               " bytes but this receive allows 1000; nothing was delivered or "
                               "acknowledged beyond any ack_result shown");
  // The details carry the acknowledgement the claim made, the bound and the required size.
  EXPECT_EQ(compact(*error.details),
            R"({"ack_result":{"batch_id":")" + batch.batch_id +
                R"(","outcome":"committed"},"max_bytes":1000,"required_bytes":)" +
                std::to_string(required) + "}");
  // The acknowledgement of the claim stays; nothing was sealed or skipped.
  EXPECT_EQ(column("SELECT committed_sequence FROM subscriptions"), 1);
  EXPECT_EQ(column("SELECT COUNT(*) FROM batches WHERE acked_at IS NULL"), 0);

  // Retrying with a larger bound seals from sequence 2, the oversized message, showing nothing was
  // skipped.
  sealed_batch(seal(claimed, 100, 16384));
  EXPECT_EQ(side().text("SELECT first_sequence FROM batches WHERE acked_at IS NULL"), "2");
}

TEST_F(StoreBatchesTest, ASendOverTheBoundFailsAndCountsNoAttempt) {
  make_stream("s");
  const std::string handle = make_subscription("s", "me", StartAt::earliest);
  must_publish({.stream = "s", .key = "1", .payload = std::string(1000, 'x')});
  ClaimOutcome claimed = claim(handle);
  const PendingBatch batch = sealed_batch(seal(claimed));
  // The first send fits within 16384 bytes and counts attempt 1.
  EXPECT_EQ(sent(claimed, batch).delivery_attempt, 1u);

  // 1500 bytes cannot hold the 1000-byte payload inside the result, so the send fails with
  // batch_exceeds_bounds.
  auto small = send(claimed, batch, 1500);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().code, ErrorCode::batch_exceeds_bounds);
  EXPECT_EQ((*small.error().details)["max_bytes"], 1500);
  // This send's claim acknowledged nothing, so the details carry no ack_result.
  EXPECT_FALSE(small.error().details->contains("ack_result"));
  // The failed send counts no attempt; the batch stays pending and the next good send is attempt
  // 2.
  EXPECT_EQ(column("SELECT attempts FROM batches"), 1);
  EXPECT_EQ(column("SELECT COUNT(*) FROM batches WHERE acked_at IS NULL"), 1);
  EXPECT_EQ(sent(claimed, batch).delivery_attempt, 2u);
}

TEST_F(StoreBatchesTest, AnOlderReceiveIsSupersededAndTouchesNothing) {
  make_stream("s");
  const std::string handle = make_subscription("s", "me", StartAt::earliest);
  must_publish({.stream = "s", .key = "1"});
  must_publish({.stream = "s", .key = "2"});
  ClaimOutcome older = claim(handle);
  const PendingBatch batch = sealed_batch(seal(older, 1));
  // The newer claim takes over and acknowledges the older claim's batch.
  ClaimOutcome newer = claim(handle, batch.batch_id);

  // The older claim can no longer seal; it gets Superseded.
  EXPECT_TRUE(std::holds_alternative<SealOutcome::Superseded>(seal(older).value));
  const PendingBatch next = sealed_batch(seal(newer));
  // Sending through the older claim is superseded without error and adds no attempt to the newer
  // claim's batch.
  auto stale = send(older, next);
  ASSERT_TRUE(stale);
  EXPECT_EQ(compact(to_json(*stale)), R"({"status":"superseded","wait":{"ended_by":"superseded"}})");
  EXPECT_EQ(column("SELECT attempts FROM batches WHERE acked_at IS NULL"), 0);

  // A superseded result keeps the acknowledgement its own claim applied.
  ClaimOutcome newest = claim(handle);
  // The newest claim supersedes the newer one, whose send still reports the acknowledgement its
  // claim applied.
  auto superseded = send(newer, next);
  ASSERT_TRUE(superseded);
  EXPECT_EQ(std::get<ReceiveSuperseded>(*superseded).ack_result->batch_id, batch.batch_id);
  // The newest claim's send is the first attempt, since the superseded sends counted none.
  EXPECT_EQ(sent(newest, next).delivery_attempt, 1u);
}

TEST_F(StoreBatchesTest, ABatchAcknowledgedBeforeItsSendIsNoLongerPending) {
  make_stream("s");
  const std::string handle = make_subscription("s", "me", StartAt::earliest);
  must_publish({.stream = "s", .key = "1"});
  ClaimOutcome claimed = claim(handle);
  const PendingBatch batch = sealed_batch(seal(claimed));
  // A publish that carries the batch id acknowledges it before the send.
  ASSERT_TRUE(publish({.stream = "s", .key = "ack", .ack = batch.batch_id}));
  auto late = send(claimed, batch);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, ErrorCode::batch_no_longer_pending);
  EXPECT_EQ(late.error().message,
            "the batch was acknowledged by another call before it could be sent");
}

TEST_F(StoreBatchesTest, AcknowledgingAnEarlierIdSettlesOnlyItsPart) {
  make_stream("s");
  const std::string bot = *writer().follow_stream("bot", "s");
  must_publish({.stream = "s", .key = "1"});
  must_publish({.stream = "s", .key = "2"});
  // The unextended read shows a batch of 1 and 2; after 3 arrives, the extended read gives the
  // batch a new id.
  const Json shown = *writer().read_inbox_bounded(bot, kId, 16384, false, {});
  const std::string old_id = shown["batch_id"];
  must_publish({.stream = "s", .key = "3"});
  const Json extended = *writer().read_inbox_bounded(bot, kId, 16384, true, {});
  const std::string new_id = extended["batch_id"];
  ASSERT_NE(new_id, old_id);

  // Acknowledging the old id settles 1 and 2 only, leaving 3 pending under the new id.
  EXPECT_EQ(claim(bot, old_id, false).ack_result->outcome, AckOutcome::committed);
  EXPECT_EQ(side().text("SELECT first_sequence || '-' || last_sequence || ' ' || batch_id FROM "
                        "batches WHERE acked_at IS NULL"),
            "3-3 " + new_id);
  EXPECT_EQ(column("SELECT committed_sequence FROM subscriptions"), 2);
  EXPECT_EQ(claim(bot, old_id, false).ack_result->outcome, AckOutcome::already_acked);

  // The rest of the batch is what a receive now gets.
  ClaimOutcome claimed = claim(bot);
  // A receive now gets the remainder back as Pending, holding just event 3.
  const SealOutcome pending = seal(claimed);
  const auto& batch = std::get<SealOutcome::Pending>(pending.value).batch;
  EXPECT_EQ(sequences(sent(claimed, batch)), (std::vector<std::uint64_t>{3}));

  // The new id commits through 3, while the old id stays already_acked.
  EXPECT_EQ(claim(bot, new_id, false).ack_result->outcome, AckOutcome::committed);
  EXPECT_EQ(claim(bot, old_id, false).ack_result->outcome, AckOutcome::already_acked);
  EXPECT_EQ(column("SELECT committed_sequence FROM subscriptions"), 3);
}

TEST_F(StoreBatchesTest, AnAckOfAnotherSubscriptionsBatchFailsTheClaim) {
  make_stream("s");
  const std::string mine = make_subscription("s", "mine", StartAt::earliest);
  const std::string theirs = make_subscription("s", "theirs", StartAt::earliest);
  must_publish({.stream = "s", .key = "1"});
  ClaimOutcome their_claim = claim(theirs);
  const PendingBatch batch = sealed_batch(seal(their_claim));
  const std::int64_t generation = column("SELECT owner_generation FROM subscriptions WHERE "
                                         "label = 'mine'");
  // Acknowledging another subscription's batch fails the whole claim: the takeover's generation
  // bump does not stay and the batch remains pending.
  auto refused = writer().claim_receive(mine, batch.batch_id, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::invalid_ack);
  EXPECT_EQ(refused.error().message,
            batch.batch_id + " is not a batch of this subscription; nothing was acknowledged");
  EXPECT_EQ(column("SELECT owner_generation FROM subscriptions WHERE label = 'mine'"), generation);
  EXPECT_EQ(column("SELECT COUNT(*) FROM batches WHERE acked_at IS NULL"), 1);
}

// SQLite hands the row id of a deleted highest row to the next insert. A
// receive that claimed a since-deleted subscription must not act on the new
// subscription that got its row id (nor on that one's batch).
TEST_F(StoreBatchesTest, AClaimOnADeletedSubscriptionNeverReachesItsRowIdsSuccessor) {
  make_stream("s");
  const std::string gone = make_subscription("s", "gone", StartAt::earliest);
  must_publish({.stream = "s", .key = "1"});
  ClaimOutcome stale = claim(gone);
  const PendingBatch stale_batch = sealed_batch(seal(stale));
  ASSERT_TRUE(writer().delete_subscription("s", "gone"));

  const std::string heir = make_subscription("s", "heir", StartAt::earliest);
  // The new subscription takes the deleted one's row id, which the rest of the test relies on.
  ASSERT_EQ(subscription_id(heir), stale.subscription_id);
  ClaimOutcome heirs = claim(heir);
  // The generation matches as well, so neither the row id nor the generation alone separates the
  // two claims.
  ASSERT_EQ(heirs.owner_generation, stale.owner_generation);

  // The stale claim's seal is superseded and writes no batch.
  EXPECT_TRUE(std::holds_alternative<SealOutcome::Superseded>(seal(stale).value));
  EXPECT_EQ(column("SELECT COUNT(*) FROM batches"), 0);

  const PendingBatch heirs_batch = sealed_batch(seal(heirs));
  // The heir's batch also reuses the stale batch's row id.
  ASSERT_EQ(heirs_batch.row_id, stale_batch.row_id);
  // Sending the stale batch through the stale claim is superseded and counts no attempt on the
  // heir's batch.
  auto result = send(stale, stale_batch);
  ASSERT_TRUE(result);
  EXPECT_TRUE(std::holds_alternative<ReceiveSuperseded>(*result));
  EXPECT_EQ(column("SELECT attempts FROM batches"), 0);
  EXPECT_EQ(sent(heirs, heirs_batch).delivery_attempt, 1u);
}

TEST_F(StoreBatchesTest, AStoredPayloadThatIsNotJsonIsInternal) {
  make_stream("s");
  const std::string handle = make_subscription("s", "me", StartAt::earliest);
  must_publish({.stream = "s", .key = "1"});
  // The stored payload is overwritten with text that isn't JSON.
  side().exec("UPDATE events SET payload = '{broken'");
  // Sealing fails with an internal error and writes no batch row.
  auto sealed = writer().seal_next_batch(claim(handle), 10, 16384, kId, {});
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().code, ErrorCode::internal);
  EXPECT_TRUE(sealed.error().message.starts_with("a stored payload is not JSON: "))
      << sealed.error().message;
  EXPECT_EQ(column("SELECT COUNT(*) FROM batches"), 0);
}

}  // namespace
}  // namespace tolvarine
