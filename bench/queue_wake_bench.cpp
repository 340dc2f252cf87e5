// Publish-to-wake latency: a receive waits on a stream, then a message is
// published on it; the time from the publish call to the receive's result.
// The path holds three durable transactions (the publish, sealing the batch,
// sending it), so three lone publishes is its floor; the ratio of its median
// to the median lone publish, measured in the same run, says how much the
// wake-up and the hops add. The p99 is printed beside it.
//
// Usage: queue_wake_bench [rounds]   (default 300)
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/inbox_address.h"
#include "api/json.h"
#include "plain_inserts.h"
#include "queue/inbox.h"
#include "queue/operations.h"
#include "queue/publish.h"
#include "queue/queue.h"
#include "queue/receive.h"
#include "runtime/runtime.h"

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;
using namespace tolvarine;

[[noreturn]] void die(const std::string& what) { bench::die("queue_wake_bench", what); }

Json payload_of(int n) { return Json{{"n", n}, {"kind", "status"}, {"text", std::string(80, 't')}}; }

asio::awaitable<bool> publish(const Queue& queue, std::string stream, int n) {
  const Json arguments{{"stream", stream},
                       {"idempotency_key", "key-" + std::to_string(n)},
                       {"payload", payload_of(n)}};
  auto published = co_await queue_publish(queue, arguments);
  if (!published) die(published.error().message);
  co_return true;
}

asio::awaitable<std::int64_t> stream_of(const Queue& queue, std::string handle) {
  auto target = co_await lookup_inbox(queue, std::string(kInboxUriPrefix) + handle);
  if (!target) die(target.error().message);
  co_return target->stream_id;
}

asio::awaitable<std::string> prepare(const Queue& queue) {
  for (const char* name : {"wake", "lone"}) {
    const Json arguments{{"action", "create"}, {"name", name}};
    if (!co_await queue_stream(queue, arguments)) die("cannot create a stream");
  }
  const Json arguments{{"action", "create"}, {"stream", "wake"}, {"label", "waiter"}};
  auto created = co_await queue_subscription(queue, arguments);
  if (!created) die(created.error().message);
  co_return created->at("handle").get<std::string>();
}

// Claims the subscription (acknowledging the last batch) and starts to wait;
// then the wait's result time.
struct Receiver {
  const Queue& queue;
  std::string handle;
  std::optional<std::string> ack;
  std::shared_ptr<ReceiveRequest> request;

  asio::awaitable<bool> begin() {
    Json arguments{{"handle", handle}, {"max_events", 10}, {"max_bytes", 16384}};
    if (ack) arguments["ack"] = *ack;
    const RequestId id(std::uint64_t{1});
    auto outcome = co_await queue_receive(queue, arguments, id, false);
    if (!outcome) die(outcome.error().message);
    auto* wait = std::get_if<ReceiveOutcome::Wait>(&outcome->value);
    if (wait == nullptr) die("the receive found something before the publish");
    request = wait->request;
    co_return true;
  }

  asio::awaitable<Clock::time_point> finish() {
    auto result = co_await wait_for_commit(request, CancellationToken());
    const auto at = Clock::now();
    if (!result) die(result.error().message);
    if (result->at("status") != "events") die("woken without a batch: " + compact(*result));
    ack = result->at("batch_id").get<std::string>();
    co_return at;
  }
};

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = std::max(10, argc > 1 ? std::atoi(argv[1]) : 300);
  std::string folder = (std::filesystem::temp_directory_path() / "tolvarine-bench-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) die("cannot make a temporary folder");
  std::vector<double> wakes;
  std::vector<double> lone;
  {
    Runtime runtime;
    auto opened = open_queue(folder + "/queue.db", runtime.store_lanes());
    if (!opened) die(opened.error());
    const auto queue = *opened;
    Receiver receiver{.queue = *queue, .handle = runtime.block_on(prepare(*queue)), .ack = {}, .request = {}};
    const auto stream_id = runtime.block_on(stream_of(*queue, receiver.handle));
    for (int round = 0; round < rounds; ++round) {
      // A lone publish on a stream nobody watches.
      auto start = Clock::now();
      runtime.block_on(publish(*queue, "lone", round));
      lone.push_back(Micros(Clock::now() - start).count());

      runtime.block_on(receiver.begin());
      auto woken = std::make_shared<std::promise<Clock::time_point>>();
      auto result = woken->get_future();
      asio::co_spawn(new_strand(runtime.executor()), receiver.finish(),
                     [woken](std::exception_ptr error, Clock::time_point at) {
                       if (error) die("the wait failed");
                       woken->set_value(at);
                     });
      // Publish only once the receive is parked on the commit signal.
      while (queue->signals()->commit_waiter_count(stream_id) == 0) std::this_thread::yield();
      start = Clock::now();
      runtime.block_on(publish(*queue, "wake", round));
      wakes.push_back(Micros(result.get() - start).count());
    }
  }
  std::filesystem::remove_all(folder);

  const double lone_p50 = percentile(lone, 0.5);
  const double wake_p50 = percentile(wakes, 0.5);
  const double wake_p99 = percentile(wakes, 0.99);
  std::printf("lone publish: p50 %.0f us over %d\n", lone_p50, rounds);
  std::printf("publish to wake: p50 %.0f us, p99 %.0f us over %d\n", wake_p50, wake_p99, rounds);
  std::printf("bench wake-p50-over-publish: %.2f (goal <= 3.3) p99 over publish %.2f\n",
              wake_p50 / lone_p50, wake_p99 / lone_p50);
  return 0;
}
