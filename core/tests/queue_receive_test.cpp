/*
 * Exercises receive() on subscription "me" of stream "s": argument checks, redelivery until ack,
 * ack-only calls, and waits that end by a commit, supersession, deletion or cancellation.
 * receive_waiting returns a request that found nothing to deliver. start_wait runs its wait, and
 * result_of or take collect the outcome. The owner_generation and committed_sequence columns, read
 * through side(), show whether a call took the subscription over or moved its position. Store
 * wrappers derived from DelegatingStore change a subscription at a chosen moment, count seals and
 * inbox scans, or hold a scan so that a test can commit in between.
 */
#include "queue/receive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "api/inbox_address.h"
#include "queue/inbox.h"
#include "queue/operations.h"
#include "support/delegating_store.h"
#include "support/queue_fixture.h"

namespace tolvarine::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

class QueueReceiveTest : public QueueTest {
 protected:
  // Every test starts with "me" on "s". me_ keeps its handle for the arguments built below.
  QueueReceiveTest() {
    make_stream("s");
    me_ = make_subscription("s", "me");
  }

  // A plain receive of up to 10 events and 16384 bytes that waits by default. ack is added only
  // when a batch id is given.
  Json args(std::optional<std::string> ack = std::nullopt, bool wait = true) const {
    Json arguments{{"handle", me_}, {"max_events", 10}, {"max_bytes", 16384}, {"wait", wait}};
    if (ack) arguments["ack"] = *ack;
    return arguments;
  }

  // The owner generation rises with each receive that takes the subscription over. Tests compare
  // it to show a call took nothing over.
  std::int64_t generation() {
    return side().integer("SELECT owner_generation FROM subscriptions WHERE handle = '" + me_ + "'");
  }

  static std::vector<std::uint64_t> sequences(const Json& result) {
    std::vector<std::uint64_t> out;
    for (const auto& event : result.at("events")) out.push_back(event.at("sequence").get<std::uint64_t>());
    return out;
  }

  std::string me_;
};

