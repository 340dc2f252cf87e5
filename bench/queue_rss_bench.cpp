// Memory over time: a queue with 10,000 subscriptions and 100,000 messages
// runs receive/ack rounds, each on another subscription; the resident size
// after 1,000 rounds over the size after the first 100 says whether a round
// leaves something behind. The file lives in /dev/shm when there is one: the
// figure is about memory, and the set-up is 110,000 durable transactions.
//
// Usage: queue_rss_bench [subscriptions messages rounds]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
#include "queue/receive.h"
#include "runtime/runtime.h"

namespace {

using namespace tolvarine;

// Every failure goes through here and ends the program, so the coroutines below report errors by
// dying rather than by returning false.
[[noreturn]] void die(const std::string& what) { bench::die("queue_rss_bench", what); }

// Loader `who` takes every index congruent to `who` modulo 8; loader 3 creates s3, s11, s19 and so
// on, and publishes messages 3, 11, 19 and so on.
constexpr int kLoaders = 8;

double resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  double size = 0;
  double resident = 0;
  // The first field of statm is the total size and the second the resident size, both in pages;
  // only the second is kept.
  statm >> size >> resident;
  if (!statm) die("cannot read /proc/self/statm");
  // Converts pages to bytes; 25,600 resident pages of 4096 bytes give 100 MiB.
  return resident * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// Loader `who` of kLoaders: its share of the subscriptions and the messages.
asio::awaitable<bool> load(const Queue& queue, int who, int subscriptions, int messages) {
  for (int s = who; s < subscriptions; s += kLoaders) {
    const Json arguments{{"action", "create"},
                         {"stream", "bench"},
                         {"label", "s" + std::to_string(s)},
                         {"start_at", "earliest"}};
    // Each subscription starts at the earliest position, so whichever one a round picks already
    // has messages to receive.
    if (!co_await queue_subscription(queue, arguments)) die("cannot create a subscription");
  }
  for (int n = who; n < messages; n += kLoaders) {
    const Json arguments{{"stream", "bench"},
                         {"idempotency_key", "key-" + std::to_string(n)},
                         {"payload", {{"n", n}, {"text", std::string(80, 't')}}}};
    auto published = co_await queue_publish(queue, arguments);
    if (!published) die(published.error().message);
  }
  co_return true;
}

// Pages through the list 100 at a time, feeding each page's next_after into the next request;
// 10,000 subscriptions take 100 pages.
asio::awaitable<std::vector<std::string>> handles(const Queue& queue, int subscriptions) {
  std::vector<std::string> found;
  std::optional<std::string> after;
  while (found.size() < static_cast<std::size_t>(subscriptions)) {
    Json arguments{{"action", "list"}, {"stream", "bench"}, {"limit", 100}};
    if (after) arguments["after"] = *after;
    auto page = co_await queue_subscription(queue, arguments);
    if (!page) die(page.error().message);
    for (const auto& entry : page->at("subscriptions")) found.push_back(entry.at("handle"));
    // A null next_after ends the listing early, and main then dies because the count falls short.
    if (page->at("next_after").is_null()) break;
    after = page->at("next_after").get<std::string>();
  }
  co_return found;
}

// One receive and the acknowledgement of its batch.
asio::awaitable<bool> round_trip(const Queue& queue, std::string handle) {
  const RequestId id(std::uint64_t{1});
  // With wait false the receive answers at once instead of parking, so a Done outcome is expected.
  const Json receive{{"handle", handle}, {"max_events", 10}, {"max_bytes", 16384}, {"wait", false}};
  auto received = co_await queue_receive(queue, receive, id, false);
  if (!received) die(received.error().message);
  const auto* done = std::get_if<ReceiveOutcome::Done>(&received->value);
  if (done == nullptr || done->result.at("status") != "events") die("a round found no batch");
  // The second call asks for no events and carries the batch_id of the first, acknowledging that
  // batch.
  const Json ack{{"handle", handle}, {"max_events", 0}, {"ack", done->result.at("batch_id")}};
  auto acked = co_await queue_receive(queue, ack, id, false);
  if (!acked) die(acked.error().message);
  co_return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The defaults apply unless all three arguments are given; one or two arguments are ignored.
  const int subscriptions = argc > 3 ? std::atoi(argv[1]) : 10000;
  const int messages = argc > 3 ? std::atoi(argv[2]) : 100000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 1000;
  // The early sample is taken after a tenth of the rounds, at least one: 1000 rounds give 100, and
  // 5 give 1.
  const int first_rounds = std::max(1, rounds / 10);
  const std::filesystem::path base =
      std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  std::string folder = (base / "tolvarine-bench-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, which is why it gets the string's own buffer.
  if (mkdtemp(folder.data()) == nullptr) die("cannot make a temporary folder");
  double after_first = 0;
  double after_all = 0;
  {
    // The runtime and queue live in this block, so they are destroyed before the folder is
    // removed.
    Runtime runtime;
    auto opened = open_queue(folder + "/queue.db", runtime.store_lanes());
    if (!opened) die(opened.error());
    const auto queue = *opened;
    auto create = [](const Queue& queue) -> asio::awaitable<bool> {
      const Json arguments{{"action", "create"}, {"name", "bench"}};
      co_return (co_await queue_stream(queue, arguments)).has_value();
    };
    // The stream must exist before the loaders create subscriptions on it and publish to it.
    if (!runtime.block_on(create(*queue))) die("cannot create the stream");
    std::vector<std::future<bool>> loaders;
    for (int who = 0; who < kLoaders; ++who) {
      // The promise is shared so that the completion handler's copy keeps it alive.
      auto done = std::make_shared<std::promise<bool>>();
      loaders.push_back(done->get_future());
      asio::co_spawn(new_strand(runtime.executor()), load(*queue, who, subscriptions, messages),
                     [done](std::exception_ptr error, bool) {
                       if (error) die("a loader failed");
                       done->set_value(true);
                     });
    }
    // Every loader must finish before the listing, or it would find fewer subscriptions than asked
    // for.
    for (auto& loader : loaders) loader.get();
    const auto all = runtime.block_on(handles(*queue, subscriptions));
    if (all.size() != static_cast<std::size_t>(subscriptions)) die("subscriptions are missing");

    for (int round = 0; round < rounds; ++round) {
      // Round-robin over the handles; with 1000 rounds and 10,000 subscriptions, each round uses a
      // different one.
      runtime.block_on(round_trip(*queue, all[static_cast<std::size_t>(round) % all.size()]));
      // The sample is taken when round index first_rounds - 1 ends, for example index 99.
      if (round + 1 == first_rounds) after_first = resident_bytes();
    }
    after_all = resident_bytes();
  }
  std::filesystem::remove_all(folder);

  std::printf("resident after %d rounds: %.1f MiB, after %d: %.1f MiB\n", first_rounds,
              after_first / (1 << 20), rounds, after_all / (1 << 20));
  // Growth from the early sample to the end; 1.05 allows five percent.
  std::printf("bench queue-rss-growth: %.3f (goal <= 1.05)\n", after_all / after_first);
  return 0;
}
