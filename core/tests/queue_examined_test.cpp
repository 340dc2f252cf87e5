// What looks at an inbox learn, shared by the receives, watchers and inbox
// reads of its subscription; the writes that step over it; and the stored
// position that catches up with it.
#include "queue/examined_positions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/inbox_address.h"
#include "queue/inbox_watch.h"
#include "queue/operations.h"
#include "store/reads.h"
#include "support/delegating_store.h"
#include "support/queue_fixture.h"

namespace tolvarine::testing {
namespace {

// A look that found the subscription, with these runs, and whether it found
// the inbox quiet.
InboxScan found(std::int64_t committed, std::vector<UndeliverableRun> gaps, bool quiet = true) {
  InboxScan scan;
  scan.found = true;
  scan.committed_sequence = committed;
  scan.pending_batch = !quiet;
  scan.gaps = std::move(gaps);
  return scan;
}

TEST(ExaminedPositions, KnowsWhatLooksFoundAndForgetsOnlyTheDeleted) {
  ExaminedPositions positions;
  // Commits ruled out by their labels tell nothing of a subscription that
  // no look has found yet.
  EXPECT_FALSE(positions.learn_ruled_out("sub_a", {0, 50}));
  EXPECT_EQ(positions.size(), 0u);
  {
    const auto look = positions.start_look("sub_a");
    EXPECT_FALSE(positions.learn_from_look(look, found(0, {{0, 40}})));
  }
  EXPECT_FALSE(positions.learn_ruled_out("sub_a", {40, 45}));
  EXPECT_EQ(positions.quiet_through("sub_a"), 45);
  EXPECT_EQ(positions.known("sub_a"), (UndeliverableRuns{{0, 45}}));

  // Looks of two subscriptions are reading when one of them is deleted:
  // only the deleted one's finding is dropped, and nothing of it stays.
  {
    const auto of_b = positions.start_look("sub_b");
    const auto of_c = positions.start_look("sub_c");
    positions.forget("sub_b");
    EXPECT_FALSE(positions.learn_from_look(of_b, found(0, {{0, 400}})));
    EXPECT_FALSE(positions.learn_from_look(of_c, found(0, {{0, 300}})));
    EXPECT_FALSE(positions.learn_ruled_out("sub_b", {400, 500}));
  }
  EXPECT_TRUE(positions.known("sub_b").empty());
  EXPECT_EQ(positions.known("sub_c"), (UndeliverableRuns{{0, 300}}));
  EXPECT_EQ(positions.size(), 2u);

  // A look that found no subscription leaves nothing behind either.
  { const auto nobody = positions.start_look("sub_x"); }
  EXPECT_EQ(positions.size(), 2u);

  positions.forget("sub_a");
  EXPECT_TRUE(positions.known("sub_a").empty());
  EXPECT_EQ(positions.quiet_through("sub_a"), 0);
  EXPECT_EQ(positions.size(), 1u);
}

TEST(ExaminedPositions, KeepsTheRunAtTheStoredPositionAndTheLongRunsAhead) {
  ExaminedPositions positions;
  const auto look = positions.start_look("sub_a");
  // Short runs ahead cost a walk less than they cost to keep; the one the
  // stored position lies in is kept whatever its length.
  positions.learn_from_look(
      look, found(5, {{0, 10}, {20, 20 + kShortestRunKept}, {600, 610}, {700, 5000}}, false));
  EXPECT_EQ(positions.known("sub_a"),
            (UndeliverableRuns{{0, 10}, {20, 20 + kShortestRunKept}, {700, 5000}}));
  // Runs behind a stored position seen further on go.
  positions.learn_from_look(look, found(650, {}, false));
  EXPECT_EQ(positions.known("sub_a"), (UndeliverableRuns{{700, 5000}}));
  EXPECT_EQ(positions.quiet_through("sub_a"), 0);
}

TEST(ExaminedPositions, CatchUpIsDueOncePerDistanceAndOnlyWhenQuiet) {
  ExaminedPositions positions;
  const auto look = positions.start_look("sub_a");
  // Stored at 100: due once the run it lies in reaches the distance past it.
  EXPECT_FALSE(positions.learn_from_look(look, found(100, {{100, 100 + kCatchUpDistance - 1}})));
  // Not while something is pending or deliverable.
  EXPECT_FALSE(
      positions.learn_from_look(look, found(100, {{100, 100 + kCatchUpDistance}}, false)));
  EXPECT_EQ(positions.learn_from_look(look, found(100, {{100, 100 + kCatchUpDistance + 5}})),
            100 + kCatchUpDistance + 5);
  // Counted as written: other looks of the same distance leave it be, until
  // the run reaches the distance again, by looks or by ruled-out commits.
  EXPECT_FALSE(positions.learn_from_look(look, found(100, {{100, 100 + kCatchUpDistance + 6}})));
  EXPECT_FALSE(positions.learn_ruled_out("sub_a", {100 + kCatchUpDistance + 6,
                                                   100 + 2 * kCatchUpDistance + 4}));
  EXPECT_EQ(positions.learn_ruled_out("sub_a", {100 + 2 * kCatchUpDistance + 4,
                                                100 + 2 * kCatchUpDistance + 5}),
            100 + 2 * kCatchUpDistance + 5);
  // A stored position seen further on (a seal moved it) is measured from.
  EXPECT_FALSE(positions.learn_from_look(
      look, found(100 + 2 * kCatchUpDistance + 10,
                  {{100 + 2 * kCatchUpDistance + 10, 100 + 3 * kCatchUpDistance + 5}})));
  // A run that does not reach the stored position moves nothing.
  EXPECT_FALSE(positions.learn_ruled_out("sub_a", {100 + 3 * kCatchUpDistance + 6,
                                                   100 + 5 * kCatchUpDistance}));
}

// Records where each look and each write began to walk, how many steps each
// took on its connection, and each catch-up write. It can hold a look after
// it read the store.
class RecordingStore : public DelegatingStore {
 public:
  using DelegatingStore::DelegatingStore;