// All refusals below come before any claim, so the generation stays 0. A well-formed handle that
// was never created is reported as subscription_not_found.
TEST_F(QueueReceiveTest, ArgumentRulesRefuseBeforeAnythingIsClaimed) {
  struct Case {
    Json arguments;
    std::string message;
  };
  // max_events 0 is the ack-only form. It needs ack, and it refuses max_bytes and wait.
  const std::string misuse = "max_events 0 only acknowledges: pass ack, and neither max_bytes nor wait";
  const Case cases[] = {
      {{{"handle", me_}, {"max_events", 1}}, "max_bytes is required when max_events is at least 1"},
      {{{"handle", me_}, {"max_events", 1}, {"max_bytes", 0}}, "max_bytes must be at least 1"},
      {{{"handle", me_}, {"max_events", 0}}, misuse},
      {{{"handle", me_}, {"max_events", 0}, {"ack", "bat_x"}, {"max_bytes", 10}}, misuse},
      {{{"handle", me_}, {"max_events", 0}, {"ack", "bat_x"}, {"wait", false}}, misuse},
  };
  for (const auto& c : cases) {
    auto outcome = receive(c.arguments);
    ASSERT_FALSE(outcome) << compact(c.arguments);
    EXPECT_EQ(outcome.error().code, ErrorCode::invalid_arguments);
    EXPECT_EQ(outcome.error().message, c.message);
  }
  auto unknown = receive(Json{{"handle", me_}, {"max_events", 1}, {"max_bytes", 9}, {"extra", 1}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, ErrorCode::invalid_arguments);
  EXPECT_TRUE(unknown.error().message.starts_with("invalid arguments: ")) << unknown.error().message;
  EXPECT_EQ(generation(), 0);

  auto missing = receive(Json{{"handle", "sub_00000000000000000000000000000000"}, {"max_events", 1},
                              {"max_bytes", 9}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::subscription_not_found);
}

TEST_F(QueueReceiveTest, BatchesAreSentAgainUntilAcknowledged) {
  const Json nothing = receive_done(Json{
      {"handle", me_}, {"max_events", 5}, {"max_bytes", 100000}, {"wait", false}});
  EXPECT_EQ(nothing.at("status"), "empty");
  EXPECT_EQ(nothing.at("wait").at("ended_by"), "no_wait");
  EXPECT_EQ(nothing.at("next_receive"),
            (Json{{"handle", me_}, {"max_events", 5}, {"max_bytes", 16384}, {"wait", false}}));

  must_publish("s", "one");
  must_publish("s", "two");
  const Json first = receive_done(args());
  EXPECT_EQ(first.at("status"), "events");
  EXPECT_EQ(first.at("wait").at("ended_by"), "backlog");
  EXPECT_EQ(first.at("delivery_attempt"), 1);
  EXPECT_EQ(sequences(first), (std::vector<std::uint64_t>{1, 2}));
  const std::string batch = first.at("batch_id");

  // Without an ack the same batch comes back, ended by the pending batch, as delivery attempt 2.
  const Json again = receive_done(args());
  EXPECT_EQ(again.at("batch_id"), batch);
  EXPECT_EQ(again.at("wait").at("ended_by"), "pending_batch");
  EXPECT_EQ(again.at("delivery_attempt"), 2);

  // The ack commits the batch; with wait false, finding nothing more ends the call as empty.
  const Json acked = receive_done(args(batch, false));
  EXPECT_EQ(acked.at("status"), "empty");
  EXPECT_EQ(acked.at("ack_result"), (Json{{"batch_id", batch}, {"outcome", "committed"}}));
  // Four receives, each with max_events above 0, gave four takeovers.
  EXPECT_EQ(generation(), 4);  // every delivering receive took the subscription over
}

TEST_F(QueueReceiveTest, AcknowledgeOnlyTakesNothingOverAndDisturbsNoWait) {
  must_publish("s", "one");
  const std::string batch = receive_done(args()).at("batch_id");
  // The waiting receive acks the batch itself before it waits. That is why the ack-only call below
  // finds it already acked.
  auto waiting = receive_waiting(args(batch));
  ASSERT_TRUE(waiting);
  const auto generation_before = generation();
  auto wait = start_wait(waiting);
  // Proceeds only once the wait is marked, so the ack-only calls meet a live wait they must not
  // disturb.
  wait_until([&] { return is_waiting(me_); }, "the receive's wait");

  const Json ack_only{{"handle", me_}, {"max_events", 0}, {"ack", batch}};
  const Json repeated = receive_done(ack_only);
  EXPECT_EQ(repeated, (Json{{"status", "acked"},
                            {"ack_result", {{"batch_id", batch}, {"outcome", "already_acked"}}}}));
  auto foreign = receive(Json{{"handle", me_}, {"max_events", 0}, {"ack", "bat_unknown"}});
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().code, ErrorCode::invalid_ack);
  // Neither the repeated ack nor the unknown batch id moved the owner generation.
  EXPECT_EQ(generation(), generation_before);

  // The waiting receive is still the owner and gets the next message.
  must_publish("s", "two");
  const Json woken = result_of(wait);
  EXPECT_EQ(woken.at("status"), "events");
  EXPECT_EQ(woken.at("wait").at("ended_by"), "commit");
  EXPECT_EQ(woken.at("ack_result"), (Json{{"batch_id", batch}, {"outcome", "committed"}}));
  EXPECT_EQ(sequences(woken), (std::vector<std::uint64_t>{2}));
}

// The three publishes are: one from "me" itself, one addressed to "you", and one from "you" to
// "me". Only the third (sequence 3) is delivered, in a single wake as the first attempt.
TEST_F(QueueReceiveTest, AWaitWakesOnlyForWhatIsDeliverableToIt) {
  make_subscription("s", "you");
  auto waiting = receive_waiting(args());
  ASSERT_TRUE(waiting);
  auto wait = start_wait(waiting);
  wait_until([&] { return is_waiting(me_); }, "the receive's wait");

  const Json listing{{"action", "list"}, {"stream", "s"}};
  // The listing reports which subscriptions have a receive currently waiting.
  const Json listed = run(queue_subscription(queue(), listing)).value();
  EXPECT_EQ(listed.at("subscriptions").at(0).at("label"), "me");
  EXPECT_EQ(listed.at("subscriptions").at(0).at("waiting"), true);
  EXPECT_EQ(listed.at("subscriptions").at(1).at("waiting"), false);

  must_publish("s", "own", Json{{"from", "me"}});
  must_publish("s", "for-you", Json{{"to", "you"}});
  must_publish("s", "for-me", Json{{"from", "you"}, {"to", "me"}});
  const Json woken = result_of(wait);
  EXPECT_EQ(woken.at("status"), "events");
  EXPECT_EQ(woken.at("wait").at("ended_by"), "commit");
  EXPECT_EQ(woken.at("delivery_attempt"), 1);
  EXPECT_EQ(sequences(woken), (std::vector<std::uint64_t>{3}));
  EXPECT_FALSE(is_waiting(me_));
}

// The publish lands after receive_waiting has found nothing but before the wait starts. The wait
// still ends by that commit and delivers sequence 1.
TEST_F(QueueReceiveTest, APublishBetweenTheFirstAttemptAndTheWaitIsNotLost) {
  auto waiting = receive_waiting(args());
  ASSERT_TRUE(waiting);
  must_publish("s", "meanwhile");
  auto wait = start_wait(waiting);
  const Json woken = result_of(wait);
  EXPECT_EQ(woken.at("wait").at("ended_by"), "commit");
  EXPECT_EQ(sequences(woken), (std::vector<std::uint64_t>{1}));
}

// A later receive on the same handle, even one with wait false, takes the subscription over. The
// parked wait then ends as superseded, still reporting the ack it made.
TEST_F(QueueReceiveTest, ANewerReceiveSupersedesAWaitingOne) {
  must_publish("s", "one");
  const std::string batch = receive_done(args()).at("batch_id");
  auto waiting = receive_waiting(args(batch));
  ASSERT_TRUE(waiting);
  auto wait = start_wait(waiting);
  wait_until([&] { return is_waiting(me_); }, "the receive's wait");

  const Json newer = receive_done(args(std::nullopt, false));
  EXPECT_EQ(newer.at("status"), "empty");
  EXPECT_EQ(result_of(wait),
            (Json{{"status", "superseded"},
                  {"wait", {{"ended_by", "superseded"}}},
                  {"ack_result", {{"batch_id", batch}, {"outcome", "committed"}}}}));
  EXPECT_FALSE(is_waiting(me_));
}

// Here the takeover happens before start_wait. The wait sees it at once and never parks.
TEST_F(QueueReceiveTest, AClaimBeforeTheWaitBeginsSupersedesItAtOnce) {
  auto waiting = receive_waiting(args());
  ASSERT_TRUE(waiting);
  receive_done(args(std::nullopt, false));
  auto wait = start_wait(waiting);
  EXPECT_EQ(result_of(wait).at("status"), "superseded");
}

// Deleting the subscription ends its wait the same way a takeover does. There is no ack_result
// because this receive acked nothing.
TEST_F(QueueReceiveTest, DeletingTheSubscriptionEndsItsWaitAsSuperseded) {
  auto waiting = receive_waiting(args());
  ASSERT_TRUE(waiting);
  auto wait = start_wait(waiting);
  wait_until([&] { return is_waiting(me_); }, "the receive's wait");
  const Json removal{{"action", "delete"}, {"stream", "s"}, {"label", "me"}};
  ASSERT_TRUE(run(queue_subscription(queue(), removal)));
  EXPECT_EQ(result_of(wait), (Json{{"status", "superseded"}, {"wait", {{"ended_by", "superseded"}}}}));
  EXPECT_FALSE(is_waiting(me_));
}

TEST_F(QueueReceiveTest, CancellingAWaitReleasesItsWaitingMark) {
  // Through the token the wait watches.
  {
    auto waiting = receive_waiting(args());
    ASSERT_TRUE(waiting);
    CancellationToken token;
    auto wait = start_wait(waiting, token);
    wait_until([&] { return is_waiting(me_); }, "the receive's wait");
    token.cancel();
    // take returns the error rather than the JSON result that result_of gives.
    auto result = take(wait);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::request_cancelled);
    EXPECT_EQ(result.error().message, "receive request was cancelled");
    EXPECT_FALSE(is_waiting(me_));
  }
  // By an awaiting operation that abandons the wait.
  {
    auto waiting = receive_waiting(args());
    ASSERT_TRUE(waiting);
    CancellationToken other;
    // The wait gets its own fresh token; only the racing cancellation can end it early. When one
    // side of || finishes, the other is cancelled and abandoned.
    auto race = [](std::shared_ptr<ReceiveRequest> request,
                   CancellationToken other) -> asio::awaitable<std::size_t> {
      auto wait = wait_for_commit(std::move(request), CancellationToken());
      auto stop = other.cancelled();
      const auto first = co_await (std::move(wait) || std::move(stop));
      co_return first.index();
    };
    auto raced = start(race(waiting, other));
    wait_until([&] { return is_waiting(me_); }, "the receive's wait");
    other.cancel();
    // Index 1 means the cancellation finished first and the wait was abandoned, which must still
    // clear the waiting mark.
    EXPECT_EQ(take(raced), 1u);
    EXPECT_FALSE(is_waiting(me_));
  }
  // A cancelled wait left the subscription as it was: the next receive works.
  must_publish("s", "after");
  // Neither cancelled wait delivered or acked anything, so the first message is still there for a
  // plain receive.
  EXPECT_EQ(sequences(receive_done(args())), (std::vector<std::uint64_t>{1}));
}

