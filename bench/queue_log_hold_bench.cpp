// How long restarting the write-ahead log holds reads off, in process: four
// loops keep the reader connection busy with inbox checks back to back (each
// scans the whole stream, as an inbox watcher does) while one publisher
// commits messages for nobody, for the given time. The log keeper restarts
// the log each time its file passes the threshold. The figure is the longest
// time the reader connection sat idle for that once: reads run one after
// another on it, so that is the most any read waited beyond the read ahead
// of it. Beside it: how long the writer waited for the read in progress to
// end. The database is on the disk, where the sync inside the hold costs
// what it costs in service.
//
// Usage: queue_log_hold_bench [seconds]   (default 30)
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "api/json.h"
#include "plain_inserts.h"
#include "queue/operations.h"
#include "queue/publish.h"
#include "queue/queue.h"
#include "queue/store_calls.h"
#include "runtime/runtime.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tolvarine;

[[noreturn]] void die(const std::string& what) { bench::die("queue_log_hold_bench", what); }

constexpr int kReadLoops = 4;

struct Shared {
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::atomic<std::int64_t> slowest_read_ns{0};
};

asio::awaitable<void> read_loop(const Queue& queue, std::string handle, Shared& shared) {
  while (!shared.stop) {
    auto check = [handle](StoreReader& store) { return store.scan_inbox(handle, 0, {}, 1, std::nullopt); };
    const auto start = Clock::now();
    auto answer = co_await run_on_reader(queue, std::move(check));
    const std::int64_t took = std::chrono::nanoseconds(Clock::now() - start).count();
    if (!answer) die(answer.error().message);
    if (took > shared.slowest_read_ns) shared.slowest_read_ns = took;
    ++shared.reads;
  }
}

asio::awaitable<std::string> prepare(const Queue& queue) {
  const Json stream{{"action", "create"}, {"name", "load"}};
  if (!co_await queue_stream(queue, stream)) die("cannot create the stream");
  const Json subscription{{"action", "create"}, {"stream", "load"}, {"label", "me"}};
  auto created = co_await queue_subscription(queue, subscription);
  if (!created) die(created.error().message);
  co_return created->at("handle").get<std::string>();
}

asio::awaitable<void> publish(const Queue& queue, long n, std::string pad) {
  const Json arguments{{"stream", "load"},
                       {"idempotency_key", "k" + std::to_string(n)},
                       {"to", "nobody"},
                       {"payload", {{"n", n}, {"pad", std::move(pad)}}}};
  auto published = co_await queue_publish(queue, arguments);
  if (!published) die(published.error().message);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  if (seconds < 1 || seconds > 3600) die("seconds: 1 to 3600");
  std::string folder = (std::filesystem::temp_directory_path() / "tolvarine-bench-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) die("cannot make a temporary folder");
  long publishes = 0;
  std::uint64_t restarts = 0;
  double longest_hold_ms = 0;
  double longest_reader_wait_ms = 0;
  double peak_mib = 0;
  Shared shared;
  {
    Runtime runtime;
    auto opened = open_queue(folder + "/queue.db", runtime.store_lanes());
    if (!opened) die(opened.error());
    const auto queue = *opened;
    const std::string handle = runtime.block_on(prepare(*queue));
    std::vector<std::future<void>> loops;
    for (int i = 0; i < kReadLoops; ++i) {
      auto done = std::make_shared<std::promise<void>>();
      loops.push_back(done->get_future());
      asio::co_spawn(new_strand(runtime.executor()), read_loop(*queue, handle, shared),
                     [done](std::exception_ptr) { done->set_value(); });
    }
    const std::string log = folder + "/queue.db-wal";
    const std::string pad(4000, 'p');
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      runtime.block_on(publish(*queue, publishes, pad));
      ++publishes;
      std::error_code error;
      const auto size = std::filesystem::file_size(log, error);
      if (!error) peak_mib = std::max(peak_mib, static_cast<double>(size) / (1024.0 * 1024.0));
    }
    shared.stop = true;
    for (auto& loop : loops) loop.wait();
    restarts = queue->writer()->log.restarts();
    const auto& keeper = queue->writer()->log;
    longest_hold_ms = std::chrono::duration<double, std::milli>(keeper.longest_hold()).count();
    longest_reader_wait_ms = std::chrono::duration<double, std::milli>(keeper.longest_reader_wait()).count();
  }
  std::filesystem::remove_all(folder);

  std::printf("%ld publishes and %ld inbox checks in %d s; log restarted %llu times, peak %.1f MiB; "
              "slowest check (its queueing included) %.1f ms\n",
              publishes, shared.reads.load(), seconds, static_cast<unsigned long long>(restarts), peak_mib,
              static_cast<double>(shared.slowest_read_ns.load()) / 1e6);
  std::printf("the writer waited at most %.1f ms for a read in progress to end\n", longest_reader_wait_ms);
  std::printf("bench log-restart-read-hold-ms: %.1f (goal <= 50)\n", longest_hold_ms);
  return 0;
}
