// Listing pages that the byte limit cuts short, through the queue as the
// server calls it (arguments in, the reader's lane, the cut, JSON out): a
// subscription list with limit 100 over 100 subscriptions of one stream that
// carry about 1 KB of metadata each, of which only a few fit a page; and,
// beside it, a stream list with limit 100 over 100 streams with names of 120
// bytes, of which about two thirds fit. The cut must cost about one
// serialization of the rows read, however many of them it drops, and run
// after the reader connection is released: beside the figure, how long the
// read alone takes on the reader's lane. The database is on the disk, as in
// service.
//
// Usage: metadata_list_bench [rounds]   (default 200 of each kind)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "api/json.h"
#include "plain_inserts.h"
#include "queue/operations.h"
#include "queue/queue.h"
#include "queue/store_calls.h"
#include "runtime/runtime.h"
#include "shm_folder.h"

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;
using namespace tolvarine;

constexpr int kRows = 100;

[[noreturn]] void die(const std::string& what) { bench::die("metadata_list_bench", what); }

// On the disk, not in /dev/shm: the figure is about the reads of a service.
struct TempDir : bench::ShmFolder {
  TempDir() : ShmFolder(false) {}
};

std::string three_digits(int n) {
  std::string digits = std::to_string(1000 + n);
  return digits.substr(1);
}

// Metadata as an agent might describe itself, 1000 to 1024 bytes as compact
// text, with some characters that need escaping in the tool result's text.
Json metadata_of(int n) {
  Json metadata{{"role", "worker"},
                {"n", n},
                {"skills", Json::array({"read", "write", "review"})},
                {"note", "says \"hello\"\nand waits"}};
  const std::size_t base = compact(metadata).size() + std::string(R"(,"about":"")").size();
  metadata["about"] = std::string(1010 - base, 'a' + n % 26);
  return metadata;
}

asio::awaitable<void> seed(const Queue& queue) {
  const Json stream{{"action", "create"}, {"name", "agents"}};
  if (auto created = co_await queue_stream(queue, stream); !created) die(created.error().message);
  for (int n = 0; n < kRows; ++n) {
    const Json subscription{{"action", "create"},
                            {"stream", "agents"},
                            {"label", "agent-" + three_digits(n)},
                            {"metadata", metadata_of(n)}};
    if (auto created = co_await queue_subscription(queue, subscription); !created) {
      die(created.error().message);
    }
    const Json named{{"action", "create"}, {"name", three_digits(n) + std::string(117, 's')}};
    if (auto created = co_await queue_stream(queue, named); !created) die(created.error().message);
  }
}

struct Timed {
  double millis;
  std::size_t entries;
};

asio::awaitable<Timed> list_subscriptions(const Queue& queue) {
  const Json arguments{{"action", "list"}, {"stream", "agents"}, {"limit", kRows}};
  const auto start = Clock::now();
  auto listed = co_await queue_subscription(queue, arguments);
  const double millis = Millis(Clock::now() - start).count();
  if (!listed) die(listed.error().message);
  co_return Timed{millis, listed->at("subscriptions").size()};
}

asio::awaitable<Timed> list_streams(const Queue& queue) {
  const Json arguments{{"action", "list"}, {"limit", kRows}};
  const auto start = Clock::now();
  auto listed = co_await queue_stream(queue, arguments);
  const double millis = Millis(Clock::now() - start).count();
  if (!listed) die(listed.error().message);
  co_return Timed{millis, listed->at("streams").size()};
}

// The subscription list's part on the reader's lane alone (its rows, read
// and parsed, and the hops to the lane and back): what the list holds the
// reader connection for.
asio::awaitable<Timed> read_subscription_rows(const Queue& queue) {
  auto read = [](StoreReader& store) {
    return store.list_subscriptions("agents", std::nullopt, kRows, HandleSet());
  };
  const auto start = Clock::now();
  auto rows = co_await run_on_reader(queue, std::move(read));
  const double millis = Millis(Clock::now() - start).count();
  if (!rows) die(rows.error().message);
  co_return Timed{millis, rows->entries.size()};
}

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  if (rounds < 1 || rounds > 1'000'000) die("rounds: 1 to 1000000");
  TempDir dir;
  Runtime runtime;
  auto opened = open_queue(dir.file("queue.db"), runtime.store_lanes());
  if (!opened) die(opened.error());
  const auto queue = *opened;
  runtime.block_on(seed(*queue));

  std::vector<double> subscription_lists, stream_lists, reads;
  std::size_t subscription_entries = 0, stream_entries = 0;
  // The first round of each kind warms the path up and is not counted.
  for (int round = -1; round < rounds; ++round) {
    const Timed subscriptions = runtime.block_on(list_subscriptions(*queue));
    const Timed streams = runtime.block_on(list_streams(*queue));
    const Timed read = runtime.block_on(read_subscription_rows(*queue));
    if (read.entries != kRows) die("the reader did not read every row");
    if (subscriptions.entries == 0 || streams.entries == 0) die("a page came back empty");
    subscription_entries = subscriptions.entries;
    stream_entries = streams.entries;
    if (round < 0) continue;
    subscription_lists.push_back(subscriptions.millis);
    stream_lists.push_back(streams.millis);
    reads.push_back(read.millis);
  }

  std::printf("p50 over %d rounds: subscription list %.3f ms (%zu of %d entries fit), stream list %.3f ms (%zu of %d)\n",
              rounds, median(subscription_lists), subscription_entries, kRows, median(stream_lists),
              stream_entries, kRows);
  std::printf("p50 of the subscription list's read on the reader's lane alone: %.3f ms\n", median(reads));
  std::printf("bench metadata-list-ms: %.3f (goal <= 5)\n", median(subscription_lists));
  std::printf("bench long-name-stream-list-ms: %.3f (no goal)\n", median(stream_lists));
  return 0;
}
