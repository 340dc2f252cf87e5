// Publishing: gapless sequences, idempotent replays, conflicts and the
// acknowledgement made in the same transaction.
#include <gtest/gtest.h>

#include <string>

#include "support/store_fixture.h"

namespace tolvarine {
namespace {

using testing::error_text;

class StorePublishTest : public testing::StoreTest {
 protected:
  // Seals a batch of everything deliverable to the handle and returns its id.
  std::string seal(const std::string& handle) {
    // The claim is dereferenced even if it failed, because EXPECT_TRUE only records the failure
    // and does not stop the test.
    auto claim = writer().claim_receive(handle, std::nullopt, true);
    EXPECT_TRUE(claim) << error_text(claim.error());
    auto sealed = writer().seal_next_batch(*claim, 100, 16384, RequestId(std::uint64_t{1}), {});
    EXPECT_TRUE(sealed) << error_text(sealed.error());
    // std::get throws unless the seal outcome is the Sealed alternative, so callers must have
    // something deliverable to seal.
    return std::get<SealOutcome::Sealed>(sealed->value).batch.batch_id;
  }
};

TEST_F(StorePublishTest, SequencesAreGaplessPerStreamWhateverTheKeys) {
  make_stream("a");
  make_stream("b");
  // Each stream keeps its own counter: a takes 1, 2, 3 and b takes 1, 2, and the keys play no part
  // in the numbering.
  EXPECT_EQ(must_publish({.stream = "a", .key = "z"}), 1u);
  EXPECT_EQ(must_publish({.stream = "a", .key = "y"}), 2u);
  EXPECT_EQ(must_publish({.stream = "b", .key = "z"}), 1u);
  EXPECT_EQ(must_publish({.stream = "a", .key = "x"}), 3u);

  // The payload is given with keys out of order. It is stored in compact form with object keys
  // sorted, at every depth, as the expected text below shows.
  auto outcome = publish({.stream = "b",
                          .key = "w",
                          .payload = *parse_json(R"({"z":1,"a":{"y":2,"b":3}})"),
                          .from = "me",
                          .to = "you"});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->commit->sequence, 2u);
  EXPECT_EQ(outcome->commit->stream_id, side().integer("SELECT id FROM streams WHERE name = 'b'"));
  EXPECT_EQ(outcome->result.stream, "b");
  EXPECT_EQ(outcome->result.message_id.substr(0, 4), "msg_");
  // published_at has a fixed length of 24 characters.
  EXPECT_EQ(outcome->result.published_at.size(), 24u);
  EXPECT_FALSE(outcome->result.ack_result);
  EXPECT_FALSE(outcome->acked_handle);
  // The stored row is checked by joining payload, sender label and recipient label into one
  // string.
  EXPECT_EQ(side().text("SELECT payload || sender_label || recipient_label FROM events WHERE "
                        "sequence = 2 AND stream_id = " +
                        std::to_string(outcome->commit->stream_id)),
            R"({"a":{"b":3,"y":2},"z":1}meyou)");
  EXPECT_EQ(side().integer("SELECT last_sequence FROM streams WHERE name = 'a'"), 3);

