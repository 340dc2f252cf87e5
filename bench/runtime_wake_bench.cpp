// Wake-up cost of the runtime's waits.
//
// Two tasks hand a counter back and forth, each waking the other once per
// exchange: through two watch channels (check, park on a fresh Parking, wake,
// re-check), and, as the reference, through two Asio channels that stay
// parked on one another. The ratio is the price of waits that need no
// long-lived wake object and lose no send. Both run on one worker thread, so
// that the figure is the cost of the machinery and not the operating system's
// thread wake-ups, which are the same for both and only add noise.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.h"
#include "runtime/watch.h"

namespace {

using namespace tolvarine;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
constexpr std::uint64_t exchanges = 50000;

template <class T>
std::future<void> start(Runtime& runtime, asio::awaitable<T> task) {
  auto done = std::make_shared<std::promise<void>>();
  auto result = done->get_future();
  asio::co_spawn(new_strand(runtime.executor()), std::move(task), [done](std::exception_ptr) { done->set_value(); });
  return result;
}

asio::awaitable<void> await_at_least(Watch<std::uint64_t>::Receiver& receiver, std::uint64_t target) {
  while (receiver.borrow_and_update() < target) co_await receiver.changed();
}

double watch_seconds() {
  Runtime runtime(1);
  Watch<std::uint64_t> ping(0);
  Watch<std::uint64_t> pong(0);
  auto serve = [&]() -> asio::awaitable<void> {
    auto receiver = ping.subscribe();
    for (std::uint64_t i = 1; i <= exchanges; ++i) {
      co_await await_at_least(receiver, i);
      pong.send_if_greater(i);
    }
  };
  auto call = [&]() -> asio::awaitable<void> {
    auto receiver = pong.subscribe();
    for (std::uint64_t i = 1; i <= exchanges; ++i) {
      ping.send_if_greater(i);
      co_await await_at_least(receiver, i);
    }
  };
  const auto begin = std::chrono::steady_clock::now();
  auto server = start(runtime, serve());
  auto client = start(runtime, call());
  client.wait();
  server.wait();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

double channel_seconds() {
  Runtime runtime(1);
  Channel ping(runtime.executor(), 1);
  Channel pong(runtime.executor(), 1);
  auto serve = [&]() -> asio::awaitable<void> {
    for (std::uint64_t i = 1; i <= exchanges; ++i) {
      co_await ping.async_receive(asio::use_awaitable);
      (void)pong.try_send(boost::system::error_code{});
    }
  };
  auto call = [&]() -> asio::awaitable<void> {
    for (std::uint64_t i = 1; i <= exchanges; ++i) {
      (void)ping.try_send(boost::system::error_code{});
      co_await pong.async_receive(asio::use_awaitable);
    }
  };
  const auto begin = std::chrono::steady_clock::now();
  auto server = start(runtime, serve());
  auto client = start(runtime, call());
  client.wait();
  server.wait();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

}  // namespace

int main() {
  // Best of five, each side, to damp the noise.
  double watch = 1e9;
  double channel = 1e9;
  for (int i = 0; i < 5; ++i) {
    watch = std::min(watch, watch_seconds());
    channel = std::min(channel, channel_seconds());
  }
  std::printf("watch exchange: %.2f us, channel exchange: %.2f us\n", watch / exchanges * 1e6,
              channel / exchanges * 1e6);
  std::printf("bench runtime-watch-wake-ratio: %.2f (goal <= 4)\n", watch / channel);
  return 0;
}
