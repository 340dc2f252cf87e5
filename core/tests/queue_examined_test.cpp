// What looks at an inbox learn, shared by the receives and watchers of its
// subscription, and the stored position that catches up with it.
#include "queue/examined_positions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "queue/inbox_watch.h"
#include "queue/operations.h"
#include "support/delegating_store.h"
#include "support/queue_fixture.h"

namespace tolvarine::testing {
namespace {

TEST(ExaminedPositions, KnowsOnlyWhatLooksFoundAndForgetsTheDeleted) {
  ExaminedPositions positions;
  EXPECT_EQ(positions.through("sub_a"), 0);
  // Commits ruled out by their labels tell nothing of a subscription that
  // no look has found yet.
  EXPECT_FALSE(positions.learn_from_commits("sub_a", 50));
  EXPECT_EQ(positions.size(), 0u);

  auto start = positions.start_look("sub_a");
  EXPECT_FALSE(positions.learn_from_look("sub_a", start, 40, 0, true));
  EXPECT_FALSE(positions.learn_from_commits("sub_a", 45));
  // Only forward.
  EXPECT_FALSE(positions.learn_from_look("sub_a", positions.start_look("sub_a"), 30, 0, true));
  EXPECT_EQ(positions.through("sub_a"), 45);
  EXPECT_EQ(positions.start_look("sub_a").through, 45);

  // A look that began before a delete must not bring its subscription back;
  // one known already is kept up to date.
  start = positions.start_look("sub_b");
  const auto known_start = positions.start_look("sub_a");
  positions.forget("sub_b");
  EXPECT_FALSE(positions.learn_from_look("sub_b", start, 10, 0, true));
  EXPECT_EQ(positions.through("sub_b"), 0);
  EXPECT_FALSE(positions.learn_from_look("sub_a", known_start, 60, 0, true));
  EXPECT_EQ(positions.through("sub_a"), 60);

  positions.forget("sub_a");
  EXPECT_EQ(positions.through("sub_a"), 0);
  EXPECT_EQ(positions.size(), 0u);
}

TEST(ExaminedPositions, CatchUpIsDueOncePerDistanceAndOnlyWhenQuiet) {
  ExaminedPositions positions;
  const auto start = positions.start_look("sub_a");
  // Stored at 100: due once the position runs the distance past it.
  EXPECT_FALSE(positions.learn_from_look("sub_a", start, 100 + kCatchUpDistance - 1, 100, true));
  // Not while something is pending or deliverable.
  EXPECT_FALSE(positions.learn_from_look("sub_a", start, 100 + kCatchUpDistance, 100, false));
  EXPECT_EQ(positions.learn_from_look("sub_a", start, 100 + kCatchUpDistance + 5, 100, true),
            100 + kCatchUpDistance + 5);
  // Counted as written: other looks of the same distance leave it be, until
  // the position runs the distance again, by looks or by ruled-out commits.
  EXPECT_FALSE(positions.learn_from_look("sub_a", start, 100 + kCatchUpDistance + 6, 100, true));
  EXPECT_FALSE(positions.learn_from_commits("sub_a", 100 + 2 * kCatchUpDistance + 4));
  EXPECT_EQ(positions.learn_from_commits("sub_a", 100 + 2 * kCatchUpDistance + 5),
            100 + 2 * kCatchUpDistance + 5);
  // A stored position seen further on (a seal moved it) is measured from.
  EXPECT_FALSE(positions.learn_from_look("sub_a", start, 100 + 3 * kCatchUpDistance + 5,
                                         100 + 2 * kCatchUpDistance + 10, true));
}

// Records where each look began, each seal's walk and each catch-up write.
class RecordingStore : public DelegatingStore {
 public:
  using DelegatingStore::DelegatingStore;

  Result<InboxScan> scan_inbox(std::int64_t subscription_id, std::string_view handle,
                               std::int64_t examined_through) override {
    record(look_starts_, examined_through);
    return DelegatingStore::scan_inbox(subscription_id, handle, examined_through);
  }
  Result<SealOutcome> seal_next_batch(const ClaimOutcome& claim, std::uint64_t max_events,
                                      std::uint64_t max_bytes, const RequestId& id,
                                      std::int64_t undeliverable_through) override {
    record(seal_starts_, undeliverable_through);
    return DelegatingStore::seal_next_batch(claim, max_events, max_bytes, id,
                                            undeliverable_through);
  }
  Result<bool> catch_up_committed(std::int64_t subscription_id, std::string_view handle,
                                  std::int64_t through) override {
    record(catch_ups_, through);
    return DelegatingStore::catch_up_committed(subscription_id, handle, through);
  }

