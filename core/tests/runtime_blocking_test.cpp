#include "runtime/blocking.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "api/panic.h"
#include "runtime/cancellation.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"
#include "support/async_run.h"

namespace tolvarine {
namespace {

using namespace asio::experimental::awaitable_operators;
using test_support::rounds;
using test_support::run_bounded;

template <class T>
std::string failure_of(const Expected<T, TaskFailure>& outcome) {
  return outcome ? std::string("(no failure)") : outcome.error().description;
}

TEST(RunBlocking, RunsOffTheWorkersAndResumesOnTheCallersStrand) {
  Runtime runtime(2);
  auto call = [&]() -> asio::awaitable<bool> {
    const auto before = std::this_thread::get_id();
    auto executor = co_await asio::this_coro::executor;
    const auto ran_on = co_await run_blocking(runtime.blocking_pool(), [] { return std::this_thread::get_id(); });
    EXPECT_TRUE(ran_on.has_value());
    EXPECT_NE(*ran_on, before);
    EXPECT_TRUE(runtime.io_context().get_executor().running_in_this_thread());
    const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>();
    EXPECT_TRUE(strand != nullptr && strand->running_in_this_thread());
    co_return true;
  };
  EXPECT_TRUE(run_bounded(runtime, call()));
}

TEST(RunBlocking, AnEscapingExceptionBecomesAFailureAndThePoolGoesOn) {
  Runtime runtime(2, 1);
  auto calls = [&]() -> asio::awaitable<void> {
    auto& pool = runtime.blocking_pool();
    const auto failed = co_await run_blocking(pool, []() -> int { throw std::runtime_error("disk on fire"); });
    EXPECT_EQ(failure_of(failed), "disk on fire");

    const auto panicked = co_await run_blocking(pool, [] { panic("api types serialize to JSON"); });
    EXPECT_EQ(failure_of(panicked), "panicked: api types serialize to JSON");

    const auto odd = co_await run_blocking(pool, [] { throw 42; });
    EXPECT_EQ(failure_of(odd), "an exception of unknown type");

    // The one pool thread survived all of that.
    const auto fine = co_await run_blocking(pool, [] { return std::string("ok"); });
    EXPECT_EQ(fine ? *fine : failure_of(fine), "ok");
  };
  run_bounded(runtime, calls());
}

// The inputs a task carries are destroyed exactly once, on the pool thread,
// once the call is over. (Passed as a named object: g++ 12 destroys a braced
// or lambda temporary twice when its full-expression contains co_await.)
TEST(RunBlocking, FreesItsInputsOnceOnThePoolThread) {
  Runtime runtime(2);
  // Counts the live copies; a moved-from one is empty and counts for nothing.
  struct Input {
    explicit Input(std::atomic<int>& live_count) : live(&live_count) { live->fetch_add(1); }
    Input(const Input& other) : live(other.live), freed_on(other.freed_on) { live->fetch_add(1); }
    Input(Input&& other) noexcept : live(std::exchange(other.live, nullptr)), freed_on(other.freed_on) {}
    ~Input() {
      if (live == nullptr) return;
      live->fetch_sub(1);
      if (freed_on != nullptr) *freed_on = std::this_thread::get_id();
    }
    std::atomic<int>* live;
    std::thread::id* freed_on = nullptr;
  };
  std::atomic<int> live{0};
  std::thread::id freed_on;
  std::thread::id ran_on;
  auto call = [&]() -> asio::awaitable<bool> {
    Input input(live);
    input.freed_on = &freed_on;
    auto operation = [carried = std::move(input), &ran_on] {
      ran_on = std::this_thread::get_id();
      return carried.live != nullptr;
    };
    const auto result = co_await run_blocking(runtime.blocking_pool(), std::move(operation));
    co_return result.has_value() && *result;
  };
  EXPECT_TRUE(run_bounded(runtime, call()));
  EXPECT_EQ(live.load(), 0);
  EXPECT_EQ(freed_on, ran_on);
}

// The awaiting side gives up while the task is still held on the pool; the
// task still runs to its end and its side effect happens.
TEST(RunBlocking, ACancelledAwaiterDoesNotStopTheTask) {
  Runtime runtime(2);
  Watch<int> done(0);
  auto done_receiver = done.subscribe();
  auto gate = std::make_shared<std::promise<void>>();
  auto opened = gate->get_future().share();

  CancellationToken request;
  auto publish = [&]() -> asio::awaitable<std::size_t> {
    auto commit = [opened, &done] {
      opened.wait();
      done.send_if_greater(1);
      return 7;
    };
    const auto outcome = co_await (request.cancelled() || run_blocking(runtime.blocking_pool(), std::move(commit)));
    co_return outcome.index();
  };
  auto racing = test_support::start(runtime.executor(), publish());
  request.cancel();
  EXPECT_EQ(test_support::get_bounded(racing), 0u) << "the race ends while the task is still held";
  EXPECT_EQ(done.value(), 0);

  gate->set_value();
  EXPECT_EQ(run_bounded(runtime, done_receiver.changed()), WatchEvent::changed);
  EXPECT_EQ(done_receiver.borrow_and_update(), 1);
}

TEST(RunBlocking, ManyConcurrentCallsEachGetTheirOwnResult) {
  const int calls = rounds(4000, 1500);
  Runtime runtime(4);
  auto call = [&runtime](int i) -> asio::awaitable<bool> {
    auto triple = [i] { return i * 3; };
    const auto result = co_await run_blocking(runtime.blocking_pool(), triple);
    co_return result.has_value() && *result == i * 3;
  };
  std::vector<std::future<bool>> results;
  for (int i = 0; i < calls; ++i) results.push_back(test_support::start(runtime.executor(), call(i)));
  for (auto& result : results) EXPECT_TRUE(test_support::get_bounded(result));
}

// A pool that goes away before a queued task ran reports that to the task's
// awaiter instead of leaving it waiting.
TEST(RunBlocking, ATaskThePoolNeverRanIsReportedAsFailed) {
  asio::io_context io;
  auto pool = std::make_unique<BlockingPool>(1);
  std::promise<void> release;
  std::promise<void> holding;
  asio::post(pool->executor(), [&] {
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();

  std::atomic<bool> ran{false};
  auto queued = [&]() -> asio::awaitable<std::string> {
    auto mark = [&ran] { ran = true; };
    const auto outcome = co_await run_blocking(*pool, mark);
    co_return outcome ? std::string("ran") : outcome.error().description;
  };
  auto waiting = test_support::start(io.get_executor(), queued());
  // Runs the coroutine up to its wait: the task is queued behind the held one.
  io.poll();
  ASSERT_NE(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  // Stopped while the queued task waits; the held one then finishes.
  asio::query(pool->executor(), asio::execution::context).stop();
  release.set_value();
  pool.reset();
  std::thread runner([&] { io.run(); });
  EXPECT_EQ(test_support::get_bounded(waiting), "the blocking pool shut down before the task ran");
  runner.join();
  EXPECT_FALSE(ran);
}

TEST(RunInPlace, RunsOnTheCallingWorker) {
  Runtime runtime(2);
  auto call = [&]() -> asio::awaitable<bool> {
    auto check = [&runtime] { return runtime.io_context().get_executor().running_in_this_thread(); };
    const bool on_worker = co_await run_in_place(check);
    co_return on_worker;
  };
  EXPECT_TRUE(run_bounded(runtime, call()));
}

}  // namespace
}  // namespace tolvarine
