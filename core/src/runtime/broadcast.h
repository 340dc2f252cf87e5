// A broadcast channel: every receiver sees, in order, every value sent after
// it subscribed.
//
// Broadcast<T> is a sender; copies are further senders of the same channel,
// which closes when the last of them is destroyed. The channel holds the last
// `capacity` values (16 unless told otherwise). A send never waits: with no
// receiver the value is dropped; otherwise it overwrites the oldest held value.
// A receiver that fell more than `capacity` values behind is told how many it
// missed (BroadcastLagged) and then goes on with the oldest value still held.
// After the last sender is gone, a receiver gets what is still held for it,
// then BroadcastClosed.
//
// Senders are thread-safe. A receiver belongs to one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/panic.h"
#include "runtime/wait.h"

namespace tolvarine {

struct BroadcastLagged {
  std::uint64_t missed;
  friend bool operator==(const BroadcastLagged&, const BroadcastLagged&) = default;
};

struct BroadcastClosed {
  friend bool operator==(const BroadcastClosed&, const BroadcastClosed&) = default;
};

template <class T>
using BroadcastReceived = std::variant<T, BroadcastLagged, BroadcastClosed>;

inline constexpr std::size_t default_broadcast_capacity = 16;

namespace detail {

template <class T>
struct BroadcastShared {
  explicit BroadcastShared(std::size_t capacity) : ring(capacity) {}
  std::mutex mutex;
  // Value number n sits at ring[n % capacity] while n >= sent - capacity.
  std::vector<std::optional<T>> ring;
  std::uint64_t sent = 0;
  std::size_t senders = 1;
  std::size_t receivers = 0;
  bool closed = false;
  WaiterList waiters;
};

}  // namespace detail

template <class T>
class Broadcast {
 public:
  class Receiver;

  explicit Broadcast(std::size_t capacity = default_broadcast_capacity) : shared_(make_shared_checked(capacity)) {}
  ~Broadcast() { release(); }
  Broadcast(const Broadcast& other) : shared_(other.shared_) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  Broadcast(Broadcast&& other) noexcept = default;
  Broadcast& operator=(const Broadcast& other) {
    if (this != &other) *this = Broadcast(other);
    return *this;
  }
  Broadcast& operator=(Broadcast&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }

  // Never waits. Returns how many receivers the value reached; 0 means it was
  // dropped.
  std::size_t send(T value) const {
    WakeBatch wakes;
    std::lock_guard lock(shared_->mutex);
    if (shared_->receivers == 0) return 0;
    shared_->ring[shared_->sent % shared_->ring.size()] = std::move(value);
    ++shared_->sent;
    shared_->waiters.take_all(wakes);
    return shared_->receivers;
  }

  // A receiver that sees the values sent from now on.
  Receiver subscribe() const {
    std::lock_guard lock(shared_->mutex);
    ++shared_->receivers;
    return Receiver(shared_, shared_->sent);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->receivers;
  }

  // Tasks parked on this channel right now (for tests).
  std::size_t waiter_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->waiters.size();
  }

 private:
  static std::shared_ptr<detail::BroadcastShared<T>> make_shared_checked(std::size_t capacity) {
    if (capacity == 0) panic("a broadcast channel holds at least one value");
    return std::make_shared<detail::BroadcastShared<T>>(capacity);
  }

  void release() noexcept {
    if (!shared_) return;
    WakeBatch wakes;
    std::lock_guard lock(shared_->mutex);
    if (--shared_->senders == 0) {
      shared_->closed = true;
      shared_->waiters.take_all(wakes);
    }
  }

  std::shared_ptr<detail::BroadcastShared<T>> shared_;
};

template <class T>
class Broadcast<T>::Receiver {
 public:
  ~Receiver() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    --shared_->receivers;
  }
  Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)), next_(other.next_) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      Receiver gone(std::move(*this));
      shared_ = std::move(other.shared_);
      next_ = other.next_;
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // The next value, the news of a lag, or closed; nothing when nothing is due
  // yet.
  std::optional<BroadcastReceived<T>> try_recv() {
    std::lock_guard lock(shared_->mutex);
    const std::uint64_t capacity = shared_->ring.size();
    if (shared_->sent - next_ > capacity) {
      const std::uint64_t oldest = shared_->sent - capacity;
      const std::uint64_t missed = oldest - next_;
      next_ = oldest;
      return BroadcastReceived<T>(std::in_place_index<1>, BroadcastLagged{missed});
    }
    if (next_ < shared_->sent) {
      const auto& held = shared_->ring[next_ % capacity];
      ++next_;
      return BroadcastReceived<T>(std::in_place_index<0>, *held);
    }
    if (shared_->closed) return BroadcastReceived<T>(std::in_place_index<2>);
    return std::nullopt;
  }

  // Waits for what try_recv() would give. Cancel-safe: when the awaiting
  // coroutine is cancelled it throws system_error(operation_aborted) and has
  // taken nothing from the channel. The receiver must outlive the wait.
  asio::awaitable<BroadcastReceived<T>> recv() {
    for (;;) {
      if (auto received = try_recv()) co_return std::move(*received);
      co_await first_ready(*this);
    }
  }

  // As a source of first_ready: ready when try_recv() would give something.
  bool ready() const {
    std::lock_guard lock(shared_->mutex);
    return ready_locked();
  }
  bool attach(WaitHook& hook) const {
    std::lock_guard lock(shared_->mutex);
    if (ready_locked()) return true;
    shared_->waiters.link(hook);
    return false;
  }
  void detach(WaitHook& hook) const {
    std::lock_guard lock(shared_->mutex);
    shared_->waiters.unlink(hook);
  }

 private:
  friend class Broadcast<T>;
  Receiver(std::shared_ptr<detail::BroadcastShared<T>> shared, std::uint64_t next)
      : shared_(std::move(shared)), next_(next) {}

  bool ready_locked() const { return next_ != shared_->sent || shared_->closed; }

  std::shared_ptr<detail::BroadcastShared<T>> shared_;
  std::uint64_t next_;
};

}  // namespace tolvarine