// Deletes the subscription "me" and creates "heir" in its place (SQLite gives
// the heir the same row id) between a claim's commit and the signals that the
// claim raises: the interleaving that a writer released before the raise
// allows.
class ReplacedInTheClaimsWindow : public DelegatingStore {
 public:
  using DelegatingStore::DelegatingStore;
  // Set by the test after replace_queue, from queue().signals().
  std::shared_ptr<QueueSignals> signals;
  // Arms a single interception; std::exchange disarms it, so later claims pass straight through.
  bool armed = false;
  // Handle of the replacement subscription, read back by the test.
  std::string heir;

  Result<ClaimOutcome> claim_receive(std::string_view handle, std::optional<std::string_view> ack,
                                     bool takeover) override {
    // The real claim runs first and its outcome is returned unchanged. The caller therefore goes
    // on to raise its signals for a subscription that has since been replaced.
    auto claimed = DelegatingStore::claim_receive(handle, ack, takeover);
    if (!claimed || !std::exchange(armed, false)) return claimed;
    // Goes through inner(), so these store calls are not intercepted. The old handle's takeover
    // signal is retired the way a deletion does.
    auto deleted = inner().delete_subscription("s", "me");
    EXPECT_TRUE(deleted);
    if (deleted) signals->retire_takeover_signal(deleted->handle);
    auto created = inner().create_subscription("s", "heir", StartAt::earliest, std::nullopt);
    EXPECT_TRUE(created);
    if (created) heir = to_json(*created).at("handle").get<std::string>();
    return claimed;
  }
};

