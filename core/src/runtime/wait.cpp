#include "runtime/wait.h"

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvarine {

namespace {

using IoStrand = asio::strand<asio::io_context::executor_type>;
using ContinuationStrand = std::decay_t<decltype(asio::prefer(std::declval<IoStrand>(),
                                                              asio::execution::relationship.continuation))>;

}  // namespace

// A channel of capacity one holds a wake that arrives before the wait starts.
// Its receive operation is owned by the channel's service: it completes on the
// waiter's executor, honours the waiter's cancellation slot, and is destroyed
// with the io_context if it is still pending then.
//
// The waiter resumes as a continuation of whatever woke it: a wake sent from a
// worker queues the waiter on that worker, to run once the waker's step ends,
// instead of rousing an idle worker for it (which costs more than the step).
// A wake from any other thread (a blocking lane) rouses a worker as usual.
// Waiters on a strand of the io_context (every task's) get the strand's own
// type, which spares the type-erased executor's copies on every wake.
struct Parking::Channel {
  explicit Channel(const asio::any_io_executor& executor) : channel(executor, 1) {
    if (const auto* strand = executor.target<IoStrand>()) {
      strand_resume.emplace(asio::prefer(*strand, asio::execution::relationship.continuation));
    } else {
      resume = asio::prefer(executor, asio::execution::relationship.continuation);
    }
  }
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  std::optional<ContinuationStrand> strand_resume;
  asio::any_io_executor resume;
};

Parking::Parking(const asio::any_io_executor& executor) : channel_(std::make_shared<Channel>(executor)) {}

Parking::~Parking() = default;

// The only errors are the channel's own: cancellation of this wait. Tokens are
// named first: g++ 12 mishandles temporaries inside co_await expressions.
asio::awaitable<bool> Parking::wait() {
  if (channel_->strand_resume) {
    auto token = asio::bind_executor(*channel_->strand_resume, asio::as_tuple(asio::use_awaitable));
    auto [error] = co_await channel_->channel.async_receive(token);
    co_return !error;
  }
  auto token = asio::bind_executor(channel_->resume, asio::as_tuple(asio::use_awaitable));
  auto [error] = co_await channel_->channel.async_receive(token);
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