  auto missing = publish({.stream = "nope", .key = "k"});
  ASSERT_FALSE(missing);
  // An unknown stream is refused with stream_not_found before anything is written.
  EXPECT_EQ(missing.error().code, ErrorCode::stream_not_found);
  EXPECT_EQ(missing.error().message, "no stream is named nope");
}

TEST_F(StorePublishTest, AReplayReturnsTheFirstResultAcrossAReopen) {
  make_stream("s");
  auto first = publish({.stream = "s", .key = "k", .payload = *parse_json(R"({"n":1})")});
  ASSERT_TRUE(first);
  must_publish({.stream = "s", .key = "other"});
  // reopen() rebuilds the connections, so the replay must come from the stored publishes row and
  // not from anything held in memory.
  reopen();
  auto replay = publish({.stream = "s", .key = "k", .payload = *parse_json(R"({"n":1})")});
  ASSERT_TRUE(replay) << error_text(replay.error());
  // An empty commit means the replay wrote nothing; the counts of two events and two publishes
  // confirm it.
  EXPECT_FALSE(replay->commit);
  EXPECT_EQ(replay->result.message_id, first->result.message_id);
  EXPECT_EQ(replay->result.sequence, 1u);
  EXPECT_EQ(replay->result.published_at, first->result.published_at);
  EXPECT_EQ(side().integer("SELECT COUNT(*) FROM events"), 2);
  EXPECT_EQ(side().integer("SELECT COUNT(*) FROM publishes"), 2);
}

TEST_F(StorePublishTest, AKeyReusedForAnotherRequestConflicts) {
  make_stream("s");
  make_stream("t");
  must_publish({.stream = "s", .key = "k", .payload = *parse_json(R"({"n":1})")});
  // The request counts as different if the payload, the sender label or the ack differs. Each of
  // the three cases conflicts, and none of them consumes a sequence.
  const testing::StoreTest::Publish others[] = {
      {.stream = "s", .key = "k", .payload = *parse_json(R"({"n":2})")},
      {.stream = "s", .key = "k", .payload = *parse_json(R"({"n":1})"), .from = "me"},
      {.stream = "s", .key = "k", .payload = *parse_json(R"({"n":1})"), .ack = "bat_x"},
  };
  for (const auto& other : others) {
    auto conflict = publish(other);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().code, ErrorCode::idempotency_conflict);
    EXPECT_EQ(conflict.error().message,
              "the idempotency key k was already used on stream s for a different payload");
  }
  // The key is scoped to its stream: stream t accepts the same key with a different payload and
  // gives it t's first sequence.
  EXPECT_EQ(side().integer("SELECT last_sequence FROM streams WHERE name = 's'"), 1);
  // The same key on another stream is another message.
  EXPECT_EQ(must_publish({.stream = "t", .key = "k", .payload = *parse_json(R"({"n":2})")}), 1u);
}

TEST_F(StorePublishTest, AnAckCommitsTheBatchInTheSameTransaction) {
  make_stream("s");
  const std::string worker = make_subscription("s", "worker", StartAt::earliest);
  must_publish({.stream = "s", .key = "job", .to = "worker"});
  const std::string batch = seal(worker);

  auto reply = publish({.stream = "s", .key = "done", .from = "worker", .ack = batch});
  ASSERT_TRUE(reply) << error_text(reply.error());
  // The reply gets sequence 2. In the same transaction the subscription's committed_sequence moves
  // to the batch's end (1) and the batch gains acked_at.
  EXPECT_EQ(reply->result.sequence, 2u);
  ASSERT_TRUE(reply->result.ack_result);
  EXPECT_EQ(compact(to_json(*reply->result.ack_result)),
            R"({"batch_id":")" + batch + R"(","outcome":"committed"})");
  EXPECT_EQ(reply->acked_handle, worker);
  EXPECT_EQ(side().integer("SELECT committed_sequence FROM subscriptions"), 1);
  EXPECT_EQ(side().integer("SELECT COUNT(*) FROM batches WHERE acked_at IS NOT NULL"), 1);

  // Acknowledging a settled batch still publishes.
  auto late = publish({.stream = "s", .key = "late", .ack = batch});
  // A batch that is already settled does not block the publish: it still commits, with outcome
  // already_acked and no acked handle.
  ASSERT_TRUE(late);
  EXPECT_EQ(late->result.ack_result->outcome, AckOutcome::already_acked);
  EXPECT_FALSE(late->acked_handle);
  EXPECT_TRUE(late->commit);

  // The replay of the acknowledging publish reports already_acked.
  auto replay = publish({.stream = "s", .key = "done", .from = "worker", .ack = batch});
  // The replay reports already_acked rather than the committed it reported first time, since the
  // batch is now settled.
  ASSERT_TRUE(replay);
  EXPECT_FALSE(replay->commit);
  EXPECT_EQ(replay->result.ack_result->outcome, AckOutcome::already_acked);
  EXPECT_FALSE(replay->acked_handle);
}

