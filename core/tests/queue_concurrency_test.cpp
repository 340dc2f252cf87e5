// Many tasks on one queue at once: publishes meet at the writer's mutex and
// each gets its own transaction; waits wake for their own messages only.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <vector>

#include "queue/publish.h"
#include "queue/receive.h"
#include "support/queue_fixture.h"

namespace tolvarine::testing {
namespace {

using test_support::rounds;

class QueueConcurrencyTest : public QueueTest {};

TEST_F(QueueConcurrencyTest, ConcurrentPublishersGetDistinctGaplessSequences) {
  make_stream("s");
  const int publishers = 8;
  const int each = rounds(25, 8);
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
  for (int who = 0; who < publishers; ++who) running.push_back(start(publisher(queue(), who, each)));

  std::vector<std::uint64_t> all;
  for (auto& one : running) {
    const auto sequences = take(one, "a publisher");
    EXPECT_TRUE(std::is_sorted(sequences.begin(), sequences.end()));
    all.insert(all.end(), sequences.begin(), sequences.end());
  }
  std::sort(all.begin(), all.end());
  std::vector<std::uint64_t> expected(static_cast<std::size_t>(publishers * each));
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(all, expected);
  EXPECT_EQ(side().integer("SELECT last_sequence FROM streams WHERE name = 's'"), publishers * each);
}

// Receives until `count` messages arrived, acknowledging each batch with the
// next receive; returns the payloads in the order received.
asio::awaitable<std::vector<Json>> receive_messages(const Queue& queue, std::string handle,
                                                    std::size_t count) {
  std::vector<Json> payloads;
  std::optional<std::string> ack;
  const RequestId id(std::string("receiver"));
  while (payloads.size() < count) {
    Json arguments{{"handle", handle}, {"max_events", 4}, {"max_bytes", 16384}};
    if (ack) arguments["ack"] = *ack;
    auto outcome = co_await queue_receive(queue, arguments, id, false);
    if (!outcome) throw std::runtime_error(outcome.error().message);
    Json result;
    if (auto* done = std::get_if<ReceiveOutcome::Done>(&outcome->value)) {
      result = std::move(done->result);
    } else {
      auto request = std::get<ReceiveOutcome::Wait>(outcome->value).request;
      auto waited = co_await wait_for_commit(std::move(request), CancellationToken());
      if (!waited) throw std::runtime_error(waited.error().message);
      result = std::move(*waited);
    }
    if (result.at("status") != "events") throw std::runtime_error("unexpected " + compact(result));
    for (const auto& event : result.at("events")) payloads.push_back(event.at("payload"));
    ack = result.at("batch_id").get<std::string>();
  }
  co_return payloads;
}

TEST_F(QueueConcurrencyTest, ConcurrentReceiversEachGetExactlyTheirOwnMessages) {
  make_stream("s");
  const int receivers = 6;
  const int each = rounds(12, 5);
  std::vector<std::string> handles;
  for (int r = 0; r < receivers; ++r) handles.push_back(make_subscription("s", "r" + std::to_string(r)));

  std::vector<Started<std::vector<Json>>> running;
  for (const auto& handle : handles) {
    running.push_back(start(receive_messages(queue(), handle, static_cast<std::size_t>(each))));
  }
  // Two publishers interleave messages for every receiver.
  auto publisher = [](const Queue& queue, int half, int receivers, int each) -> asio::awaitable<bool> {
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
    std::set<int> seen;
    for (const auto& payload : payloads) {
      EXPECT_EQ(payload.at("to"), "r" + std::to_string(r));
      seen.insert(payload.at("i").get<int>());
    }
    EXPECT_EQ(payloads.size(), static_cast<std::size_t>(each));
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(each));
  }
  EXPECT_TRUE(signals().waiting_subscription_ids().empty());
}

}  // namespace
}  // namespace tolvarine::testing
