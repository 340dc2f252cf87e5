/*
 * Tests first_ready and first_ready_now, which report the index of the first ready source among a
 * cancellation token, watch receivers and a broadcast receiver, lower index winning.
 * ReceiveSources bundles a token and two watches with receivers subscribed up front; a table of
 * PriorityCase rows gives the winning index for each combination of fired sources. The choice is
 * checked before any wait, after a wake delayed by a busy worker, and under two racing threads.
 * Further tests cover outer cancellation and the sources' awaitables in || and parallel_group.
 * Each test ends with no waiter left on any source.
 */
#include "runtime/wait.h"

#include <cstdint>
#include <future>
#include <limits>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "runtime/broadcast.h"
#include "runtime/cancellation.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"
#include "support/async_run.h"

namespace tolvarine {
namespace {

using namespace asio::experimental::awaitable_operators;
using test_support::rounds;
using test_support::run_bounded;

// The three sources of a waiting receive: the request's cancellation, the
// subscription's takeover signal and the stream's commit signal, in that
// priority.
struct ReceiveSources {
  CancellationToken cancellation;
  Watch<std::int64_t> takeover{0};
  Watch<std::uint64_t> commit{0};
  // Subscribing at construction makes the initial values count as seen, so only a later send reads
  // as a change.
  Watch<std::int64_t>::Receiver takeover_receiver = takeover.subscribe();
  Watch<std::uint64_t>::Receiver commit_receiver = commit.subscribe();

  void fire(bool cancel, bool take_over, bool commit_one) {
    // Lowest priority first, so that an early wake would favour it.
    if (commit_one) commit.send_if_greater(commit.value() + 1);
    // The int64 maximum always exceeds the initial 0, so a take_over always changes the watch.
    if (take_over) takeover.send_if_greater(std::numeric_limits<std::int64_t>::max());
    if (cancel) cancellation.cancel();
  }
  // A parked wait() registers once on each source, so this reads 3 while it waits and 0 after.
  std::size_t waiters() const { return cancellation.waiter_count() + takeover.waiter_count() + commit.waiter_count(); }
  // The returned index follows argument order: 0 for the cancellation, 1 for takeover, 2 for
  // commit.
  asio::awaitable<std::size_t> wait() { return first_ready(cancellation, takeover_receiver, commit_receiver); }
};

struct PriorityCase {
  bool cancel;
  bool take_over;
  bool commit;
  std::size_t expected;
};
// Seven rows, every combination with at least one source fired; expected is the lowest fired
// index. For example, {false, true, true} expects 1 because takeover outranks commit.
const PriorityCase priority_cases[] = {
    {true, true, true, 0},  {true, false, true, 0},  {true, true, false, 0},  {true, false, false, 0},
    {false, true, true, 1}, {false, true, false, 1}, {false, false, true, 2},
};

TEST(FirstReady, NamesTheFirstReadySourceInPriorityOrder) {
  for (const auto& c : priority_cases) {
    ReceiveSources sources;
    // Nothing has fired yet, so no source may be reported.
    EXPECT_FALSE(first_ready_now(sources.cancellation, sources.takeover_receiver, sources.commit_receiver));
    sources.fire(c.cancel, c.take_over, c.commit);
    EXPECT_EQ(first_ready_now(sources.cancellation, sources.takeover_receiver, sources.commit_receiver), c.expected);
  }
}

// The waiter is parked, then its only worker is held busy while several
// sources fire; when it finally runs it must act on the one the priority
// names, not on the one that woke it first.
TEST(FirstReady, AfterAWakeThePriorityDecides) {
  // With a single worker, the blocking handler posted below keeps the parked waiter from resuming
  // until every source of the case has fired.
  Runtime runtime(1);
  for (const auto& c : priority_cases) {
    ReceiveSources sources;
    auto waiting = test_support::start(runtime.executor(), sources.wait());
    while (sources.waiters() != 3) std::this_thread::yield();

    std::promise<void> release;
    std::promise<void> holding;
    asio::post(runtime.io_context(), [&] {
      holding.set_value();
      release.get_future().wait();
    });
    // Waiting for holding ensures the worker is inside the handler before anything fires;
    // otherwise the waiter could run after only the first fire.
    holding.get_future().wait();
    sources.fire(c.cancel, c.take_over, c.commit);
    release.set_value();

    EXPECT_EQ(test_support::get_bounded(waiting), c.expected);
    EXPECT_EQ(sources.waiters(), 0u);
  }
}

// Cancellation and a change race from two threads against a waiter on a
// multi-threaded runtime: the waiter always ends, on a source that had fired.
TEST(FirstReady, RacingSourcesAlwaysEndTheWait) {
  const int round_count = rounds(3000, 1000);
  Runtime runtime(4);
  for (int round = 0; round < round_count; ++round) {
    ReceiveSources sources;
    auto waiting = test_support::start(runtime.executor(), sources.wait());
    // Cancellation and commit fire from two threads while takeover never fires, so the woken
    // waiter may report 0 or 2 but never 1.
    std::thread canceller([&] { sources.fire(true, false, false); });
    std::thread committer([&] { sources.fire(false, false, true); });
    const std::size_t index = test_support::get_bounded(waiting);
    canceller.join();
    committer.join();
    EXPECT_TRUE(index == 0 || index == 2) << index;
    // Both threads are joined, so both sources have fired and the priority now names the
    // cancellation.
    EXPECT_EQ(first_ready_now(sources.cancellation, sources.takeover_receiver, sources.commit_receiver), 0u);
    EXPECT_EQ(sources.waiters(), 0u);
  }
}

TEST(FirstReady, ACancelledWaitDetachesFromEverySource) {
  Runtime runtime(2);
  ReceiveSources sources;
  Broadcast<int> changes;
  auto change_receiver = changes.subscribe();

  auto cancel_one = [&]() -> asio::awaitable<bool> {
    auto executor = co_await asio::this_coro::executor;
    asio::cancellation_signal signal;
    bool finished = false;
    bool aborted = false;
    // The count check just after this spawn expects the wait already registered on all four
    // sources.
    asio::co_spawn(
        executor,
        first_ready(sources.cancellation, sources.takeover_receiver, sources.commit_receiver, change_receiver),
        asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr error, std::size_t) {
          finished = true;
          // A non-null exception means the terminal cancellation, not a source, ended the wait.
          aborted = error != nullptr;
        }));
    EXPECT_EQ(sources.waiters() + changes.waiter_count(), 4u);
    signal.emit(asio::cancellation_type::terminal);
    while (!finished) co_await asio::post(executor, asio::use_awaitable);
    co_return aborted;
  };
  EXPECT_TRUE(run_bounded(runtime, cancel_one()));
  EXPECT_EQ(sources.waiters() + changes.waiter_count(), 0u);
}

