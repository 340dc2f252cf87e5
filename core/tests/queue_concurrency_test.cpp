// Many tasks on one queue at once: publishes queue on the writer's lane and
// each gets its own transaction; reads never wait behind them; waits wake for
// their own messages only.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <vector>

#include "api/inbox_address.h"
#include "queue/inbox.h"
#include "queue/operations.h"
#include "queue/publish.h"
#include "queue/receive.h"
#include "support/delegating_store.h"
#include "support/queue_fixture.h"

namespace tolvarine::testing {
namespace {

using test_support::rounds;

// Adds nothing to QueueTest; it gives these tests their own suite name.
class QueueConcurrencyTest : public QueueTest {};

TEST_F(QueueConcurrencyTest, ConcurrentPublishersGetDistinctGaplessSequences) {
  make_stream("s");
  const int publishers = 8;
  const int each = rounds(25, 8);
  // Each publish gets the key "who-i", unique across all publishers, so no publish is taken for a
  // repeat of another. A failed publish throws and ends the coroutine.
  auto publisher = [](const Queue& queue, int who, int count) -> asio::awaitable<std::vector<std::uint64_t>> {
    std::vector<std::uint64_t> sequences;
    for (int i = 0; i < count; ++i) {
      const Json arguments{{"stream", "s"},
                           {"idempotency_key", std::to_string(who) + "-" + std::to_string(i)},
                           {"payload", {{"who", who}, {"i", i}}}};
      auto published = co_await queue_publish(queue, arguments);
      if (!published) throw std::runtime_error(published.error().message);
      sequences.push_back(published->result.at("sequence").get<std::uint64_t>());
    }
    co_return sequences;
  };
  std::vector<Started<std::vector<std::uint64_t>>> running;
  // Every publisher is started before any result is taken, so all eight run at once on the queue.
  for (int who = 0; who < publishers; ++who) running.push_back(start(publisher(queue(), who, each)));

  std::vector<std::uint64_t> all;
  for (auto& one : running) {
    const auto sequences = take(one, "a publisher");
    // Within one publisher the sequences must rise, because it awaits each publish before sending
    // the next.
    EXPECT_TRUE(std::is_sorted(sequences.begin(), sequences.end()));
    all.insert(all.end(), sequences.begin(), sequences.end());
  }
  std::sort(all.begin(), all.end());
  // After sorting, the merged sequences must be exactly 1..publishers*each. For example, 8
  // publishers with 25 each must give 1..200: no gap and no number handed out twice.
  std::vector<std::uint64_t> expected(static_cast<std::size_t>(publishers * each));
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(all, expected);
  // The stream's stored counter must agree with the total number of publishes.
  EXPECT_EQ(side().integer("SELECT last_sequence FROM streams WHERE name = 's'"), publishers * each);
}

// Receives until `count` messages arrived, acknowledging each batch with the
// next receive; returns the payloads in the order received.
asio::awaitable<std::vector<Json>> receive_messages(const Queue& queue, std::string handle,
                                                    std::size_t count) {
  std::vector<Json> payloads;
  // Holds the previous batch's id. It is empty on the first call, so the first receive
  // acknowledges nothing.
  std::optional<std::string> ack;
  const RequestId id(std::string("receiver"));
  while (payloads.size() < count) {
    Json arguments{{"handle", handle}, {"max_events", 4}, {"max_bytes", 16384}};
    if (ack) arguments["ack"] = *ack;
    auto outcome = co_await queue_receive(queue, arguments, id, false);
    if (!outcome) throw std::runtime_error(outcome.error().message);
    Json result;
    // A Done outcome already carries the batch. Otherwise the receive parked, and the loop waits
    // for a commit that wakes it.
    if (auto* done = std::get_if<ReceiveOutcome::Done>(&outcome->value)) {
      result = std::move(done->result);
    } else {
      auto request = std::get<ReceiveOutcome::Wait>(outcome->value).request;
      auto waited = co_await wait_for_commit(std::move(request), CancellationToken());
      if (!waited) throw std::runtime_error(waited.error().message);
      result = std::move(*waited);
    }
    // Any status other than "events" means the receive ended without messages, which this helper
    // treats as a failure.
    if (result.at("status") != "events") throw std::runtime_error("unexpected " + compact(result));
    for (const auto& event : result.at("events")) payloads.push_back(event.at("payload"));
    // The next receive acknowledges this batch through its "ack" argument.
    ack = result.at("batch_id").get<std::string>();
  }
  co_return payloads;
}

TEST_F(QueueConcurrencyTest, ConcurrentReceiversEachGetExactlyTheirOwnMessages) {
  make_stream("s");
  const int receivers = 6;
  const int each = rounds(12, 5);
  std::vector<std::string> handles;
  // One subscription per receiver, labelled r0..r5, and each payload's "to" names one of them.
  for (int r = 0; r < receivers; ++r) handles.push_back(make_subscription("s", "r" + std::to_string(r)));

  std::vector<Started<std::vector<Json>>> running;
  for (const auto& handle : handles) {
    // Receivers start before anything is published, so each first parks in a wait.
    running.push_back(start(receive_messages(queue(), handle, static_cast<std::size_t>(each))));
  }
  // Two publishers interleave messages for every receiver.
  auto publisher = [](const Queue& queue, int half, int receivers, int each) -> asio::awaitable<bool> {
    // half 0 publishes the even i and half 1 the odd i. With each=12, one sends 0,2,...,10 and the
    // other 1,3,...,11, and every i goes to every receiver.
    for (int i = half; i < each; i += 2) {
      for (int r = 0; r < receivers; ++r) {
        const std::string label = "r" + std::to_string(r);
        const Json arguments{{"stream", "s"},
                             {"idempotency_key", label + "-" + std::to_string(i)},
                             {"payload", {{"to", label}, {"i", i}}}};
        auto published = co_await queue_publish(queue, arguments);
        if (!published) throw std::runtime_error(published.error().message);
      }
    }
    co_return true;
  };
  auto even = start(publisher(queue(), 0, receivers, each));
  auto odd = start(publisher(queue(), 1, receivers, each));
  take(even, "a publisher");
  take(odd, "a publisher");

  for (int r = 0; r < receivers; ++r) {
    const auto payloads = take(running[static_cast<std::size_t>(r)], "a receiver");
    // Every payload must be addressed to this receiver. Since there are `each` payloads and `each`
    // distinct i values, every i arrived exactly once.
    std::set<int> seen;
    for (const auto& payload : payloads) {
      EXPECT_EQ(payload.at("to"), "r" + std::to_string(r));
      seen.insert(payload.at("i").get<int>());
    }
    EXPECT_EQ(payloads.size(), static_cast<std::size_t>(each));
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(each));
  }
  // Once every receiver has finished, no subscription may be left registered as waiting.
  EXPECT_TRUE(signals().waiting_subscription_ids().empty());
}

// Holds the first publish inside its store task until the test lets it go,
// as a slow disk would.
class FirstPublishHeld : public DelegatingStore {
 public:
  using DelegatingStore::DelegatingStore;
  // entered fires when the held publish reaches the store, and released lets it go on.
  std::promise<void> entered;
  std::shared_future<void> released;

