// A watch channel: one value that only rises, a version, and receivers that
// wait for the version to move.
//
// Watch<T> is the sender: it owns the channel's value and closes the channel
// when it is destroyed. Receivers remember the version they have seen; a
// receiver made by subscribe() has seen the current one, so only later sends
// wake it. The version is the source of truth: changed() only waits, it marks
// nothing seen, so a wake consumed by a losing branch of a race loses nothing;
// borrow_and_update() reads the value and marks it seen in one step.
//
// The sender is thread-safe. A receiver belongs to one task at a time; copies
// of it are independent receivers of the same channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait.h"

namespace tolvarine {

enum class WatchEvent {
  changed,  // a version the receiver has not seen exists
  closed,   // the sender is gone and every version was seen
};

namespace detail {

template <class T>
struct WatchShared {
  explicit WatchShared(T initial) : value(std::move(initial)) {}
  mutable std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  WaiterList waiters;
};

}  // namespace detail

template <class T>
class Watch {
 public:
  class Receiver;

  explicit Watch(T initial = T{}) : shared_(std::make_shared<detail::WatchShared<T>>(std::move(initial))) {}
  ~Watch() { close(); }
  Watch(Watch&& other) noexcept = default;
  Watch& operator=(Watch&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Stores `value` and wakes every waiting receiver when it is greater than
  // the current value; otherwise changes nothing and wakes nobody. Returns
  // whether the value changed.
  bool send_if_greater(const T& value) {
    WakeBatch wakes;
    std::lock_guard lock(shared_->mutex);
    if (!(shared_->value < value)) return false;
    shared_->value = value;
    ++shared_->version;
    shared_->waiters.take_all(wakes);
    return true;
  }

  T value() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }

  // A receiver that has seen the current version.
  Receiver subscribe() const {
    std::lock_guard lock(shared_->mutex);
    return Receiver(shared_, shared_->version);
  }

  // Tasks parked on this channel right now (for tests).
  std::size_t waiter_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->waiters.size();
  }

 private:
  void close() noexcept {
    if (!shared_) return;
    WakeBatch wakes;
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    shared_->waiters.take_all(wakes);
  }

  std::shared_ptr<detail::WatchShared<T>> shared_;
};

template <class T>
class Watch<T>::Receiver {
 public:
  // A version this receiver has not seen exists.
  bool has_changed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->version != seen_;
  }

  bool is_closed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->closed;
  }

  // The current value, without marking it seen.
  T borrow() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }

  // The current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(shared_->mutex);
    seen_ = shared_->version;
    return shared_->value;
  }

  // Completes with `changed` as soon as an unseen version exists (at once if
  // one does), or with `closed` once the sender is gone and nothing is unseen.
  // Marks nothing seen. Throws system_error(operation_aborted) when cancelled.
  asio::awaitable<WatchEvent> changed() const { return wait_changed(*this); }

  // As a source of first_ready: ready when changed() would complete at once.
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

  // Tasks parked on this channel right now (for tests).
  std::size_t waiter_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->waiters.size();
  }

 private:
  friend class Watch<T>;
  Receiver(std::shared_ptr<detail::WatchShared<T>> shared, std::uint64_t seen)
      : shared_(std::move(shared)), seen_(seen) {}

  bool ready_locked() const { return shared_->version != seen_ || shared_->closed; }

  // Holds its own copy, so the wait does not depend on the caller's receiver.
  static asio::awaitable<WatchEvent> wait_changed(Receiver self) {
    co_await first_ready(self);
    co_return self.has_changed() ? WatchEvent::changed : WatchEvent::closed;
  }

  std::shared_ptr<detail::WatchShared<T>> shared_;
  std::uint64_t seen_;
};

}  // namespace tolvarine
