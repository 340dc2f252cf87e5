/*
 * Callers block on one condition variable until the held flag clears, and hold() sets that flag
 * under the same mutex.
 */
#include "runtime/hold_gate.h"

namespace tolvarine {

void HoldGate::pass() {
  std::unique_lock lock(mutex_);
  opened_.wait(lock, [this] { return !held_; });
}

void HoldGate::hold() {
  std::unique_lock lock(mutex_);
  opened_.wait(lock, [this] { return !held_; });
  held_ = true;
}

void HoldGate::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  // Wakes every waiter; of several waiting hold() calls, the first to retake the mutex wins and
  // the rest wait again.
  opened_.notify_all();
}

}  // namespace tolvarine