TEST_F(QueueReceiveTest, ALateTakeoverOfADeletedSubscriptionLeavesItsHeirAlone) {
  // Row id of "me", compared later with the heir's.
  const auto row_id = target_of(me_).subscription_id;
  auto writer = std::make_unique<ReplacedInTheClaimsWindow>(open_writer_connection());
  // A reference is kept before ownership moves into the queue.
  auto& store = *writer;
  replace_queue(std::move(writer), open_reader_connection());
  store.signals = queue().signals();
  // The old owner generation climbs above the one the heir starts from.
  for (int i = 0; i < 3; ++i) receive_done(args(std::nullopt, false));
  store.armed = true;
  // The armed claim finds its subscription deleted and reports superseded.
  EXPECT_EQ(receive_done(args()).at("status"), "superseded");
  ASSERT_EQ(target_of(store.heir).subscription_id, row_id);

  auto waiting = receive_waiting(Json{{"handle", store.heir}, {"max_events", 10}, {"max_bytes", 16384}});
  ASSERT_TRUE(waiting);
  auto wait = start_wait(waiting);
  // A wait that wrongly ends at once is caught by its result below.
  wait_until([&] { return is_waiting(store.heir) || wait.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
             "the heir's wait");
  must_publish("s", "for-the-heir");
  const Json woken = result_of(wait);
  ASSERT_EQ(woken.at("status"), "events") << compact(woken);
  EXPECT_EQ(sequences(woken), (std::vector<std::uint64_t>{1}));
}

// Counts the writes a receive makes after its claim.
class CountingWriter : public DelegatingStore {
 public:
  using DelegatingStore::DelegatingStore;
  // Atomic because the seal count is raised from the runtime's thread while the test reads it.
  std::atomic<int> seals{0};

  Result<SealOutcome> seal_next_batch(const ClaimOutcome& claim, std::uint64_t max_events,
                                      std::uint64_t max_bytes, const RequestId& id,
                                      const UndeliverableRuns& known) override {
    ++seals;
    return DelegatingStore::seal_next_batch(claim, max_events, max_bytes, id, known);
  }
};

// Counts the inbox looks and can hold one back after it read the store, so
// that a test can commit between the look and the wait that follows it.
class HeldAfterLook : public DelegatingStore {
 public:
  using DelegatingStore::DelegatingStore;

  // The real scan runs first and is counted. The call then blocks while held_ is set, so its
  // caller sits between reading the store and its next wait.
  Result<InboxScan> scan_inbox(std::string_view handle, std::int64_t examined_through,
                               const UndeliverableRuns& known, std::uint64_t look_ahead,
                               std::optional<std::int64_t> resume_after) override {
    auto scan = DelegatingStore::scan_inbox(handle, examined_through, known, look_ahead, resume_after);
    std::unique_lock lock(mutex_);
    ++looks_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    return scan;
  }

  // Makes every later scan block after it reads, until release.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  int looks() const {
    std::lock_guard lock(mutex_);
    return looks_;
  }

 private:
  // Mutable so that the const looks() can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int looks_ = 0;
};

