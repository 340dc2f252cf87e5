// Cancellation tokens: a flag that is set once and wakes whoever waits on it.
//
// Copies of a token share one flag. child() makes a token that is cancelled
// with its parent (and with every ancestor) but whose own cancellation leaves
// the parent alone. CancellationGuard cancels its token when it is destroyed,
// so whatever watches the token ends with the guard's owner. Thread-safe.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait.h"

namespace tolvarine {

namespace detail {
struct CancelShared;
}

class CancellationToken {
 public:
  // A new token, not linked to any other.
  CancellationToken();

  // Idempotent; cancels every child too.
  void cancel() const;
  bool is_cancelled() const;

  // Completes once the token is cancelled (at once if it is). Throws
  // system_error(operation_aborted) when the awaiting coroutine is cancelled.
  asio::awaitable<void> cancelled() const;

  // Born cancelled when this token already is.
  CancellationToken child() const;

  // As a source of first_ready: ready once cancelled.
  bool ready() const { return is_cancelled(); }
  bool attach(WaitHook& hook) const;
  void detach(WaitHook& hook) const;

  // For tests: tasks parked on this token, and children still alive.
  std::size_t waiter_count() const;
  std::size_t child_count() const;

 private:
  explicit CancellationToken(std::shared_ptr<detail::CancelShared> shared);
  std::shared_ptr<detail::CancelShared> shared_;
};

class CancellationGuard {
 public:
  explicit CancellationGuard(CancellationToken token) : token_(std::move(token)) {}
  ~CancellationGuard() {
    if (armed_) token_.cancel();
  }
  CancellationGuard(CancellationGuard&& other) noexcept : token_(other.token_), armed_(other.armed_) {
    other.armed_ = false;
  }
  CancellationGuard& operator=(CancellationGuard&&) = delete;
  CancellationGuard(const CancellationGuard&) = delete;
  CancellationGuard& operator=(const CancellationGuard&) = delete;

  const CancellationToken& token() const { return token_; }

 private:
  CancellationToken token_;
  bool armed_ = true;
};

}  // namespace tolvarine
