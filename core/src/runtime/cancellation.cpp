#include "runtime/cancellation.h"

#include <atomic>
#include <mutex>

namespace tolvarine {
namespace detail {

// A node of the token tree. A parent knows its live children through an
// intrusive list guarded by the parent's mutex; a child keeps its parent alive.
// Locks are always taken parent before child, so cancelling down the tree and
// a child leaving its parent cannot deadlock.
struct CancelShared {
  CancelShared() = default;
  explicit CancelShared(std::shared_ptr<CancelShared> parent_node) : parent(std::move(parent_node)) {}

  ~CancelShared() {
    if (!parent) return;
    // A parent cancelling its children holds its mutex while it touches this
    // node, so this node's members stay intact until it has let go.
    std::lock_guard lock(parent->mutex);
    if (prev_sibling != nullptr) {
      prev_sibling->next_sibling = next_sibling;
    } else if (parent->first_child == this) {
      parent->first_child = next_sibling;
    }
    if (next_sibling != nullptr) next_sibling->prev_sibling = prev_sibling;
    --parent->children;
  }

  // The wakes of the whole subtree go out once every lock is released.
  void cancel(WakeBatch& wakes) noexcept {
    std::lock_guard lock(mutex);
    if (cancelled.load(std::memory_order_relaxed)) return;
    cancelled.store(true, std::memory_order_release);
    waiters.take_all(wakes);
    for (CancelShared* child = first_child; child != nullptr; child = child->next_sibling) child->cancel(wakes);
  }

  std::mutex mutex;
  std::atomic<bool> cancelled{false};
  WaiterList waiters;
  std::shared_ptr<CancelShared> parent;
  // Guarded by this node's mutex.
  CancelShared* first_child = nullptr;
  std::size_t children = 0;
  // Guarded by the parent's mutex.
  CancelShared* prev_sibling = nullptr;
  CancelShared* next_sibling = nullptr;
};

}  // namespace detail

namespace {

asio::awaitable<void> wait_cancelled(CancellationToken token) { co_await first_ready(token); }

}  // namespace

CancellationToken::CancellationToken() : shared_(std::make_shared<detail::CancelShared>()) {}

CancellationToken::CancellationToken(std::shared_ptr<detail::CancelShared> shared) : shared_(std::move(shared)) {}

void CancellationToken::cancel() const {
  WakeBatch wakes;
  shared_->cancel(wakes);
}

bool CancellationToken::is_cancelled() const { return shared_->cancelled.load(std::memory_order_acquire); }

asio::awaitable<void> CancellationToken::cancelled() const { return wait_cancelled(*this); }

CancellationToken CancellationToken::child() const {
  auto node = std::make_shared<detail::CancelShared>(shared_);
  std::lock_guard lock(shared_->mutex);
  if (shared_->cancelled.load(std::memory_order_relaxed)) {
    node->cancelled.store(true, std::memory_order_release);
  }
  // Linked even when born cancelled, so that its destructor always unlinks.
  node->next_sibling = shared_->first_child;
  if (shared_->first_child != nullptr) shared_->first_child->prev_sibling = node.get();
  shared_->first_child = node.get();
  ++shared_->children;
  return CancellationToken(std::move(node));
}

bool CancellationToken::attach(WaitHook& hook) const {
  std::lock_guard lock(shared_->mutex);
  if (shared_->cancelled.load(std::memory_order_relaxed)) return true;
  shared_->waiters.link(hook);
  return false;
}

void CancellationToken::detach(WaitHook& hook) const {
  std::lock_guard lock(shared_->mutex);
  shared_->waiters.unlink(hook);
}

std::size_t CancellationToken::waiter_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->waiters.size();
}

std::size_t CancellationToken::child_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->children;
}

}  // namespace tolvarine