class QueueReceiveLookTest : public QueueReceiveTest {
 protected:
  // Both connections are replaced, so every seal and scan of these tests passes through the
  // counters. "you" gives commits that "me" must not receive.
  QueueReceiveLookTest() {
    auto writer = std::make_unique<CountingWriter>(open_writer_connection());
    auto reader = std::make_unique<HeldAfterLook>(open_reader_connection());
    writer_ = writer.get();
    reader_ = reader.get();
    replace_queue(std::move(writer), std::move(reader));
    // The stream's id is read from its row for the signal calls below.
    stream_id_ = side().integer("SELECT id FROM streams WHERE name = 's'");
    make_subscription("s", "you");
  }

  // The wait is parked on the commit channel again (a commit takes it off at
  // once, so after a publish this waits for the commit to be handled).
  void parked() {
    // Waits until exactly one task is parked on the stream's commit channel.
    wait_until([&] { return signals().commit_waiter_count(stream_id_) == 1; }, "the wait parking");
  }

  // The subscription's stored committed position, which only moves when a batch is committed.
  std::int64_t stored_position() {
    return side().integer("SELECT committed_sequence FROM subscriptions WHERE handle = '" + me_ + "'");
  }

  CountingWriter* writer_ = nullptr;
  HeldAfterLook* reader_ = nullptr;
  std::int64_t stream_id_ = 0;
};