  struct Steps {
    std::string operation;
    std::uint64_t steps;
  };

  Result<InboxScan> scan_inbox(std::string_view handle, std::int64_t examined_through,
                               const UndeliverableRuns& known, std::uint64_t look_ahead,
                               std::optional<std::int64_t> resume_after) override {
    record(look_starts_, known.skip(examined_through));
    auto scan = measured("look", [&] {
      return DelegatingStore::scan_inbox(handle, examined_through, known, look_ahead, resume_after);
    });
    std::unique_lock lock(mutex_);
    ++looks_done_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_looks_; });
    return scan;
  }
  Result<SealOutcome> seal_next_batch(const ClaimOutcome& claim, std::uint64_t max_events,
                                      std::uint64_t max_bytes, const RequestId& id,
                                      const UndeliverableRuns& known) override {
    record(seal_starts_, known.skip(0));
    return measured("seal", [&] {
      return DelegatingStore::seal_next_batch(claim, max_events, max_bytes, id, known);
    });
  }
  Result<ReceiveResult> send_pending_batch(const ClaimOutcome& claim, const PendingBatch& batch,
                                           WaitEnd ended_by, const NextReceiveSettings& next,
                                           const RequestId& id, bool with_result_type,
                                           const UndeliverableRuns& known) override {
    return measured("send", [&] {
      return DelegatingStore::send_pending_batch(claim, batch, ended_by, next, id,
                                                 with_result_type, known);
    });
  }
  Result<ServerResult> read_inbox(std::string_view handle, std::string_view address,
                                  const RequestId& id, bool with_result_type,
                                  const UndeliverableRuns& known) override {
    return measured("inbox read", [&] {
      return DelegatingStore::read_inbox(handle, address, id, with_result_type, known);
    });
  }
  Result<Json> read_inbox_bounded(std::string_view handle, const RequestId& id,
                                  std::uint64_t max_bytes, bool extend,
                                  const UndeliverableRuns& known) override {
    return measured(extend ? "tool list, extending" : "tool list", [&] {
      return DelegatingStore::read_inbox_bounded(handle, id, max_bytes, extend, known);
    });
  }
  Result<Json> read_inbox_pending(std::string_view handle,
                                  const UndeliverableRuns& known) override {
    return measured("ack tool's read", [&] {
      return DelegatingStore::read_inbox_pending(handle, known);
    });
  }
  Result<bool> catch_up_committed(std::int64_t subscription_id, std::string_view handle,
                                  std::int64_t through) override {
    record(catch_ups_, through);
    return DelegatingStore::catch_up_committed(subscription_id, handle, through);
  }

  std::vector<std::int64_t> look_starts() const { return read(look_starts_); }
  std::vector<std::int64_t> seal_starts() const { return read(seal_starts_); }
  std::vector<std::int64_t> catch_ups() const { return read(catch_ups_); }
  // The operations run since the last call, with their steps.
  std::vector<Steps> take_steps() {
    std::lock_guard lock(mutex_);
    return std::exchange(steps_, {});
  }
  int looks_done() const {
    std::lock_guard lock(mutex_);
    return looks_done_;
  }

  void hold_looks() {
    std::lock_guard lock(mutex_);
    hold_looks_ = true;
  }
  void release_looks() {
    std::lock_guard lock(mutex_);
    hold_looks_ = false;
    changed_.notify_all();
  }

