// Publishing through the queue (tool arguments in, result out: parsing,
// checks, digest, size measure, the hops to and from the writer's lane and the
// signal) against plain single-row durable transactions on the same kind of
// file in the same run (plain_inserts.h). The ratio is the share of the disk's
// transaction rate that the queue keeps while several agents publish at once,
// as they do in use: all writes queue on the one writer lane, so the rate
// cannot pass the disk's, but the hops of one publish overlap with another's
// transaction, which the lane starts as soon as the one before it ends. A
// lone publisher, which waits for every hop, is printed beside it. Neither has
// a goal: a publish writes several b-trees, so a one-row insert is no limit
// it could reach (mcp_publish_bench measures against the store's own publish).
//
// Usage: queue_publish_bench [messages]   (default 4000 of each kind)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "api/json.h"
#include "plain_inserts.h"
#include "queue/operations.h"
#include "queue/publish.h"
#include "queue/queue.h"
#include "runtime/runtime.h"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using namespace tolvarine;

// The two kinds alternate in short blocks, so that a change in the disk's
// pace falls on both alike.
constexpr int kBlock = 50;

[[noreturn]] void die(const std::string& what) { bench::die("queue_publish_bench", what); }

Json payload_of(int n) { return Json{{"n", n}, {"kind", "status"}, {"text", std::string(80, 't')}}; }

// Publishes n, n + step, n + 2 step... below `end` one after the other.
asio::awaitable<bool> publish_some(const Queue& queue, int first, int end, int step) {
  for (int n = first; n < end; n += step) {
    const Json arguments{{"stream", "bench"},
                         {"idempotency_key", "key-" + std::to_string(n)},
                         {"payload", payload_of(n)}};
    auto published = co_await queue_publish(queue, arguments);
    if (!published) die(published.error().message);
    if (!published->commit) die("a publish stored nothing");
  }
  co_return true;
}

// One block of publishes by `publishers` concurrent tasks; the block's time.
double publish_block(Runtime& runtime, const Queue& queue, int first, int publishers) {
  const auto start = Clock::now();
  std::vector<std::future<bool>> running;
  for (int p = 0; p < publishers; ++p) {
    auto done = std::make_shared<std::promise<bool>>();
    running.push_back(done->get_future());
    asio::co_spawn(new_strand(runtime.executor()), publish_some(queue, first + p, first + kBlock, publishers),
                   [done](std::exception_ptr error, bool) {
                     if (error) die("a publisher failed");
                     done->set_value(true);
                   });
  }
  for (auto& one : running) one.get();
  return Seconds(Clock::now() - start).count();
}

asio::awaitable<bool> create_stream(const Queue& queue) {
  const Json arguments{{"action", "create"}, {"name", "bench"}};
  co_return (co_await queue_stream(queue, arguments)).has_value();
}

}  // namespace

int main(int argc, char** argv) {
  const int blocks = std::max(1, (argc > 1 ? std::atoi(argv[1]) : 4000) / kBlock);
  constexpr int kPublishers = 8;
  std::string folder = (std::filesystem::temp_directory_path() / "tolvarine-bench-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) die("cannot make a temporary folder");
  Seconds plain_time{0};
  double concurrent_seconds = 0;
  double lone_seconds = 0;
  {
    Runtime runtime;
    bench::PlainInserts plain(folder + "/plain.db");
    auto opened = open_queue(folder + "/queue.db", runtime.store_lanes());
    if (!opened) die(opened.error());
    const auto queue = *opened;
    if (!runtime.block_on(create_stream(*queue))) die("cannot create the stream");
    for (int block = 0; block < blocks; ++block) {
      const int first = 3 * block * kBlock;
      const auto start = Clock::now();
      for (int n = first; n < first + kBlock; ++n) plain.insert(compact(payload_of(n)));
      plain_time += Clock::now() - start;
      concurrent_seconds += publish_block(runtime, *queue, first + kBlock, kPublishers);
      lone_seconds += publish_block(runtime, *queue, first + 2 * kBlock, 1);
    }
  }
  std::filesystem::remove_all(folder);

  const int messages = blocks * kBlock;
  const double plain_rate = messages / plain_time.count();
  const double concurrent_rate = messages / concurrent_seconds;
  const double lone_rate = messages / lone_seconds;
  std::printf("plain insert transactions: %.0f/s over %d\n", plain_rate, messages);
  std::printf("queue_publish, %d publishers: %.0f/s over %d\n", kPublishers, concurrent_rate, messages);
  std::printf("queue_publish, one publisher: %.0f/s over %d\n", lone_rate, messages);
  std::printf("bench queue-publish-ratio: %.2f (no goal), one publisher %.2f\n",
              concurrent_rate / plain_rate, lone_rate / plain_rate);
  return 0;
}
