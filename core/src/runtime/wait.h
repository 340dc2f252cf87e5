// Waiting on several sources at once, with a fixed priority.
//
// A source (a watch receiver, a cancellation token, a broadcast receiver, a
// blocking call) keeps a WaiterList under its own mutex. A waiting task parks
// on one Parking and hooks it into every source it waits on; any source that
// becomes ready wakes the Parking. After every wake the task re-checks the
// sources in its priority order, so when several fired it acts on the one the
// priority names, and a wake that lands between a check and the wait is never
// lost (attaching re-checks under the source's lock).
//
// The parked operation belongs to the io_context (an Asio channel operation),
// so it honours per-operation cancellation, resumes on the waiter's own
// executor (never inline on the waking thread), and is destroyed with the
// io_context like any other pending operation.
//
// Use from tasks that run on a strand (see runtime.h): Asio's per-operation
// cancellation, which `||` and parallel_group rely on, must be emitted on the
// executor of the operation it cancels.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/system/system_error.hpp>

namespace tolvarine {

namespace asio = boost::asio;

// One waiting task's wake-up point. Wakes may come from any thread, any number
// of times, before or during wait(); wakes that arrive while nobody waits are
// kept (coalesced into one).
class Parking {
 public:
  explicit Parking(const asio::any_io_executor& executor);
  ~Parking();
  Parking(const Parking&) = delete;
  Parking& operator=(const Parking&) = delete;

  // Completes with true after a wake, with false when the awaiting coroutine
  // is cancelled (the caller reports that; unwinding once is cheaper).
  asio::awaitable<bool> wait();

 private:
  friend class WaiterList;
  friend class WakeBatch;
  struct Channel;
  // Shared with the wakes in flight, which outlive the waiter's interest.
  std::shared_ptr<Channel> channel_;
};

// Wakes collected under a source's lock and delivered after it is released
// (when the batch is destroyed), so that a woken task does not run into the
// lock its waker still holds. Declare it before the lock guard.
class WakeBatch {
 public:
  WakeBatch() = default;
  ~WakeBatch() { wake(); }
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;

  void wake() noexcept;

 private:
  friend class WaiterList;
  boost::container::small_vector<std::shared_ptr<Parking::Channel>, 4> channels_;
};

// The link of one Parking into one source's WaiterList.
class WaitHook {
 public:
  WaitHook() = default;
  explicit WaitHook(Parking* parking) : parking_(parking) {}
  WaitHook(const WaitHook&) = delete;
  WaitHook& operator=(const WaitHook&) = delete;

  void set_parking(Parking* parking) { parking_ = parking; }

 private:
  friend class WaiterList;
  Parking* parking_ = nullptr;
  WaitHook* prev_ = nullptr;
  WaitHook* next_ = nullptr;
  bool linked_ = false;
};

// The hooks parked on one source. Not synchronized: the source's mutex guards
// every call.
class WaiterList {
 public:
  WaiterList() = default;
  WaiterList(const WaiterList&) = delete;
  WaiterList& operator=(const WaiterList&) = delete;

  void link(WaitHook& hook) noexcept;
  // Does nothing when the hook is not linked (a wake already took it out).
  void unlink(WaitHook& hook) noexcept;
  // Takes every hook out; their Parkings are woken when `wakes` is.
  void take_all(WakeBatch& wakes);
  std::size_t size() const noexcept { return size_; }

 private:
  WaitHook* head_ = nullptr;
  std::size_t size_ = 0;
};

// What first_ready needs of a source. attach() links the hook under the
// source's lock unless the source is ready, and then returns true without
// linking; detach() unlinks it if it is still linked.
template <class S>
concept WaitSource = requires(S& source, WaitHook& hook) {
  { source.ready() } -> std::convertible_to<bool>;
  { source.attach(hook) } -> std::convertible_to<bool>;
  source.detach(hook);
};

// The index of the first ready source in argument order, or nothing.
template <WaitSource... S>
std::optional<std::size_t> first_ready_now(S&... sources) {
  std::optional<std::size_t> found;
  std::size_t index = 0;
  auto look = [&found, &index](auto& source) {
    if (found) return;
    if (source.ready()) {
      found = index;
    } else {
      ++index;
    }
  };
  (look(sources), ...);
  return found;
}

namespace detail {

template <class... S>
class Attachment {
 public:
  Attachment(std::array<WaitHook, sizeof...(S)>& hooks, S&... sources) : hooks_(hooks), sources_(sources...) {
    attach_all(std::index_sequence_for<S...>{});
  }
  ~Attachment() { detach_all(std::index_sequence_for<S...>{}); }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;

  bool ready_now() const { return ready_now_; }

 private:
  template <std::size_t... I>
  void attach_all(std::index_sequence<I...>) {
    ((!ready_now_ && (attached_ = I + 1, ready_now_ = std::get<I>(sources_).attach(hooks_[I]))), ...);
  }
  template <std::size_t... I>
  void detach_all(std::index_sequence<I...>) noexcept {
    ((I < attached_ ? std::get<I>(sources_).detach(hooks_[I]) : void()), ...);
  }

  std::array<WaitHook, sizeof...(S)>& hooks_;
  std::tuple<S&...> sources_;
  std::size_t attached_ = 0;
  bool ready_now_ = false;
};

[[noreturn]] inline void throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

}  // namespace detail

// Waits until one of the sources is ready and returns the index of the first
// ready one in argument order (the priority order). Consumes nothing: the
// caller acts on the source the index names. Throws
// system_error(operation_aborted) when the awaiting coroutine is cancelled; a
// returned index means no cancellation had been requested by then. The sources
// must outlive the wait.
template <WaitSource... S>
  requires(sizeof...(S) >= 1)
asio::awaitable<std::size_t> first_ready(S&... sources) {
  if (auto index = first_ready_now(sources...)) co_return *index;
  Parking parking(co_await asio::this_coro::executor);
  std::array<WaitHook, sizeof...(S)> hooks;
  for (auto& hook : hooks) hook.set_parking(&parking);
  for (;;) {
    {
      detail::Attachment<S...> attachment(hooks, sources...);
      if (!attachment.ready_now() && !co_await parking.wait()) detail::throw_aborted();
    }
    // A second wake of the same round stays kept in the Parking; at worst it
    // costs one needless turn of this loop. (Draining it here would contend
    // with the waker, which may still hold the channel's lock.)
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) detail::throw_aborted();
    if (auto index = first_ready_now(sources...)) co_return *index;
  }
}

}  // namespace tolvarine