TEST_F(StorePublishTest, AnAckThatDoesNotBelongPublishesNothing) {
  make_stream("s");
  make_stream("elsewhere");
  const std::string owner = make_subscription("s", "owner", StartAt::earliest);
  const std::string far = make_subscription("elsewhere", "far", StartAt::earliest);
  must_publish({.stream = "s", .key = "1"});
  must_publish({.stream = "elsewhere", .key = "1"});
  const std::string batch = seal(owner);
  const std::string far_batch = seal(far);

  struct Case {
    testing::StoreTest::Publish request;
    std::string message;
  };
  // The three refusals are: an id that is no batch at all, a batch of another stream's
  // subscription, and a sender label that differs from the batch owner's label.
  const Case cases[] = {
      {{.stream = "s", .key = "a", .ack = "bat_unknown"},
       "bat_unknown is not a batch on stream s; nothing was published or acknowledged"},
      {{.stream = "s", .key = "b", .ack = far_batch},
       far_batch + " is not a batch on stream s; nothing was published or acknowledged"},
      {{.stream = "s", .key = "c", .from = "impostor", .ack = batch},
       batch + " belongs to subscription owner, not sender impostor; nothing was published or "
               "acknowledged"},
  };
  for (const auto& c : cases) {
    auto refused = publish(c.request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::invalid_ack);
    EXPECT_EQ(refused.error().message, c.message);
    // invalid_ack errors carry no details.
    EXPECT_FALSE(refused.error().details);
  }
  // last_sequence is still 1 and no batch is acknowledged, so no refused request published or
  // acknowledged anything.
  EXPECT_EQ(side().integer("SELECT last_sequence FROM streams WHERE name = 's'"), 1);
  EXPECT_EQ(side().integer("SELECT COUNT(*) FROM batches WHERE acked_at IS NOT NULL"), 0);

  // Without a sender label the owner is whoever owns the batch.
  auto anonymous = publish({.stream = "s", .key = "d", .ack = batch});
  // With no sender label, the ack is accepted on behalf of the batch owner, and acked_handle names
  // that owner.
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->acked_handle, owner);
}

TEST_F(StorePublishTest, AnAckByAnEarlierIdResolvesThroughTheAlias) {
  make_stream("s");
  const std::string bot = *writer().follow_stream("bot", "s");
  must_publish({.stream = "s", .key = "1"});
  auto shown = writer().read_inbox_bounded(bot, RequestId(std::uint64_t{0}), 16384, false, {});
  ASSERT_TRUE(shown);
  const std::string old_id = (*shown)["batch_id"];
  must_publish({.stream = "s", .key = "2"});
  // Passing true after a second event gives back a different batch id. The old id is still
  // accepted below.
  auto extended = writer().read_inbox_bounded(bot, RequestId(std::uint64_t{0}), 16384, true, {});
  ASSERT_TRUE(extended);
  ASSERT_NE((*extended)["batch_id"], old_id);

  auto reply = publish({.stream = "s", .key = "reply", .from = "bot", .ack = old_id});
  ASSERT_TRUE(reply) << error_text(reply.error());
  EXPECT_EQ(reply->result.ack_result->outcome, AckOutcome::committed);
  EXPECT_EQ(reply->acked_handle, bot);
  EXPECT_EQ(side().integer("SELECT committed_sequence FROM subscriptions"), 1);
  // Acking by the old id commits only what that id covered (sequence 1). A pending batch starting
  // at sequence 2 remains.
  EXPECT_EQ(side().integer("SELECT first_sequence FROM batches WHERE acked_at IS NULL"), 2);
}

// The first publish with this key did publish; its replay must say so even
// after the acknowledged batch went away with its subscription, or a client
// that believes the error would publish a duplicate.
TEST_F(StorePublishTest, AReplayWhoseAckedBatchIsGoneReturnsTheStoredResult) {
  make_stream("s");
  const std::string worker = make_subscription("s", "worker", StartAt::earliest);
  must_publish({.stream = "s", .key = "job"});
  const std::string batch = seal(worker);
  auto first = publish({.stream = "s", .key = "done", .from = "worker", .ack = batch});
  ASSERT_TRUE(first);
  // Deleting the subscription also removes its batches, so the stored ack can no longer be
  // resolved.
  ASSERT_TRUE(writer().delete_subscription("s", "worker"));

  auto replay = publish({.stream = "s", .key = "done", .from = "worker", .ack = batch});
  ASSERT_TRUE(replay) << error_text(replay.error());
  EXPECT_FALSE(replay->commit);
  EXPECT_EQ(replay->result.message_id, first->result.message_id);
  EXPECT_EQ(replay->result.sequence, first->result.sequence);
  EXPECT_EQ(replay->result.published_at, first->result.published_at);
  // The replay drops the ack result entirely instead of failing; the JSON form then has no
  // "ack_result" key at all.
  EXPECT_FALSE(replay->result.ack_result);
  EXPECT_FALSE(replay->acked_handle);
  EXPECT_EQ(compact(to_json(replay->result)).find("ack_result"), std::string::npos);

  // A new publish naming that batch is still refused.
  auto fresh = publish({.stream = "s", .key = "new", .ack = batch});
  // A new key naming the vanished batch is not a replay, so it is checked against current batches
  // and refused.
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().code, ErrorCode::invalid_ack);
}

}  // namespace
}  // namespace tolvarine
