#include "runtime/wait.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvarine {

// A channel of capacity one holds a wake that arrives before the wait starts.
// Its receive operation is owned by the channel's service: it completes on the
// waiter's executor, honours the waiter's cancellation slot, and is destroyed
// with the io_context if it is still pending then.
struct Parking::Channel {
  explicit Channel(const asio::any_io_executor& executor) : channel(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

Parking::Parking(const asio::any_io_executor& executor) : channel_(std::make_shared<Channel>(executor)) {}

Parking::~Parking() = default;

asio::awaitable<bool> Parking::wait() {
  auto [error] = co_await channel_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  // The only errors are the channel's own: cancellation of this wait.
  co_return !error;
}

void WaiterList::link(WaitHook& hook) noexcept {
  hook.prev_ = nullptr;
  hook.next_ = head_;
  if (head_ != nullptr) head_->prev_ = &hook;
  head_ = &hook;
  hook.linked_ = true;
  ++size_;
}

void WaiterList::unlink(WaitHook& hook) noexcept {
  if (!hook.linked_) return;
  if (hook.prev_ != nullptr) {
    hook.prev_->next_ = hook.next_;
  } else {
    head_ = hook.next_;
  }
  if (hook.next_ != nullptr) hook.next_->prev_ = hook.prev_;
  hook.prev_ = hook.next_ = nullptr;
  hook.linked_ = false;
  --size_;
}

void WaiterList::take_all(WakeBatch& wakes) {
  while (head_ != nullptr) {
    WaitHook& hook = *head_;
    unlink(hook);
    // The waiter may detach and go as soon as the lock is released; the copy
    // keeps its channel alive until the wake is delivered.
    wakes.channels_.push_back(hook.parking_->channel_);
  }
}

void WakeBatch::wake() noexcept {
  for (auto& channel : channels_) {
    // A full channel already holds a wake; nothing to add.
    (void)channel->channel.try_send(boost::system::error_code{});
  }
  channels_.clear();
}

}  // namespace tolvarine
