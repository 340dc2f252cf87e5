#include "queue/signals.h"

#include <gtest/gtest.h>

#include <optional>

#include "runtime/runtime.h"
#include "support/async_run.h"

namespace tolvarine {
namespace {

TEST(QueueSignals, CommitSignalsOnlyRise) {
  auto signals = QueueSignals::create();
  auto early = signals->watch_commit_signal(1);
  auto other_stream = signals->watch_commit_signal(2);
  EXPECT_EQ(early.borrow(), 0u);

  signals->raise_commit_signal(1, 5);
  EXPECT_TRUE(early.has_changed());
  EXPECT_EQ(early.borrow_and_update(), 5u);
  EXPECT_FALSE(other_stream.has_changed());

  // A late raise from an earlier commit, or the same value again, wakes nobody.
  auto late = signals->watch_commit_signal(1);
  for (std::uint64_t stale : {5u, 4u, 0u}) {
    signals->raise_commit_signal(1, stale);
    EXPECT_FALSE(early.has_changed()) << stale;
    EXPECT_FALSE(late.has_changed()) << stale;
  }
  // Sequences compare unsigned.
  signals->raise_commit_signal(1, std::uint64_t{1} << 63);
  EXPECT_TRUE(late.has_changed());
  EXPECT_EQ(late.borrow_and_update(), std::uint64_t{1} << 63);
}

TEST(QueueSignals, TakeoverRetirementEndsTheOldChannelAndStartsANewOne) {
  auto signals = QueueSignals::create();
  signals->retire_takeover_signal(9);  // no channel yet: nothing happens
  auto waiting = signals->watch_takeover_signal(9);
  signals->raise_takeover_signal(9, 3);
  EXPECT_EQ(waiting.borrow_and_update(), 3);
  signals->raise_takeover_signal(9, 2);
  signals->raise_takeover_signal(9, -1);
  EXPECT_FALSE(waiting.has_changed());

  signals->retire_takeover_signal(9);
  EXPECT_TRUE(waiting.has_changed());
  EXPECT_TRUE(waiting.is_closed());
  EXPECT_EQ(waiting.borrow_and_update(), kRetiredGeneration);

  // A subscription that reuses the id starts afresh.
  auto fresh = signals->watch_takeover_signal(9);
  EXPECT_FALSE(fresh.is_closed());
  EXPECT_EQ(fresh.borrow(), 0);
  signals->raise_takeover_signal(9, 1);
  EXPECT_TRUE(fresh.has_changed());
  EXPECT_FALSE(waiting.has_changed());
}

TEST(QueueSignals, RetirementWakesAParkedWaiterWithTheLargestValue) {
  Runtime runtime(2, 2);
  auto signals = QueueSignals::create();
  auto receiver = signals->watch_takeover_signal(4);
  auto waiter = [](TakeoverReceiver takeover) -> asio::awaitable<std::optional<std::int64_t>> {
    if (co_await takeover.changed() == WatchEvent::closed) co_return std::nullopt;
    co_return takeover.borrow_and_update();
  };
  auto woken = test_support::start(runtime.executor(), waiter(receiver));
  while (receiver.waiter_count() == 0) std::this_thread::yield();
  signals->retire_takeover_signal(4);
  EXPECT_EQ(test_support::get_bounded(woken), kRetiredGeneration);
}

TEST(QueueSignals, WaitCountsFollowTheirGuards) {
  auto signals = QueueSignals::create();
  EXPECT_TRUE(signals->waiting_subscription_ids().empty());
  {
    auto first = signals->enter_receive_wait(3);
    {
      auto second = signals->enter_receive_wait(3);
      auto elsewhere = signals->enter_receive_wait(8);
      EXPECT_EQ(signals->waiting_subscription_ids(), (std::unordered_set<std::int64_t>{3, 8}));
    }
    EXPECT_EQ(signals->waiting_subscription_ids(), (std::unordered_set<std::int64_t>{3}));
  }
  EXPECT_TRUE(signals->waiting_subscription_ids().empty());
}

}  // namespace
}  // namespace tolvarine
