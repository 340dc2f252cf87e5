// Blocking work off the worker threads.
//
// run_blocking() hands a function to a blocking lane and waits for its result
// without holding a worker thread. Once submitted, the function runs to its
// end even if the awaiting coroutine is cancelled or gone (its result is then
// dropped), so a write that committed is never half-reported. An exception
// escaping the function, or a lane that shut down before the function ran,
// comes back as a TaskFailure describing it; the lane stays usable.
//
// The result goes straight to the awaiting coroutine's executor: the lane
// hands the coroutine's own completion handler there, one hand-off with
// nothing in between, as a continuation (see LaneCall::complete).
//
// run_in_place() is for the one short blocking call that must run on the
// request's own worker thread (see below).
//
// Build the function as a named object first, then pass it:
//   auto operation = [inputs = std::move(inputs)] { return work(inputs); };
//   auto outcome = co_await run_blocking(lane, std::move(operation));
// g++ 12 destroys a lambda or other aggregate temporary twice when the
// full-expression that creates it contains co_await (a double free as soon as
// it owns a string).
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "api/expected.h"
#include "runtime/blocking_lane.h"

namespace tolvarine {

namespace asio = boost::asio;

// Why a blocking task gave no result.
struct TaskFailure {
  std::string description;
};

namespace detail {

std::string describe_exception(std::exception_ptr error);
std::string abandoned_task_description();

template <class R>
using BlockingOutcome = Expected<R, TaskFailure>;

template <class R, class F>
BlockingOutcome<R> invoke_blocking(F fn) {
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

// One call on a lane: the function, and the awaiting coroutine's completion
// handler until the lane's result or the coroutine's cancellation takes it,
// whichever comes first.
template <class R, class F, class Handler>
class LaneCall final : public LaneTask, public std::enable_shared_from_this<LaneCall<R, F, Handler>> {
 public:
  LaneCall(F fn, Handler handler)
      : fn_(std::move(fn)),
        work_(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  // Links the call to the coroutine's cancellation; the lane holds the call.
  void watch_cancellation() {
    auto slot = asio::get_associated_cancellation_slot(*handler_);
    if (slot.is_connected()) slot.template emplace<Canceller>(this->weak_from_this());
  }

  void run() noexcept override {
    auto outcome = [this] {
      // The function and its inputs are gone before the result is handed on.
      F fn = std::move(*fn_);
      fn_.reset();
      return invoke_blocking<R>(std::move(fn));
    }();
    complete(boost::system::error_code(), std::move(outcome));
  }

  void abandon() noexcept override {
    fn_.reset();
    complete(boost::system::error_code(), Unexpected(TaskFailure{abandoned_task_description()}));
  }

 private:
  // Holds the call weakly: the coroutine's frame owns the slot, and the call
  // owns the coroutine's handler. The constructor is spelled out because the
  // slot builds it with parentheses, which clang 14 refuses for an aggregate.
  struct Canceller {
    explicit Canceller(std::weak_ptr<LaneCall> held) : call(std::move(held)) {}
    std::weak_ptr<LaneCall> call;
    void operator()(asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      if (auto held = call.lock()) {
        held->complete(asio::error::operation_aborted, Unexpected(TaskFailure{"cancelled"}));
      }
    }
  };

  // Hands the outcome to the coroutine on its own executor, never inline: the
  // lane must go on, and a cancellation runs inside the slot's emit, whose
  // handler the resumed coroutine would destroy. Deferred rather than posted:
  // the worker woken for it then keeps what the resumed step hands on within
  // its strand (the wake of the request's connection, say) instead of
  // re-posting it to the shared queue, which rouses yet another idle worker
  // for each such step.
  void complete(boost::system::error_code error, BlockingOutcome<R> outcome) noexcept {
    std::optional<Handler> handler;
    std::optional<asio::any_io_executor> work;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return;
      handler.emplace(std::move(*handler_));
      handler_.reset();
      work.emplace(std::move(*work_));
      work_.reset();
    }
    auto resume = [handler = std::move(*handler), error, outcome = std::move(outcome)]() mutable {
      std::move(handler)(error, std::move(outcome));
    };
    asio::defer(*work, std::move(resume));
  }

  std::optional<F> fn_;
  std::mutex mutex_;
  std::optional<asio::any_io_executor> work_;
  std::optional<Handler> handler_;
};

template <class R>
struct StartOnLane {
  BlockingLane* lane;

  template <class Handler, class F>
  void operator()(Handler&& handler, F fn) const {
    auto call = std::make_shared<LaneCall<R, F, std::decay_t<Handler>>>(std::move(fn), std::forward<Handler>(handler));
    call->watch_cancellation();
    lane->submit(std::move(call));
  }
};

}  // namespace detail

// Runs fn() on the lane with nobody waiting for it, after what is queued
// there: for work whose failure changes nothing. An exception escaping fn()
// is dropped, and so is fn() when the lane shuts down before it runs.
template <class F>
void post_blocking(BlockingLane& lane, F fn) {
  class Detached final : public LaneTask {
   public:
    explicit Detached(F work) : fn_(std::move(work)) {}
    void run() noexcept override {
      try {
        fn_();
      } catch (...) {
      }
    }
    void abandon() noexcept override {}

   private:
    F fn_;
  };
  lane.submit(std::make_shared<Detached>(std::move(fn)));
}

// Runs fn() on the lane; resumes on the awaiting coroutine's own executor
// with its result. Throws system_error(operation_aborted) when the awaiting
// coroutine is cancelled first; fn() still runs to its end.
template <class F>
asio::awaitable<detail::BlockingOutcome<std::invoke_result_t<F&>>> run_blocking(BlockingLane& lane, F fn) {
  using R = std::invoke_result_t<F&>;
  using Signature = void(boost::system::error_code, detail::BlockingOutcome<R>);
  return asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(detail::StartOnLane<R>{&lane},
                                                                         asio::use_awaitable, std::move(fn));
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
