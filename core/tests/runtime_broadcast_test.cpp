/*
 * Tests Broadcast<int>, a channel whose receivers each get the values sent after they subscribed.
 * A receiver that falls more than 16 values behind is told how many it missed, and the channel
 * closes once every sender copy is gone. The helpers value, lagged and closed build the three
 * BroadcastReceived alternatives for comparison, and drain collects everything try_recv has due.
 * Further tests cover waking waiters on close, a cancelled recv, and a multi-threaded count of
 * received plus missed values.
 */
#include "runtime/broadcast.h"

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "support/async_run.h"

namespace tolvarine {
namespace {

using namespace asio::experimental::awaitable_operators;
using test_support::rounds;
using test_support::run_bounded;
using Received = BroadcastReceived<int>;

// Index 0 holds a value, 1 a lag with its missed count, 2 the closed state.
Received value(int v) { return Received(std::in_place_index<0>, v); }
Received lagged(std::uint64_t missed) { return Received(std::in_place_index<1>, BroadcastLagged{missed}); }
Received closed() { return Received(std::in_place_index<2>); }

// Everything a receiver has due right now.
std::vector<Received> drain(Broadcast<int>::Receiver& receiver) {
  std::vector<Received> got;
  // The loop breaks on closed because a closed channel keeps reporting closed, so try_recv would
  // never run out.
  while (auto received = receiver.try_recv()) {
    got.push_back(*received);
    if (std::holds_alternative<BroadcastClosed>(*received)) break;
  }
  return got;
}

TEST(Broadcast, ReceiversSeeWhatWasSentAfterTheySubscribed) {
  Broadcast<int> sender;
  // send returns how many receivers it reached; with none, the value is dropped.
  EXPECT_EQ(sender.send(1), 0u) << "no receiver: dropped";
  auto early = sender.subscribe();
  EXPECT_EQ(sender.send(2), 1u);
  auto late = sender.subscribe();
  EXPECT_EQ(sender.send(3), 2u);

  EXPECT_EQ(drain(early), (std::vector<Received>{value(2), value(3)}));
  EXPECT_EQ(drain(late), (std::vector<Received>{value(3)}));
  EXPECT_FALSE(early.ready());

  // A value sent while nobody listened never shows up later.
  auto third = sender.subscribe();
  EXPECT_TRUE(drain(third).empty());
}

// The cases show each receiver holds 16 values. With 17 unread sends it gets lagged(1) and then 2
// through 17, which is 17 items. With 100 sends it gets lagged(84) and then 85 through 100, which
// is 1 + 16 items.
TEST(Broadcast, ASlowReceiverIsToldItLaggedThenGetsTheOldestHeldValue) {
  struct Case {
    int sent;
    std::vector<Received> expected_head;
    std::size_t expected_count;
  };
  const Case cases[] = {
      // 16 behind is not yet a lag.
      {16, {value(1), value(2)}, 16},
      {17, {lagged(1), value(2), value(3)}, 17},
      {20, {lagged(4), value(5), value(6)}, 17},
      {100, {lagged(84), value(85)}, 17},
  };
  for (const auto& c : cases) {
    Broadcast<int> sender;
    auto receiver = sender.subscribe();
    for (int v = 1; v <= c.sent; ++v) sender.send(v);
    const auto got = drain(receiver);
    ASSERT_EQ(got.size(), c.expected_count) << c.sent;
    for (std::size_t i = 0; i < c.expected_head.size(); ++i) EXPECT_EQ(got[i], c.expected_head[i]) << c.sent;
    EXPECT_EQ(got.back(), value(c.sent)) << c.sent;
  }
}

// A copied Broadcast is another sender on the same channel, so destroying one of two copies does
// not close it. Closed comes only after the last copy goes and the held values are drained.
TEST(Broadcast, ClosesWhenTheLastSenderGoes) {
  auto sender = std::make_unique<Broadcast<int>>();
  auto receiver = sender->subscribe();
  auto copy = std::make_unique<Broadcast<int>>(*sender);
  sender->send(7);
  sender.reset();
  EXPECT_EQ(drain(receiver), (std::vector<Received>{value(7)})) << "one sender is left";
  copy->send(8);
  copy.reset();
  // What is held still arrives, then closed, again and again.
  EXPECT_EQ(drain(receiver), (std::vector<Received>{value(8), closed()}));
  EXPECT_EQ(drain(receiver), (std::vector<Received>{closed()}));
}

TEST(Broadcast, ClosingWakesEveryWaitingReceiver) {
  Runtime runtime(2);
  auto sender = std::make_unique<Broadcast<int>>();
  std::vector<Broadcast<int>::Receiver> receivers;
  for (int i = 0; i < 8; ++i) receivers.push_back(sender->subscribe());
  std::vector<std::future<Received>> waits;
  for (auto& receiver : receivers) waits.push_back(test_support::start(runtime.executor(), receiver.recv()));
  while (sender->waiter_count() < receivers.size()) std::this_thread::yield();
  sender.reset();
  for (auto& wait : waits) EXPECT_EQ(test_support::get_bounded(wait), closed());
}

// A terminally cancelled recv completes with an error and removes its waiter. A value sent
// afterwards still reaches the same receiver, so the cancelled receive took nothing.
TEST(Broadcast, ACancelledReceiveTakesNothing) {
  Runtime runtime(2);
  Broadcast<int> sender;
  auto receiver = sender.subscribe();

  auto cancel_one = [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::cancellation_signal signal;
    bool finished = false;
    bool aborted = false;
    asio::co_spawn(executor, receiver.recv(),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr error, Received) {
                     finished = true;
                     aborted = error != nullptr;
                   }));
    EXPECT_EQ(sender.waiter_count(), 1u);
    signal.emit(asio::cancellation_type::terminal);
    while (!finished) co_await asio::post(executor, asio::use_awaitable);
    EXPECT_TRUE(aborted);
    EXPECT_EQ(sender.waiter_count(), 0u);
  };
  run_bounded(runtime, cancel_one());

