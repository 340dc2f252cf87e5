#include "runtime/watch.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "support/async_run.h"

namespace tolvarine {
namespace {

using namespace asio::experimental::awaitable_operators;
using test_support::rounds;
using test_support::run_bounded;

TEST(Watch, ReceiverSeesOnlyLaterVersions) {
  Watch<std::uint64_t> watch(0);
  EXPECT_TRUE(watch.send_if_greater(5));
  auto receiver = watch.subscribe();
  EXPECT_FALSE(receiver.has_changed());
  EXPECT_FALSE(receiver.ready());
  EXPECT_EQ(receiver.borrow(), 5u);

  EXPECT_TRUE(watch.send_if_greater(6));
  EXPECT_TRUE(receiver.has_changed());
  EXPECT_EQ(receiver.borrow(), 6u);
  EXPECT_TRUE(receiver.has_changed()) << "borrow() marks nothing seen";
  EXPECT_EQ(receiver.borrow_and_update(), 6u);
  EXPECT_FALSE(receiver.has_changed());

  // A copy is an independent receiver with the same seen version.
  auto copy = receiver;
  EXPECT_TRUE(watch.send_if_greater(7));
  EXPECT_EQ(copy.borrow_and_update(), 7u);
  EXPECT_TRUE(receiver.has_changed());
}

TEST(Watch, OnlyAGreaterValueIsSentAndWakes) {
  constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t initial;
    std::int64_t sent;
    bool changes;
  };
  const Case cases[] = {
      {0, 1, true},
      {0, 0, false},
      {5, 4, false},
      {0, -1, false},
      {-5, -4, true},
      {0, largest, true},
      {largest, largest, false},
      {largest, 0, false},
      {7, largest, true},
      {-1, 0, true},
  };
  for (const auto& c : cases) {
    Watch<std::int64_t> watch(c.initial);
    auto receiver = watch.subscribe();
    EXPECT_EQ(watch.send_if_greater(c.sent), c.changes) << c.initial << " <- " << c.sent;
    EXPECT_EQ(receiver.has_changed(), c.changes) << c.initial << " <- " << c.sent;
    EXPECT_EQ(watch.value(), c.changes ? c.sent : c.initial);
  }

