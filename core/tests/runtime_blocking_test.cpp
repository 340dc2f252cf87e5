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

// A task that holds its lane until the test lets it go.
class HeldTask : public LaneTask {
 public:
  std::promise<void> holding;
  std::shared_future<void> released;
  explicit HeldTask(std::shared_future<void> release) : released(std::move(release)) {}
  void run() noexcept override {
    holding.set_value();
    released.wait();
  }
  void abandon() noexcept override {}
};

TEST(RunBlocking, RunsOnTheLaneAndResumesOnTheCallersStrand) {
  Runtime runtime(2);
  auto& lane = runtime.store_lanes().writes;
  auto call = [&]() -> asio::awaitable<bool> {
    auto executor = co_await asio::this_coro::executor;
    auto where = [&lane] { return lane.running_in_this_thread(); };
    const auto on_lane = co_await run_blocking(lane, std::move(where));
    EXPECT_TRUE(on_lane.has_value() && *on_lane);
    EXPECT_TRUE(runtime.io_context().get_executor().running_in_this_thread());
    const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>();
    EXPECT_TRUE(strand != nullptr && strand->running_in_this_thread());
    co_return true;
  };
  EXPECT_TRUE(run_bounded(runtime, call()));
}

TEST(RunBlocking, AnEscapingExceptionBecomesAFailureAndTheLaneGoesOn) {
  Runtime runtime(2);
  auto calls = [&]() -> asio::awaitable<void> {
    auto& lane = runtime.store_lanes().reads;
    const auto failed = co_await run_blocking(lane, []() -> int { throw std::runtime_error("disk on fire"); });
    EXPECT_EQ(failure_of(failed), "disk on fire");

    const auto panicked = co_await run_blocking(lane, [] { panic("api types serialize to JSON"); });
    EXPECT_EQ(failure_of(panicked), "panicked: api types serialize to JSON");

    const auto odd = co_await run_blocking(lane, [] { throw 42; });
    EXPECT_EQ(failure_of(odd), "an exception of unknown type");

    // The lane's thread survived all of that.
    const auto fine = co_await run_blocking(lane, [] { return std::string("ok"); });
    EXPECT_EQ(fine ? *fine : failure_of(fine), "ok");
  };
  run_bounded(runtime, calls());
}

// The inputs a task carries are destroyed exactly once, on the lane's thread,
// before the result is handed back. (Passed as a named object: g++ 12 destroys
// a braced or lambda temporary twice when its full-expression contains
// co_await.)
TEST(RunBlocking, FreesItsInputsOnceOnTheLane) {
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
    const auto result = co_await run_blocking(runtime.store_lanes().writes, std::move(operation));
    EXPECT_EQ(live.load(), 0) << "freed before the result came back";
    co_return result.has_value() && *result;
  };
  EXPECT_TRUE(run_bounded(runtime, call()));
  EXPECT_EQ(live.load(), 0);
  EXPECT_EQ(freed_on, ran_on);
}

// The awaiting side gives up while the task is still held on the lane; the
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
    const auto outcome = co_await (request.cancelled() || run_blocking(runtime.store_lanes().writes, std::move(commit)));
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
    auto& lanes = runtime.store_lanes();
    const auto result = co_await run_blocking(i % 2 == 0 ? lanes.writes : lanes.reads, triple);
    co_return result.has_value() && *result == i * 3;
  };
  std::vector<std::future<bool>> results;
  for (int i = 0; i < calls; ++i) results.push_back(test_support::start(runtime.executor(), call(i)));
  for (auto& result : results) EXPECT_TRUE(test_support::get_bounded(result));
}

// Tasks run one at a time in the order they reached the lane, whichever
// tasks submitted them.
TEST(BlockingLane, RunsTasksInArrivalOrder) {
  Runtime runtime(4);
  auto& lane = runtime.store_lanes().writes;
  std::promise<void> release;
  auto held = std::make_shared<HeldTask>(release.get_future().share());
  auto holding = held->holding.get_future();
  lane.submit(held);
  holding.wait();

  std::vector<int> order;  // written on the lane only
  std::atomic<int> running{0};
  auto call = [&](int i) -> asio::awaitable<bool> {
    auto record = [&order, &running, i] {
      const bool alone = running.fetch_add(1) == 0;
      order.push_back(i);
      running.fetch_sub(1);
      return alone;
    };
    const auto alone = co_await run_blocking(lane, std::move(record));
    co_return alone.has_value() && *alone;
  };
  const int tasks = 12;
  std::vector<std::future<bool>> results;
  for (int i = 0; i < tasks; ++i) {
    results.push_back(test_support::start(runtime.executor(), call(i)));
    const auto arrived = static_cast<std::size_t>(i + 1);
    const auto deadline = std::chrono::steady_clock::now() + test_support::generous_bound;
    while (lane.queued() < arrived && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(lane.queued(), arrived);
  }
  release.set_value();
  for (auto& result : results) EXPECT_TRUE(test_support::get_bounded(result));
  std::vector<int> expected(tasks);
  for (int i = 0; i < tasks; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(order, expected);
}

// The two lanes of the store are separate threads: a held write holds up no
// read.
TEST(BlockingLane, AReadRunsWhileTheWriteLaneIsHeld) {
  Runtime runtime(2);
  auto& lanes = runtime.store_lanes();
  std::promise<void> release;
  auto held = std::make_shared<HeldTask>(release.get_future().share());
  auto holding = held->holding.get_future();
  lanes.writes.submit(held);
  holding.wait();
  auto call = [](BlockingLane& lane, int value) -> asio::awaitable<int> {
    auto give = [value] { return value; };
    const auto result = co_await run_blocking(lane, std::move(give));
    co_return result ? *result : -1;
  };
  auto queued_write = test_support::start(runtime.executor(), call(lanes.writes, 1));

  EXPECT_EQ(run_bounded(runtime, call(lanes.reads, 2)), 2);
  EXPECT_NE(queued_write.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  release.set_value();
  EXPECT_EQ(test_support::get_bounded(queued_write), 1);
}

// A lane that goes away before a queued task ran reports that to the task's
// awaiter instead of leaving it waiting.
TEST(BlockingLane, ATaskTheLaneNeverRanIsReportedAsFailed) {
  asio::io_context io;
  auto lane = std::make_unique<BlockingLane>();
  BlockingLane* going = lane.get();
  // Held until the lane's destruction has begun, so that the queued task is
  // still queued when the lane stops.
  class HeldUntilStopping : public LaneTask {
   public:
    explicit HeldUntilStopping(BlockingLane* lane) : lane_(lane) {}
    std::promise<void> holding;
    void run() noexcept override {
      holding.set_value();
      while (!lane_->stopping()) std::this_thread::yield();
    }
    void abandon() noexcept override {}

   private:
    BlockingLane* lane_;
  };
  auto held = std::make_shared<HeldUntilStopping>(going);
  auto holding = held->holding.get_future();
  lane->submit(held);
  holding.wait();

  std::atomic<bool> ran{false};
  auto queued = [&]() -> asio::awaitable<std::string> {
    auto mark = [&ran] { ran = true; };
    const auto outcome = co_await run_blocking(*going, mark);
    co_return outcome ? std::string("ran") : outcome.error().description;
  };
  auto waiting = test_support::start(io.get_executor(), queued());
  // Runs the coroutine up to its wait: the task is queued behind the held one.
  io.poll();
  ASSERT_EQ(going->queued(), 1u);
  ASSERT_NE(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  lane.reset();
  std::thread runner([&] { io.run(); });
  EXPECT_EQ(test_support::get_bounded(waiting), "the blocking lane shut down before the task ran");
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