  std::vector<std::int64_t> look_starts() const { return read(look_starts_); }
  std::vector<std::int64_t> seal_starts() const { return read(seal_starts_); }
  std::vector<std::int64_t> catch_ups() const { return read(catch_ups_); }

 private:
  void record(std::vector<std::int64_t>& list, std::int64_t value) {
    std::lock_guard lock(mutex_);
    list.push_back(value);
  }
  std::vector<std::int64_t> read(const std::vector<std::int64_t>& list) const {
    std::lock_guard lock(mutex_);
    return list;
  }

  mutable std::mutex mutex_;
  std::vector<std::int64_t> look_starts_;
  std::vector<std::int64_t> seal_starts_;
  std::vector<std::int64_t> catch_ups_;
};

class QueueExaminedTest : public QueueTest {
 protected:
  QueueExaminedTest() {
    auto writer = std::make_unique<RecordingStore>(open_writer_connection());
    auto reader = std::make_unique<RecordingStore>(open_reader_connection());
    writer_ = writer.get();
    reader_ = reader.get();
    replace_queue(std::move(writer), std::move(reader));
    stream_id_ = make_stream("s");
    me_ = make_subscription("s", "me");
    make_subscription("s", "you");
  }

  Json args() const {
    return Json{{"handle", me_}, {"max_events", 10}, {"max_bytes", 16384}, {"wait", true}};
  }
  Json ack_only(const Json& batch) const {
    return Json{{"handle", me_}, {"max_events", 0}, {"ack", batch.at("batch_id")}};
  }

  // `count` messages for "you" stored straight into the file, as a long
  // history written before this process started would be.
  void store_history_for_you(std::int64_t count) {
    const std::int64_t last = side().integer("SELECT last_sequence FROM streams WHERE name = 's'");
    side().exec("WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < " +
                std::to_string(count) +
                ") INSERT INTO events (stream_id, sequence, message_id, published_at, payload, "
                "recipient_label) SELECT " +
                std::to_string(stream_id_) + ", " + std::to_string(last) +
                " + k, printf('msg_%032x', " + std::to_string(last) +
                " + k), '2026-01-01T00:00:00.000Z', '{}', 'you' FROM n");
    side().exec("UPDATE streams SET last_sequence = " + std::to_string(last + count) +
                " WHERE name = 's'");
  }

  std::int64_t stored_position() {
    return side().integer("SELECT committed_sequence FROM subscriptions WHERE handle = '" + me_ +
                          "'");
  }

  static std::vector<std::uint64_t> sequences(const Json& result) {
    std::vector<std::uint64_t> out;
    for (const auto& event : result.at("events")) out.push_back(event.at("sequence").get<std::uint64_t>());
    return out;
  }