TEST_F(QueueReceiveLookTest, ACommitThatBringsAWaitNothingCostsItNoWrite) {
  must_publish("s", "before", Json{{"to", "you"}});
  // Finding nothing on the reader, the receive waits without a seal.
  auto waiting = receive_waiting(args());
  ASSERT_TRUE(waiting);
  EXPECT_EQ(reader_->looks(), 1);
  EXPECT_EQ(writer_->seals, 0);
  EXPECT_EQ(waiting->examined_through, 1);
  auto wait = start_wait(waiting);
  parked();

  // Commits that its label rules out do not even wake the wait: the channel
  // it is parked on is not raised.
  std::optional<LabelCommitReceiver> parked_on;
  // A second receiver of the label "me" shares the wait's channel, so its has_changed shows
  // whether that channel was raised.
  parked_on.emplace(signals().watch_commits_for(stream_id_, "me", "sub_observer", 0));
  const std::pair<const char*, Json> elsewhere[] = {
      {"own", Json{{"from", "me"}}}, {"for-you", Json{{"to", "you"}}}, {"for-you-too", Json{{"from", "me"}, {"to", "you"}}}};
  for (const auto& [key, labels] : elsewhere) must_publish("s", key, labels);
  EXPECT_FALSE(parked_on->has_changed());
  EXPECT_EQ(reader_->looks(), 1);
  EXPECT_EQ(writer_->seals, 0);

  // A commit whose labels are unknown here wakes it; the look finds nothing
  // deliverable, so it takes no write, and the stored position lags while
  // the wait's own moves.
  signals().raise_commit_signal(stream_id_, 4);
  EXPECT_TRUE(parked_on->has_changed());
  // Dropped so that it no longer holds the label channel when its count is checked at the end.
  parked_on.reset();
  wait_until([&] { return reader_->looks() == 2; }, "the look");
  parked();
  EXPECT_EQ(writer_->seals, 0);
  EXPECT_EQ(stored_position(), 0);
  EXPECT_EQ(waiting->examined_through, 4);

  must_publish("s", "for-me", Json{{"from", "you"}, {"to", "me"}});
  const Json woken = result_of(wait);
  EXPECT_EQ(woken.at("wait").at("ended_by"), "commit");
  EXPECT_EQ(woken.at("delivery_attempt"), 1);
  EXPECT_EQ(woken.at("has_more"), false);
  // Four commits came before it, so the message for "me" is sequence 5, delivered with one seal
  // and a third look.
  EXPECT_EQ(sequences(woken), (std::vector<std::uint64_t>{5}));
  EXPECT_EQ(writer_->seals, 1);
  EXPECT_EQ(reader_->looks(), 3);
  // The label's channel goes with the receive that waited on it.
  waiting.reset();
  // Releasing the request and emptying the future lets go of the last holders of the label
  // channel.
  wait = {};
  wait_until([&] { return signals().label_channel_count(stream_id_) == 0; }, "the label channel's drop");
}

TEST_F(QueueReceiveLookTest, ACommitBetweenTheLookAndTheNextWaitStillWakesIt) {
  auto waiting = receive_waiting(args());
  ASSERT_TRUE(waiting);
  auto wait = start_wait(waiting);
  parked();

  // The next look blocks after it reads the store.
  reader_->hold();
  must_publish("s", "for-you", Json{{"to", "you"}});
  // Raised again without its labels, so that it wakes the wait: the look has
  // read the store and found nothing; the wait is not parked.
  signals().raise_commit_signal(stream_id_, 1);
  wait_until([&] { return reader_->looks() == 2; }, "the look after the commit");
  // Committed while the look is held; that look has already read past this point and found nothing
  // for "me".
  must_publish("s", "for-me", Json{{"to", "me"}});
  reader_->release();

  const Json woken = result_of(wait);
  EXPECT_EQ(woken.at("wait").at("ended_by"), "commit");
  EXPECT_EQ(sequences(woken), (std::vector<std::uint64_t>{2}));
  // The third look, made after the held one, finds sequence 2. The wait therefore did not miss the
  // commit made while the look was held.
  EXPECT_EQ(reader_->looks(), 3);
}

TEST_F(QueueReceiveLookTest, ABatchSealedByAnInboxReadIsWhatTheWaitSends) {
  auto waiting = receive_waiting(args());
  ASSERT_TRUE(waiting);
  must_publish("s", "for-me", Json{{"to", "me"}});
  const std::string address = std::string(kInboxUriPrefix) + me_;
  // Reading the inbox resource seals a batch for "me" without committing it, so the stored
  // position stays 0.
  ASSERT_TRUE(run(read_inbox_resource(queue(), address, RequestId(std::uint64_t{7}), false)));
  ASSERT_EQ(stored_position(), 0);

  auto wait = start_wait(waiting);
  const Json woken = result_of(wait);
  // The wait finds the batch sealed by the inbox read and sends it as a pending batch. That read
  // counts as the first attempt, so this one is attempt 2.
  EXPECT_EQ(woken.at("wait").at("ended_by"), "pending_batch");
  EXPECT_EQ(woken.at("delivery_attempt"), 2);
  EXPECT_EQ(sequences(woken), (std::vector<std::uint64_t>{1}));
}

}  // namespace
}  // namespace tolvarine::testing