  // Unsigned values compare as unsigned.
  Watch<std::uint64_t> sequences(0);
  EXPECT_TRUE(sequences.send_if_greater(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_FALSE(sequences.send_if_greater(1));
}

TEST(Watch, ChangedWaitsForALaterSendAndMarksNothingSeen) {
  Runtime runtime(2);
  Watch<std::uint64_t> watch(0);
  auto receiver = watch.subscribe();

  auto waiting = test_support::start(runtime.executor(), receiver.changed());
  while (watch.waiter_count() == 0) std::this_thread::yield();
  watch.send_if_greater(3);
  EXPECT_EQ(test_support::get_bounded(waiting), WatchEvent::changed);
  EXPECT_EQ(watch.waiter_count(), 0u);

  // Still unseen: a second wait completes at once, until the value is read.
  EXPECT_EQ(run_bounded(runtime, receiver.changed()), WatchEvent::changed);
  EXPECT_EQ(receiver.borrow_and_update(), 3u);
  EXPECT_FALSE(receiver.ready());
}

// A woken waiter resumes later on its own strand, never inside the send (on
// the sender's thread, under the sender's lock).
TEST(Watch, AWakeResumesTheWaiterOnItsOwnStrandNotInsideTheSend) {
  Runtime runtime(1);
  Watch<std::uint64_t> watch(0);
  auto receiver = watch.subscribe();
  bool send_returned = false;

  auto wait = [&]() -> asio::awaitable<bool> {
    auto executor = co_await asio::this_coro::executor;
    co_await receiver.changed();
    const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>();
    co_return send_returned&& strand != nullptr && strand->running_in_this_thread();
  };
  auto send = [&]() -> asio::awaitable<void> {
    while (watch.waiter_count() == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    watch.send_if_greater(1);
    // With one worker, a waiter resumed inside the send would have run by now.
    send_returned = true;
  };
  auto waiting = test_support::start(runtime.executor(), wait());
  run_bounded(runtime, send());
  EXPECT_TRUE(test_support::get_bounded(waiting));
}

TEST(Watch, DroppingTheSenderClosesAfterTheLastChange) {
  constexpr std::int64_t retired = std::numeric_limits<std::int64_t>::max();
  Runtime runtime(2);
  auto watch = std::make_unique<Watch<std::int64_t>>(4);
  std::vector<Watch<std::int64_t>::Receiver> receivers;
  for (int i = 0; i < 3; ++i) receivers.push_back(watch->subscribe());
  auto untouched = watch->subscribe();

  auto follow_to_the_end = [](Watch<std::int64_t>::Receiver& r) -> asio::awaitable<std::int64_t> {
    // Retirement: the largest value first, then a closed channel.
    EXPECT_EQ(co_await r.changed(), WatchEvent::changed);
    const std::int64_t last = r.borrow_and_update();
    EXPECT_EQ(co_await r.changed(), WatchEvent::closed);
    EXPECT_TRUE(r.is_closed());
    co_return last;
  };
  std::vector<std::future<std::int64_t>> ends;
  for (auto& receiver : receivers) ends.push_back(test_support::start(runtime.executor(), follow_to_the_end(receiver)));
  while (watch->waiter_count() < receivers.size()) std::this_thread::yield();
  watch->send_if_greater(retired);
  watch.reset();
  for (auto& end : ends) EXPECT_EQ(test_support::get_bounded(end), retired);

  // A receiver that had seen every version gets closed straight away.
  untouched.borrow_and_update();
  EXPECT_EQ(run_bounded(runtime, untouched.changed()), WatchEvent::closed);
}

// Two tasks hand a counter back and forth through two watches. Every send
// races the other side's check-then-wait, so a lost wake would stall the
// exchange.
TEST(Watch, NoSendIsLostBetweenACheckAndTheWait) {
  const std::uint64_t exchanges = rounds(20000, 10000);
  Runtime runtime(4);
  Watch<std::uint64_t> ping(0);
  Watch<std::uint64_t> pong(0);

  auto await_at_least = [](Watch<std::uint64_t>::Receiver& receiver, std::uint64_t target) -> asio::awaitable<void> {
    std::uint64_t last = 0;
    for (;;) {
      const std::uint64_t value = receiver.borrow_and_update();
      EXPECT_GE(value, last);
      last = value;
      if (value >= target) co_return;
      EXPECT_EQ(co_await receiver.changed(), WatchEvent::changed);
    }
  };
  // Coroutine lambdas are named: their captures must outlive the coroutine.
  auto serve = [&]() -> asio::awaitable<void> {
    auto receiver = ping.subscribe();
    for (std::uint64_t i = 1; i <= exchanges; ++i) {
      co_await await_at_least(receiver, i);
      pong.send_if_greater(i);
    }
  };
  auto call = [&]() -> asio::awaitable<void> {
    auto receiver = pong.subscribe();
    for (std::uint64_t i = 1; i <= exchanges; ++i) {
      ping.send_if_greater(i);
      co_await await_at_least(receiver, i);
    }
  };
  auto server = test_support::start(runtime.executor(), serve());
  auto client = test_support::start(runtime.executor(), call());
  test_support::get_bounded(client);
  test_support::get_bounded(server);
  EXPECT_EQ(ping.waiter_count(), 0u);
  EXPECT_EQ(pong.waiter_count(), 0u);
}

// Several threads raise one watch concurrently, each with its own rising
// values; every receiver sees a rising sequence that ends at the maximum.
TEST(Watch, ValuesOnlyRiseUnderConcurrentSenders) {
  const int round_count = rounds(100, 30);
  static constexpr std::uint64_t top = 2000;
  auto follow = [](Watch<std::uint64_t>::Receiver receiver) -> asio::awaitable<void> {
    std::uint64_t last = 0;
    for (;;) {
      const std::uint64_t value = receiver.borrow_and_update();
      EXPECT_GE(value, last);
      last = value;
      if (value == top) co_return;
      co_await receiver.changed();
    }
  };
  constexpr int senders = 4;
  constexpr int receivers = 4;
  Runtime runtime(4);
  for (int round = 0; round < round_count; ++round) {
    Watch<std::uint64_t> watch(0);
    std::vector<std::future<void>> watching;
    for (int r = 0; r < receivers; ++r)
      watching.push_back(test_support::start(runtime.executor(), follow(watch.subscribe())));
    std::vector<std::thread> threads;
    std::atomic<int> changed{0};
    for (int s = 0; s < senders; ++s) {
      threads.emplace_back([&, s] {
        for (std::uint64_t v = static_cast<std::uint64_t>(s) + 1; v <= top; v += senders) {
          if (watch.send_if_greater(v)) changed.fetch_add(1);
        }
        watch.send_if_greater(top);
      });
    }
    for (auto& thread : threads) thread.join();
    for (auto& w : watching) test_support::get_bounded(w);
    EXPECT_EQ(watch.value(), top);
    EXPECT_GE(changed.load(), 1);
    EXPECT_LE(changed.load(), static_cast<int>(top));
  }
}

// Starts `waits` waits one after the other, each cancelled once it is parked,
// and checks after each that nothing stays registered. Yields how many ended
// as cancelled.
asio::awaitable<int> cancel_parked_waits(Watch<std::uint64_t>& watch, Watch<std::uint64_t>::Receiver& receiver,
                                         int waits) {
  auto executor = co_await asio::this_coro::executor;
  asio::cancellation_signal signal;
  int aborted = 0;
  for (int i = 0; i < waits; ++i) {
    bool finished = false;
    asio::co_spawn(executor, receiver.changed(),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr error, WatchEvent) {
                     finished = true;
                     if (error) ++aborted;
                   }));
    // The wait started inline on this strand and is parked now.
    if (watch.waiter_count() != 1) {
      ADD_FAILURE() << "wait " << i << " is not parked";
      co_return aborted;
    }
    signal.emit(asio::cancellation_type::terminal);
    while (!finished) co_await asio::post(executor, asio::use_awaitable);
    if (watch.waiter_count() != 0) {
      ADD_FAILURE() << "wait " << i << " left a registration behind";
      co_return aborted;
    }
  }
  co_return aborted;
}

// A cancelled wait takes its registration with it, however often it happens:
// a million of them, over four tasks.
TEST(Watch, CancelledWaitsLeaveNoRegistrationBehind) {
  constexpr int tasks = 4;
  const int waits_per_task = rounds(250000, 2500);
  Runtime runtime(tasks);
  std::vector<std::unique_ptr<Watch<std::uint64_t>>> watches;
  std::vector<Watch<std::uint64_t>::Receiver> receivers;
  std::vector<std::future<int>> runs;
  for (int t = 0; t < tasks; ++t) {
    watches.push_back(std::make_unique<Watch<std::uint64_t>>(0));
    receivers.push_back(watches.back()->subscribe());
  }
  for (int t = 0; t < tasks; ++t) {
    runs.push_back(test_support::start(runtime.executor(), cancel_parked_waits(*watches[t], receivers[t], waits_per_task)));
  }
  for (auto& run : runs) EXPECT_EQ(test_support::get_bounded(run), waits_per_task);

  // The receivers still work after all that.
  for (int t = 0; t < tasks; ++t) {
    watches[t]->send_if_greater(1);
    EXPECT_EQ(run_bounded(runtime, receivers[t].changed()), WatchEvent::changed);
  }
}

TEST(Watch, LosingBranchOfARaceLosesNoChange) {
  const int races = rounds(5000, 1000);
  Runtime runtime(4);
  Watch<std::uint64_t> watch(0);
  auto receiver = watch.subscribe();
  auto race = [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    for (int i = 1; i <= races; ++i) {
      // Whether the post or the change wins, the change stays visible.
      std::thread sender([&watch, i] { watch.send_if_greater(static_cast<std::uint64_t>(i)); });
      co_await (receiver.changed() || asio::post(executor, asio::use_awaitable));
      sender.join();
      EXPECT_TRUE(receiver.has_changed());
      EXPECT_EQ(receiver.borrow_and_update(), static_cast<std::uint64_t>(i));
      EXPECT_EQ(watch.waiter_count(), 0u);
    }
  };
  run_bounded(runtime, race());
}

}  // namespace
}  // namespace tolvarine
