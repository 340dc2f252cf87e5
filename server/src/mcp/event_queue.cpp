/*
 * Implements the bounded message queue. Every change happens under one mutex. The waiters it
 * readies are collected into a WakeBatch which, being declared before the lock guard, is destroyed
 * after the lock is released. Readers are roused by a new message or by closing, and writers by a
 * take that frees room or by closing.
 */
#include "mcp/event_queue.h"

#include <utility>

namespace tolvarine {

// A capacity of 0 is raised to 1; otherwise push could never find room and would wait until the
// queue closed.
EventQueue::EventQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

asio::awaitable<bool> EventQueue::push(std::string message) {
  for (;;) {
    {
      WakeBatch wakes;
      std::lock_guard lock(mutex_);
      if (closed_) co_return false;
      if (messages_.size() < capacity_) {
        messages_.push_back(StreamMessage{std::move(message), false, 200});
        readers_.take_all(wakes);
        co_return true;
      }
    }
    // After room appears, the loop checks again from the top, because another pusher may have
    // taken that room first.
    auto room = writable();
    co_await first_ready(room);
  }
}

bool EventQueue::try_push(std::string message) {
  WakeBatch wakes;
  std::lock_guard lock(mutex_);
  if (closed_ || messages_.size() >= capacity_) return false;
  messages_.push_back(StreamMessage{std::move(message), false, 200});
  readers_.take_all(wakes);
  return true;
}

bool EventQueue::finish(StreamMessage answer) {
  WakeBatch wakes;
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  messages_.push_back(std::move(answer));
  closed_ = true;
  readers_.take_all(wakes);
  // Writers are woken as well, so a push waiting for room sees the closed flag and returns false.
  writers_.take_all(wakes);
  return true;
}

std::vector<StreamMessage> EventQueue::take_all() {
  WakeBatch wakes;
  std::lock_guard lock(mutex_);
  std::vector<StreamMessage> taken;
  taken.swap(messages_);
  // Writers are woken only when messages were actually removed, since only then is there new room.
  if (!taken.empty()) writers_.take_all(wakes);
  return taken;
}

void EventQueue::close() {
  WakeBatch wakes;
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  readers_.take_all(wakes);
  writers_.take_all(wakes);
}

bool EventQueue::is_drained() const {
  std::lock_guard lock(mutex_);
  return closed_ && messages_.empty();
}

bool EventQueue::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool EventQueue::Readable::ready() const {
  std::lock_guard lock(queue_.mutex_);
  return queue_.readable_locked();
}
bool EventQueue::Readable::attach(WaitHook& hook) const {
  std::lock_guard lock(queue_.mutex_);
  // Checking and linking under the same lock means a push or close that lands between them cannot
  // be missed.
  if (queue_.readable_locked()) return true;
  queue_.readers_.link(hook);
  return false;
}
void EventQueue::Readable::detach(WaitHook& hook) const {
  std::lock_guard lock(queue_.mutex_);
  queue_.readers_.unlink(hook);
}

bool EventQueue::Writable::ready() const {
  std::lock_guard lock(queue_.mutex_);
  return queue_.writable_locked();
}
bool EventQueue::Writable::attach(WaitHook& hook) const {
  std::lock_guard lock(queue_.mutex_);
  if (queue_.writable_locked()) return true;
  queue_.writers_.link(hook);
  return false;
}
void EventQueue::Writable::detach(WaitHook& hook) const {
  std::lock_guard lock(queue_.mutex_);
  queue_.writers_.unlink(hook);
}

}  // namespace tolvarine
