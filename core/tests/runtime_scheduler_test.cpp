#include "runtime/runtime.h"

#include <algorithm>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "api/panic.h"
#include "runtime/broadcast.h"
#include "runtime/cancellation.h"
#include "runtime/watch.h"
#include "support/async_run.h"

namespace tolvarine {
namespace {

// Holds its caller until `count` callers arrived. Blocking on purpose: only
// tasks that run on different threads at the same time get past it.
asio::awaitable<void> meet(std::latch& latch) {
  latch.arrive_and_wait();
  co_return;
}

TEST(Runtime, HasAtLeastTwoWorkers) {
  EXPECT_GE(default_worker_threads(), 2u);
  Runtime runtime;
  EXPECT_EQ(runtime.worker_count(), default_worker_threads());
}

TEST(Runtime, BlockOnGivesTheValueOrTheException) {
  Runtime runtime(2);
  auto answer = []() -> asio::awaitable<int> { co_return 42; };
  EXPECT_EQ(runtime.block_on(answer()), 42);
  auto nothing = []() -> asio::awaitable<void> { co_return; };
  runtime.block_on(nothing());
  auto failing = []() -> asio::awaitable<int> {
    throw std::runtime_error("start-up failed");
    co_return 0;
  };
  EXPECT_THROW(runtime.block_on(failing()), std::runtime_error);
}

TEST(Runtime, SeparateTasksRunOnSeveralWorkersAtOnce) {
  Runtime runtime(2);
  std::latch latch(2);
  auto first = test_support::start(runtime.executor(), meet(latch));
  auto second = test_support::start(runtime.executor(), meet(latch));
  test_support::get_bounded(first);
  test_support::get_bounded(second);
}

// A task spawned from inside another task gets a strand of its own, not one
// nested in its parent's: the two children can run at the same time.
TEST(Runtime, SpawnedTasksDoNotShareTheirParentsStrand) {
  Runtime runtime(2);
  std::latch latch(2);
  std::promise<void> first_done;
  std::promise<void> second_done;
  auto child = [](std::latch& l, std::promise<void>& done) -> asio::awaitable<void> {
    co_await meet(l);
    done.set_value();
  };
  auto parent = [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    spawn_detached(executor, child(latch, first_done));
    spawn_detached(executor, child(latch, second_done));
  };
  test_support::run_bounded(runtime, parent());
  auto first = first_done.get_future();
  auto second = second_done.get_future();
  test_support::get_bounded(first);
  test_support::get_bounded(second);
}

// A task started on its caller's strand runs at once, up to its first wait,
// and goes on there: it shares the caller's strand, and a task that throws
// before it ever waited still ends alone, reported like a detached one.
TEST(Runtime, ATaskStartedOnThisStrandRunsAtOnceUntilItWaits) {
  Runtime runtime(2);
  CancellationToken go;
  int steps = 0;
  std::promise<bool> same_strand;
  auto child = [](int& step, CancellationToken token, std::promise<bool>& shared) -> asio::awaitable<void> {
    step = 1;
    auto before = co_await asio::this_coro::executor;
    co_await token.cancelled();
    step = 2;
    auto after = co_await asio::this_coro::executor;
    shared.set_value(before == after);
  };
  auto failing = []() -> asio::awaitable<void> {
    throw std::runtime_error("refused before any wait");
    co_return;
  };
  ::testing::internal::CaptureStderr();
  auto parent = [&]() -> asio::awaitable<int> {
    auto executor = co_await asio::this_coro::executor;
    spawn_on_this_strand(executor, child(steps, go, same_strand));
    const int seen_at_once = steps;
    spawn_on_this_strand(executor, failing());
    go.cancel();
    co_return seen_at_once;
  };
  EXPECT_EQ(test_support::run_bounded(runtime, parent()), 1);
  auto shared = same_strand.get_future();
  EXPECT_TRUE(test_support::get_bounded(shared));
  EXPECT_EQ(steps, 2);
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(written, "tolvarine-server: a task ended by an exception: refused before any wait\n");
}

// A task that throws ends alone: what it held is released, one line goes to
// standard error, and the workers go on serving the other tasks.
TEST(Runtime, AnExceptionEndsOnlyTheTaskItEscapes) {
  auto first = std::make_shared<int>(0);
  auto second = std::make_shared<int>(0);
  std::weak_ptr<int> first_watched = first;
  std::weak_ptr<int> second_watched = second;
  ::testing::internal::CaptureStderr();
  {
    Runtime runtime(2);
    auto failing = [](std::shared_ptr<int> resource) -> asio::awaitable<void> {
      (void)resource;
      throw std::bad_alloc();
      co_return;
    };
    auto panicking = [](std::shared_ptr<int> resource) -> asio::awaitable<void> {
      (void)resource;
      panic("a broken invariant\nwith a second line");
      co_return;
    };
    spawn_detached(runtime.executor(), failing(std::move(first)));
    spawn_detached(runtime.executor(), panicking(std::move(second)));
    // More tasks than workers still get to run.
    for (int i = 0; i < 4; ++i) {
      std::promise<void> ran;
      auto after = [](std::promise<void>& done) -> asio::awaitable<void> {
        done.set_value();
        co_return;
      };
      spawn_detached(runtime.executor(), after(ran));
      auto ran_future = ran.get_future();
      test_support::get_bounded(ran_future);
    }
    EXPECT_EQ(runtime.block_on([]() -> asio::awaitable<int> { co_return 7; }()), 7);
    while (!first_watched.expired() || !second_watched.expired()) std::this_thread::yield();
    // The report follows the release on the same worker, in the same step;
    // joining the workers waits for it.
  }
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(written.find("tolvarine-server: a task ended by an exception: std::bad_alloc\n"), std::string::npos)
      << written;
  EXPECT_NE(written.find("tolvarine-server: a task ended by an exception: panicked: a broken invariant with a "
                         "second line\n"),
            std::string::npos)
      << written;
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 2) << written;
}

TEST(Runtime, TaskFailureLinesAreBoundedAndPrintable) {
  const std::string line = task_failure_line(std::make_exception_ptr(std::runtime_error(std::string(4096, '\r'))));
  EXPECT_LT(line.size(), 600u);
  EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
}

// Stopping the runtime destroys the tasks still waiting, detaching them from
// the sources that outlive it, whatever they wait on. (Under the sanitizer
// build a leaked coroutine frame fails this test.)
TEST(Runtime, ShutdownDestroysWaitingTasksCleanly) {
  Watch<std::uint64_t> watch(0);
  CancellationToken token;
  Broadcast<int> changes;
  auto dropped_watch = std::make_unique<Watch<std::uint64_t>>(0);
  std::promise<void> release;
  auto released = release.get_future().share();
  {
    Runtime runtime(2);
    auto receiver = changes.subscribe();
    spawn_detached(runtime.executor(), [](Watch<std::uint64_t>::Receiver r) -> asio::awaitable<void> {
      co_await r.changed();
    }(watch.subscribe()));
    auto wait_for = [](CancellationToken t) -> asio::awaitable<void> { co_await t.cancelled(); };
    spawn_detached(runtime.executor(), wait_for(token));
    auto child = token.child();
    spawn_detached(runtime.executor(), wait_for(child));
    spawn_detached(runtime.executor(),
                   [](Broadcast<int>::Receiver r) -> asio::awaitable<void> { co_await r.recv(); }(std::move(receiver)));
    spawn_detached(runtime.executor(), [](Watch<std::uint64_t>::Receiver r) -> asio::awaitable<void> {
      co_await r.changed();
    }(dropped_watch->subscribe()));
    // One blocking task holds the write lane, a second waits behind it.
    auto& lane = runtime.store_lanes().writes;
    spawn_detached(runtime.executor(), [](BlockingLane& l, std::shared_future<void> gate) -> asio::awaitable<void> {
      auto hold = [gate] { gate.wait(); };
      (void)co_await run_blocking(l, std::move(hold));
    }(lane, released));
    spawn_detached(runtime.executor(),
                   [](BlockingLane& l) -> asio::awaitable<void> { (void)co_await run_blocking(l, [] {}); }(lane));
    while (watch.waiter_count() + token.waiter_count() + child.waiter_count() + changes.waiter_count() +
               dropped_watch->waiter_count() <
           5) {
      std::this_thread::yield();
    }
    dropped_watch.reset();
    release.set_value();
  }
  EXPECT_EQ(watch.waiter_count(), 0u);
  EXPECT_EQ(token.waiter_count(), 0u);
  EXPECT_EQ(token.child_count(), 0u);
  EXPECT_EQ(changes.waiter_count(), 0u);
  EXPECT_EQ(changes.receiver_count(), 0u);
}

}  // namespace
}  // namespace tolvarine
