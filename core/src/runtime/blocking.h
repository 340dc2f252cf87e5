// Blocking work off the worker threads.
//
// run_blocking() hands a function to the blocking pool and waits for its
// result without holding a worker thread. Once submitted, the function runs to
// its end even if the awaiting coroutine is cancelled or gone (its result is
// then dropped), so a write that committed is never half-reported. An
// exception escaping the function, or a pool that shut down before the
// function ran, comes back as a TaskFailure describing it; the pool stays
// usable.
//
// run_in_place() is for the one short blocking call that must run on the
// request's own worker thread (see below).
//
// Build the function as a named object first, then pass it:
//   auto operation = [inputs = std::move(inputs)] { return work(inputs); };
//   auto outcome = co_await run_blocking(pool, std::move(operation));
// g++ 12 destroys a lambda or other aggregate temporary twice when the
// full-expression that creates it contains co_await (a double free as soon as
// it owns a string).
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/expected.h"
#include "runtime/wait.h"

namespace tolvarine {

// Why a blocking task gave no result.
struct TaskFailure {
  std::string description;
};

// A fixed set of threads for blocking work.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  // Lets running tasks finish; tasks that have not started never run, and
  // their awaiters get a TaskFailure.
  ~BlockingPool() = default;
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  asio::thread_pool::executor_type executor() { return pool_.get_executor(); }
  std::size_t thread_count() const { return threads_; }

 private:
  asio::thread_pool pool_;
  std::size_t threads_;
};

namespace detail {

std::string describe_exception(std::exception_ptr error);
std::string abandoned_task_description();

template <class R>
class BlockingCall {
 public:
  using Outcome = Expected<R, TaskFailure>;

  void finish(Outcome outcome) {
    WakeBatch wakes;
    std::lock_guard lock(mutex_);
    outcome_.emplace(std::move(outcome));
    waiters_.take_all(wakes);
  }
  Outcome take() {
    std::lock_guard lock(mutex_);
    return std::move(*outcome_);
  }

  bool ready() const {
    std::lock_guard lock(mutex_);
    return outcome_.has_value();
  }
  bool attach(WaitHook& hook) const {
    std::lock_guard lock(mutex_);
    if (outcome_.has_value()) return true;
    waiters_.link(hook);
    return false;
  }
  void detach(WaitHook& hook) const {
    std::lock_guard lock(mutex_);
    waiters_.unlink(hook);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Outcome> outcome_;
  mutable WaiterList waiters_;
};

// The function object the pool runs. Destroyed without having run (the pool
// shut down first), it reports that instead of leaving its awaiter waiting.
template <class R, class F>
class BlockingTask {
 public:
  BlockingTask(std::shared_ptr<BlockingCall<R>> call, F fn) : call_(std::move(call)), fn_(std::move(fn)) {}
  BlockingTask(BlockingTask&&) noexcept = default;
  BlockingTask& operator=(BlockingTask&&) = delete;
  ~BlockingTask() {
    if (call_) call_->finish(Unexpected(TaskFailure{abandoned_task_description()}));
  }

  void operator()() {
    auto call = std::move(call_);
    // The function and its inputs are gone before the result is handed back.
    auto outcome = invoke(std::move(fn_));
    call->finish(std::move(outcome));
  }

 private:
  static Expected<R, TaskFailure> invoke(F fn) {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        return {};
      } else {
        return fn();
      }
    } catch (...) {
      return Unexpected(TaskFailure{describe_exception(std::current_exception())});
    }
  }

  std::shared_ptr<BlockingCall<R>> call_;
  F fn_;
};

}  // namespace detail

// Runs fn() on the blocking pool; resumes on the awaiting coroutine's own
// executor with its result. Throws system_error(operation_aborted) when the
// awaiting coroutine is cancelled; fn() still runs to its end.
template <class F>
asio::awaitable<Expected<std::invoke_result_t<F&>, TaskFailure>> run_blocking(BlockingPool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  auto call = std::make_shared<detail::BlockingCall<R>>();
  asio::post(pool.executor(), detail::BlockingTask<R, F>(call, std::move(fn)));
  co_await first_ready(*call);
  co_return call->take();
}

// Runs fn() on the calling worker thread, for a short blocking call that has
// to happen in place. The coroutine first goes back to the scheduler once, so
// that nothing queued behind it on this thread waits for the call; the other
// workers (there are at least two) go on serving meanwhile. An exception
// escaping fn() propagates to the caller.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_in_place(F fn) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return fn();
}

}  // namespace tolvarine