  RecordingStore* writer_ = nullptr;
  RecordingStore* reader_ = nullptr;
  std::int64_t stream_id_ = 0;
  std::string me_;
};

TEST_F(QueueExaminedTest, LaterLooksAndSealsOfTheSubscriptionSkipWhatAnEarlierLookExamined) {
  for (const char* key : {"a", "b", "c"}) must_publish("s", key, Json{{"to", "you"}});
  ASSERT_TRUE(receive_waiting(args()));
  // A second receive, from another session: it takes the subscription over
  // and looks only past what the first one examined.
  auto second = receive_waiting(args());
  ASSERT_TRUE(second);
  EXPECT_EQ(reader_->look_starts(), (std::vector<std::int64_t>{0, 3}));

  // So does an inbox watcher of the subscription.
  struct Announced {
    std::atomic<int> calls{0};
  };
  auto announced = std::make_shared<Announced>();
  InboxUpdateCallback callback = [announced]() -> asio::awaitable<bool> {
    ++announced->calls;
    co_return true;
  };
  auto loop = [](std::shared_ptr<Queue> queue, InboxTarget target,
                 InboxUpdateCallback callback) -> asio::awaitable<bool> {
    co_await watch_inbox_commits(std::move(queue), std::move(target), std::move(callback));
    co_return true;
  };
  auto watch = start(loop(shared_queue(), target_of(me_), callback));
  wait_until([&] { return reader_->look_starts().size() == 3; }, "the watcher's first look");
  EXPECT_EQ(reader_->look_starts().back(), 3);

  // A message for it: the wait's look and its seal start past the history.
  auto wait = start_wait(second);
  wait_until([&] { return is_waiting(me_); }, "the wait");
  must_publish("s", "d", Json{{"to", "you"}});
  must_publish("s", "for-me", Json{{"to", "me"}});
  const Json woken = result_of(wait);
  EXPECT_EQ(sequences(woken), (std::vector<std::uint64_t>{5}));
  EXPECT_EQ(woken.at("wait").at("ended_by"), "commit");
  const auto starts = reader_->look_starts();
  for (std::size_t n = 1; n < starts.size(); ++n) EXPECT_GE(starts[n], 3) << n;
  EXPECT_EQ(writer_->seal_starts(), (std::vector<std::int64_t>{4}));
  EXPECT_TRUE(writer_->catch_ups().empty());
  wait_until([&] { return announced->calls >= 1; }, "the watcher's announcement");

  // Deleting the subscription forgets what was learned of it.
  EXPECT_EQ(queue().examined()->size(), 1u);
  const Json removal{{"action", "delete"}, {"stream", "s"}, {"label", "me"}};
  ASSERT_TRUE(run(queue_subscription(queue(), removal)));
  EXPECT_EQ(queue().examined()->size(), 0u);
}

TEST_F(QueueExaminedTest, TheStoredPositionCatchesUpOnceTheGapRunsTheDistance) {
  // Just short of it: the stored position stays.
  store_history_for_you(kCatchUpDistance - 1);
  ASSERT_TRUE(receive_waiting(args()));
  EXPECT_TRUE(writer_->catch_ups().empty());
  EXPECT_EQ(stored_position(), 0);

  // One more message for someone else, and the next look catches up: once.
  store_history_for_you(1);
  ASSERT_TRUE(receive_waiting(args()));
  EXPECT_EQ(writer_->catch_ups(), (std::vector<std::int64_t>{kCatchUpDistance}));
  EXPECT_EQ(stored_position(), kCatchUpDistance);
  ASSERT_TRUE(receive_waiting(args()));
  EXPECT_EQ(writer_->catch_ups().size(), 1u);

  // A new process starts from the stored position; a batch that comes later
  // is delivered whole and acknowledged as usual.
  replace_queue(open_writer_connection(), open_reader_connection());
  must_publish("s", "for-me", Json{{"to", "me"}});
  const Json batch = receive_done(args());
  EXPECT_EQ(sequences(batch), (std::vector<std::uint64_t>{kCatchUpDistance + 1}));
  receive_done(ack_only(batch));
  EXPECT_EQ(stored_position(), kCatchUpDistance + 1);
}

TEST_F(QueueExaminedTest, TheStoredPositionNeverPassesADeliverableMessageOrAPendingBatch) {
  // A message for it after a long history: the look stops at it, and the
  // batch holds it, however far the history ran.
  store_history_for_you(kCatchUpDistance + 10);
  must_publish("s", "for-me", Json{{"to", "me"}});
  store_history_for_you(kCatchUpDistance + 10);
  const Json batch = receive_done(args());
  EXPECT_EQ(sequences(batch), (std::vector<std::uint64_t>{kCatchUpDistance + 11}));
  EXPECT_TRUE(writer_->catch_ups().empty());
  EXPECT_EQ(stored_position(), 0);

  // While the batch is pending no look catches up, and the store refuses a
  // catch-up that came anyway.
  EXPECT_EQ(receive_done(args()).at("wait").at("ended_by"), "pending_batch");
  EXPECT_TRUE(writer_->catch_ups().empty());
  const auto row = side().integer("SELECT id FROM subscriptions WHERE handle = '" + me_ + "'");
  auto refused = open_writer_connection()->catch_up_committed(row, me_, 2 * kCatchUpDistance + 21);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_EQ(stored_position(), 0);

  // Acknowledged, the batch moves it; the look after that catches up with the
  // history past the batch.
  receive_done(ack_only(batch));
  EXPECT_EQ(stored_position(), kCatchUpDistance + 11);
  ASSERT_TRUE(receive_waiting(args()));
  EXPECT_EQ(writer_->catch_ups(), (std::vector<std::int64_t>{2 * kCatchUpDistance + 21}));
  EXPECT_EQ(stored_position(), 2 * kCatchUpDistance + 21);
}

}  // namespace
}  // namespace tolvarine::testing