TEST(FirstReady, OrAndParallelGroupComplete) {
  Runtime runtime(4);
  ReceiveSources sources;
  Broadcast<int> changes;
  auto change_receiver = changes.subscribe();

  // `||`: the cancellation branch wins, the watch branch is cancelled.
  auto either = [&]() -> asio::awaitable<std::size_t> {
    // Index 0 means the cancellation branch won.
    const auto outcome = co_await (sources.cancellation.cancelled() || sources.commit_receiver.changed());
    co_return outcome.index();
  };
  auto or_result = test_support::start(runtime.executor(), either());
  while (sources.waiters() != 2) std::this_thread::yield();
  sources.fire(true, false, false);
  EXPECT_EQ(test_support::get_bounded(or_result), 0u);
  EXPECT_EQ(sources.waiters(), 0u);

  // parallel_group: the broadcast receive completes, the two watch waits are
  // cancelled.
  auto group = [&]() -> asio::awaitable<std::size_t> {
    auto executor = co_await asio::this_coro::executor;
    // order lists branches by completion, so order[0] == 2 means the broadcast receive finished
    // first. The wait_for_one condition then cancels the two watch waits, which is why e1 and e2
    // carry exceptions.
    auto [order, e1, r1, e2, r2, e3, r3] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, sources.takeover_receiver.changed(), asio::deferred),
            asio::co_spawn(executor, sources.commit_receiver.changed(), asio::deferred),
            asio::co_spawn(executor, change_receiver.recv(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    EXPECT_TRUE(e1 != nullptr && e2 != nullptr);
    EXPECT_FALSE(e3);
    // The received value arrives as alternative 0 of BroadcastReceived, holding the 5 sent.
    EXPECT_EQ(r3, BroadcastReceived<int>(std::in_place_index<0>, 5));
    co_return order[0];
  };
  auto group_result = test_support::start(runtime.executor(), group());
  while (sources.waiters() != 2 || changes.waiter_count() != 1) std::this_thread::yield();
  changes.send(5);
  EXPECT_EQ(test_support::get_bounded(group_result), 2u);
  EXPECT_EQ(sources.waiters() + changes.waiter_count(), 0u);
}

}  // namespace
}  // namespace tolvarine