  sender.send(1);
  EXPECT_EQ(run_bounded(runtime, receiver.recv()), value(1));
}

// Producers send numbered values from several threads while receivers read on
// the runtime. Each receiver sees every producer's values in rising order, and
// every value sent while it listened is either received or counted in a lag.
TEST(Broadcast, EveryValueIsReceivedOrCountedAsMissed) {
  const int round_count = rounds(40, 20);
  constexpr int producers = 3;
  constexpr int per_producer = 2000;
  constexpr int receivers = 4;
  Runtime runtime(4);

  struct Tally {
    std::uint64_t received = 0;
    std::uint64_t missed = 0;
  };
  auto consume = [](Broadcast<int>::Receiver receiver) -> asio::awaitable<Tally> {
    Tally tally;
    std::vector<int> last(producers, -1);
    for (;;) {
      const auto got = co_await receiver.recv();
      if (const auto* v = std::get_if<int>(&got)) {
        // Producers send i * 3 + p, so v % 3 recovers the producer and lets each receiver check
        // that producer's values rise.
        const int producer = *v % producers;
        EXPECT_GT(*v, last[producer]);
        last[producer] = *v;
        ++tally.received;
      } else if (const auto* lag = std::get_if<BroadcastLagged>(&got)) {
        EXPECT_GT(lag->missed, 0u);
        tally.missed += lag->missed;
      } else {
        co_return tally;
      }
    }
  };

  for (int round = 0; round < round_count; ++round) {
    auto sender = std::make_unique<Broadcast<int>>();
    std::vector<std::future<Tally>> tallies;
    for (int r = 0; r < receivers; ++r)
      tallies.push_back(test_support::start(runtime.executor(), consume(sender->subscribe())));
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      // Each thread owns its own sender copy, so the channel stays open until the threads finish
      // and the main sender is reset at 689. That closing is what ends each consume loop.
      threads.emplace_back([copy = Broadcast<int>(*sender), p] {
        for (int i = 0; i < per_producer; ++i)
          EXPECT_EQ(copy.send(i * producers + p), static_cast<std::size_t>(receivers));
      });
    }
    for (auto& thread : threads) thread.join();
    sender.reset();
    for (auto& tally : tallies) {
      const Tally t = test_support::get_bounded(tally);
      // Each receiver subscribed before any send, so all 3 * 2000 values must be received or
      // counted in a lag.
      EXPECT_EQ(t.received + t.missed, static_cast<std::uint64_t>(producers * per_producer));
    }
  }
}

}  // namespace
}  // namespace tolvarine