 private:
  template <class F>
  std::invoke_result_t<F&> measured(const char* operation, F&& run_it) {
    const std::uint64_t before = inner().database().steps_run();
    auto result = run_it();
    const std::uint64_t steps = inner().database().steps_run() - before;
    std::lock_guard lock(mutex_);
    steps_.push_back(Steps{operation, steps});
    return result;
  }
  void record(std::vector<std::int64_t>& list, std::int64_t value) {
    std::lock_guard lock(mutex_);
    list.push_back(value);
  }
  std::vector<std::int64_t> read(const std::vector<std::int64_t>& list) const {
    std::lock_guard lock(mutex_);
    return list;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_looks_ = false;
  int looks_done_ = 0;
  std::vector<std::int64_t> look_starts_;
  std::vector<std::int64_t> seal_starts_;
  std::vector<std::int64_t> catch_ups_;
  std::vector<Steps> steps_;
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
  void store_history_for_you(std::int64_t count) { side().store_messages_for("s", "you", count); }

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

// A batch left pending before a long history for others: every way it is
// delivered again gives what it always gave, the first look walks the
// history on the reader, and nothing reads it again, least of all a write.
TEST_F(QueueExaminedTest, DeliveriesOfAPendingBatchReadTheHistoryAfterItOnce) {
  constexpr std::int64_t kHistory = 20000;
  // Far below what reading the history once takes, far above what a write
  // of a one-message batch does.
  constexpr std::uint64_t kFewSteps = 2000;
  must_publish("s", "first", Json{{"to", "me"}});
  const Json first = receive_done(args());
  ASSERT_EQ(sequences(first), (std::vector<std::uint64_t>{1}));
  store_history_for_you(kHistory);
  reader_->take_steps();
  writer_->take_steps();
  const std::string address = std::string(kInboxUriPrefix) + me_;
  const RequestId id(std::uint64_t{3});

  // Each path, as it reports the batch and whether a message follows it.
  struct Shown {
    std::string batch_id;
    std::vector<std::uint64_t> sequences;
    bool has_more;
  };
  const auto shown = [](const Json& read) {
    return Shown{read.at("batch_id").get<std::string>(), sequences(read),
                 read.at("has_more").get<bool>()};
  };
  const std::vector<std::pair<std::string, std::function<Json()>>> paths = {
      {"receive", [&] { return receive_done(args()); }},
      {"inbox read",
       [&] {
         auto read = run(read_inbox_resource(queue(), address, id, true));
         EXPECT_TRUE(read) << error_text(read.error());
         return read ? *parse_json((*read)["contents"][0]["text"].get<std::string>()) : Json();
       }},
      {"tool list",
       [&] {
         auto read = run(pending_description_batch(queue(), me_, id, 16384, false));
         EXPECT_TRUE(read) << error_text(read.error());
         return read ? *read : Json();
       }},
      {"tool list, extending",
       [&] {
         auto read = run(pending_description_batch(queue(), me_, id, 16384, true));
         EXPECT_TRUE(read) << error_text(read.error());
         return read ? *read : Json();
       }},
  };
  // Each delivery's writes stay far from the history; so do the looks, but
  // for the first of the process.
  bool first_look = true;
  const auto check = [&](const std::string& name, const std::vector<std::uint64_t>& expected,
                         bool has_more) {
    SCOPED_TRACE(name);
    const auto& deliver = std::find_if(paths.begin(), paths.end(),
                                       [&](const auto& path) { return path.first == name; })->second;
    const Shown batch = shown(deliver());
    EXPECT_EQ(batch.sequences, expected);
    EXPECT_EQ(batch.has_more, has_more);
    for (const auto& step : writer_->take_steps()) EXPECT_LT(step.steps, kFewSteps) << step.operation;
    for (const auto& step : reader_->take_steps()) {
      if (first_look) {
        EXPECT_GT(step.steps, static_cast<std::uint64_t>(kHistory)) << "the first look";
      } else {
        EXPECT_LT(step.steps, kFewSteps) << step.operation;
      }
      first_look = false;
    }
  };
  for (const auto& [name, deliver] : paths) check(name, {1}, false);

  // A message for it after the history: every path finds it past the batch
  // without reading the history again, and the extension takes it in.
  must_publish("s", "later", Json{{"to", "me"}});
  const auto later = static_cast<std::uint64_t>(kHistory + 2);
  check("receive", {1}, true);
  check("inbox read", {1}, true);
  check("tool list", {1}, true);
  check("tool list, extending", {1, later}, false);
  EXPECT_EQ(side().integer("SELECT COUNT(*) FROM batch_aliases"), 1);
  check("receive", {1, later}, false);
  must_publish("s", "latest", Json{{"to", "me"}});
  check("receive", {1, later}, true);

  // The ack tool reports the batch it acknowledged as it stood.
  auto acked = run(queue_ack(queue(), me_));
  ASSERT_TRUE(acked) << error_text(acked.error());
  EXPECT_EQ(acked->at("acknowledged_batch").at("has_more"), true);
  for (const auto& step : writer_->take_steps()) EXPECT_LT(step.steps, kFewSteps) << step.operation;
  const Json next = receive_done(args());
  EXPECT_EQ(sequences(next), (std::vector<std::uint64_t>{later + 1}));
  EXPECT_FALSE(next.at("has_more"));
}

// A first look at a long history holds the reader no longer than a span
// takes: it goes on read after read, and what it found is as whole.
TEST_F(QueueExaminedTest, ALongHistoryIsLookedAtASpanAtATime) {
  store_history_for_you(3 * kLookSpan + 10);
  reader_->take_steps();
  ASSERT_TRUE(receive_waiting(args()));
  EXPECT_EQ(reader_->look_starts(),
            (std::vector<std::int64_t>{0, kLookSpan, 2 * kLookSpan, 3 * kLookSpan}));
  EXPECT_EQ(reader_->take_steps().size(), 4u);
  EXPECT_EQ(queue().examined()->known(me_), (UndeliverableRuns{{0, 3 * kLookSpan + 10}}));
}

TEST_F(QueueExaminedTest, ALookBesideTheDeleteOfAnotherSubscriptionKeepsWhatItFound) {
  store_history_for_you(5000);
  make_subscription("s", "passer-by");
  reader_->hold_looks();
  // The receive's coroutine holds its arguments and id by reference.
  const Json arguments = args();
  const RequestId id(std::uint64_t{1});
  auto first = start(queue_receive(queue(), arguments, id, true));
  wait_until([&] { return reader_->looks_done() == 1; }, "the first look's read");
  const Json removal{{"action", "delete"}, {"stream", "s"}, {"label", "passer-by"}};
  ASSERT_TRUE(run(queue_subscription(queue(), removal)));
  reader_->release_looks();
  auto outcome = take(first, "the first receive");
  ASSERT_TRUE(outcome) << error_text(outcome.error());
  ASSERT_TRUE(std::holds_alternative<ReceiveOutcome::Wait>(outcome->value));

  // The next receive starts where the first look got to.
  ASSERT_TRUE(receive_waiting(args()));
  EXPECT_EQ(reader_->look_starts(), (std::vector<std::int64_t>{0, 5000}));
  EXPECT_EQ(queue().examined()->quiet_through(me_), 5000);
}

TEST_F(QueueExaminedTest, AWaitingReceivesStoredPositionCatchesUpWithoutItWaking) {
  auto waiting = receive_waiting(args());
  ASSERT_TRUE(waiting);
  auto wait = start_wait(waiting);
  wait_until([&] { return signals().commit_waiter_count(stream_id_) == 1; }, "the parked wait");
  const int looks = reader_->looks_done();

  // Messages for someone else, all raised here with their labels as
  // publishes raise them; most are stored straight into the file, which is
  // quicker than publishing them one by one, and the last few published.
  constexpr std::int64_t kStraight = kCatchUpDistance + 1990;
  store_history_for_you(kStraight);
  for (std::int64_t sequence = 1; sequence <= kStraight; ++sequence) {
    signals().raise_commit_signal(stream_id_, static_cast<std::uint64_t>(sequence),
                                  CommittedLabels{std::nullopt, "you"});
  }
  for (int n = 0; n < 10; ++n) must_publish("s", "for-you-" + std::to_string(n), Json{{"to", "you"}});
  const std::int64_t end = kStraight + 10;
  wait_until([&] { return stored_position() == end; }, "the stored position's catch-up");
  EXPECT_EQ(writer_->catch_ups(), (std::vector<std::int64_t>{end}));
  // The wait was never woken, so it never looked again.
  EXPECT_EQ(reader_->looks_done(), looks);
  EXPECT_TRUE(is_waiting(me_));

  // And it still gets what comes for it.
  must_publish("s", "for-me", Json{{"to", "me"}});
  const Json woken = result_of(wait);
  EXPECT_EQ(sequences(woken), (std::vector<std::uint64_t>{static_cast<std::uint64_t>(end + 1)}));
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
  // history past the batch, which it had found while the batch was pending.
  receive_done(ack_only(batch));
  EXPECT_EQ(stored_position(), kCatchUpDistance + 11);
  ASSERT_TRUE(receive_waiting(args()));
  EXPECT_EQ(writer_->catch_ups(), (std::vector<std::int64_t>{2 * kCatchUpDistance + 21}));
  EXPECT_EQ(stored_position(), 2 * kCatchUpDistance + 21);
}

}  // namespace
}  // namespace tolvarine::testing