  Result<PublishOutcome> publish_event(const PublishRequest& request) override {
    // exchange returns the old flag, so only the first call blocks; later publishes pass straight
    // through.
    if (!std::exchange(held_one_, true)) {
      entered.set_value();
      // Blocks the writer lane's thread itself, so every later write queues behind this one.
      released.wait();
    }
    return DelegatingStore::publish_event(request);
  }

 private:
  bool held_one_ = false;  // the writer's lane is its only caller
};

TEST_F(QueueConcurrencyTest, ReadsDoNotWaitBehindQueuedWrites) {
  auto writer = std::make_unique<FirstPublishHeld>(open_writer_connection());
  // The reference is kept before ownership moves into the queue.
  auto& held = *writer;
  std::promise<void> release;
  held.released = release.get_future().share();
  auto entered = held.entered.get_future();
  replace_queue(std::move(writer), open_reader_connection());
  make_stream("s");
  const std::string me = make_subscription("s", "me");
  // Following under "ann" gives followed_subscription a binding to read below.
  ASSERT_TRUE(run(queue_follow(queue(), Json{{"stream", "s"}}, "ann")));

  // The operations take their arguments by reference: they live to the end.
  const int publishes = 9;
  std::vector<Json> publish_arguments;
  for (int i = 0; i < publishes; ++i) {
    publish_arguments.push_back(Json{{"stream", "s"}, {"idempotency_key", std::to_string(i)}, {"payload", i}});
  }
  std::vector<Started<Result<PublishOutput>>> publishing;
  for (const auto& arguments : publish_arguments) publishing.push_back(start(queue_publish(queue(), arguments)));
  // The first publish is now inside the store and held there.
  ASSERT_EQ(entered.wait_for(test_support::generous_bound), std::future_status::ready);
  // The other eight sit queued on the writer's lane.
  wait_until([&] { return queue().writer_lane().queued() == publishes - 1; }, "the queued publishes");

  // Every kind of read, while one publish is held and eight wait behind it.
  const Json list_streams{{"action", "list"}};
  const Json list_subscriptions{{"action", "list"}, {"stream", "s"}};
  const std::string address = std::string(kInboxUriPrefix) + me;
  auto streams = start(queue_stream(queue(), list_streams));
  auto subscriptions = start(queue_subscription(queue(), list_subscriptions));
  auto inbox = start(lookup_inbox(queue(), address));
  auto binding = start(followed_subscription(queue(), "ann"));
  const auto finished = [](auto& read) {
    return read.wait_for(test_support::generous_bound) == std::future_status::ready;
  };
  // && stops at the first read that timed out, so the remaining reads are not waited for.
  const bool all_read = finished(streams) && finished(subscriptions) && finished(inbox) && finished(binding);
  EXPECT_TRUE(all_read) << "a read waited behind the writes";
  // No write moved while the reads completed.
  EXPECT_EQ(queue().writer_lane().queued(), static_cast<std::size_t>(publishes - 1));
  // Released before any publish is taken; otherwise taking a publish would block on the held one.
  release.set_value();

  // Results are checked only when every read finished within the bound.
  if (all_read) {
    EXPECT_EQ(take(streams).value().at("streams"), Json::array({"s"}));
    // Two subscriptions: "me", and the one the follow made.
    EXPECT_EQ(take(subscriptions).value().at("subscriptions").size(), 2u);
    EXPECT_EQ(take(inbox).value().subscription_id, target_of(me).subscription_id);
    EXPECT_EQ(take(binding).value()->label, "ann");
  }
  std::set<std::uint64_t> sequences;
  for (auto& one : publishing) sequences.insert(take(one).value().result.at("sequence").get<std::uint64_t>());
  // Nine distinct sequences whose highest is 9 means 1..9, each exactly once.
  EXPECT_EQ(sequences.size(), static_cast<std::size_t>(publishes));
  EXPECT_EQ(*sequences.rbegin(), static_cast<std::uint64_t>(publishes));
}

}  // namespace
}  // namespace tolvarine::testing
