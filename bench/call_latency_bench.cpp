// One client's round trips over the real server against the references
// they are built on, each measured in the same run:
// - a `stream` list (one short read on the reader's lane) against a ping,
//   which the connection answers without any other task: what the hops to
//   the lane and back, and the tool's own work, add to a bare round trip;
// - a publish (one durable transaction on the writer's lane) against the
//   queue's own publish of the same message in this process, on a file in the
//   same folder: what HTTP, the session and the tool layer add to it.
// The kinds take turns in short blocks, so that a change in the machine's or
// the disk's pace falls on all alike; each figure is a median. An empty round
// trip to the reader's lane, timed in this process, is printed beside them:
// the share of a read call's cost that is the two thread hand-offs of every
// store call.
//
// Usage: call_latency_bench [rounds]   (default 1600 of each kind)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "api/json.h"
#include "mcp_session.h"
#include "queue/operations.h"
#include "queue/publish.h"
#include "queue/queue.h"
#include "runtime/runtime.h"
#include "server_process.h"
#include "shm_folder.h"

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;
using namespace tolvarine;

constexpr int kBlock = 32;

[[noreturn]] void die(const std::string& what) { bench::die("call_latency_bench", what); }

// The database on the disk: the publishes are durable commits.
struct TempDir : bench::ShmFolder {
  TempDir() : ShmFolder(false) {}
};

Json payload_of(int n) { return Json{{"n", n}, {"kind", "status"}, {"text", std::string(80, 't')}}; }

Json publish_arguments(int n) {
  return Json{{"stream", "lone"}, {"idempotency_key", "key-" + std::to_string(n)}, {"payload", payload_of(n)}};
}

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

template <class Call>
void time_block(std::vector<double>& samples, Call call) {
  for (int i = 0; i < kBlock; ++i) {
    const auto start = Clock::now();
    call(i);
    samples.push_back(Micros(Clock::now() - start).count());
  }
}

// The queue's publish timed around its own await, as its caller sees it.
asio::awaitable<double> queue_publish_micros(const Queue& queue, int n) {
  const Json arguments = publish_arguments(n);
  const auto start = Clock::now();
  auto published = co_await queue_publish(queue, arguments);
  const double micros = Micros(Clock::now() - start).count();
  if (!published || !published->commit) die("the queue's publish stored nothing");
  co_return micros;
}

// A round trip to the reader's lane and back with nothing to do there: the
// two thread hand-offs that every store call makes, whatever it reads.
asio::awaitable<double> lane_round_trip_micros(BlockingLane& lane) {
  auto nothing = [] { return 0; };
  const auto start = Clock::now();
  auto done = co_await run_blocking(lane, std::move(nothing));
  const double micros = Micros(Clock::now() - start).count();
  if (!done) die("the lane refused an empty task");
  co_return micros;
}

asio::awaitable<bool> create_stream(const Queue& queue) {
  const Json arguments{{"action", "create"}, {"name", "lone"}};
  co_return (co_await queue_stream(queue, arguments)).has_value();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 1600;
  if (rounds < kBlock || rounds > 1'000'000) die("rounds: 32 to 1000000");
  TempDir dir;
  bench::ServerProcess server(bench::server_program(), dir.file("server.db"));
  bench::McpSession client(server.port());
  client.call("stream", Json{{"action", "create"}, {"name", "lone"}});

  Runtime runtime;
  auto opened = open_queue(dir.file("queue.db"), runtime.store_lanes());
  if (!opened) die(opened.error());
  const auto queue = *opened;
  if (!runtime.block_on(create_stream(*queue))) die("cannot create the stream");

  const Json list{{"action", "list"}};
  std::vector<double> pings, lists, publishes, queue_publishes, lane_trips;
  int key = 0;
  // The first block of each kind warms its path up and is not counted.
  for (int done = -kBlock; done < rounds; done += kBlock) {
    std::vector<double> ping_block, list_block, publish_block, queue_block, lane_block;
    time_block(ping_block, [&](int) { client.ping(); });
    time_block(list_block, [&](int) { client.call("stream", list); });
    time_block(publish_block, [&](int i) { client.call("publish", publish_arguments(key + i)); });
    for (int i = 0; i < kBlock; ++i) queue_block.push_back(runtime.block_on(queue_publish_micros(*queue, key + i)));
    for (int i = 0; i < kBlock; ++i) {
      lane_block.push_back(runtime.block_on(lane_round_trip_micros(runtime.store_lanes().reads)));
    }
    key += kBlock;
    if (done < 0) continue;
    for (auto [all, block] : {std::pair{&pings, &ping_block}, std::pair{&lists, &list_block},
                              std::pair{&publishes, &publish_block}, std::pair{&queue_publishes, &queue_block},
                              std::pair{&lane_trips, &lane_block}}) {
      all->insert(all->end(), block->begin(), block->end());
    }
  }

  const double ping = median(pings);
  const double read = median(lists);
  const double publish = median(publishes);
  const double queue_publish = median(queue_publishes);
  std::printf("p50 over %d rounds: ping %.0f us, stream list %.0f us, publish %.0f us, queue's publish %.0f us\n",
              rounds, ping, read, publish, queue_publish);
  const double lane_trip = median(lane_trips);
  std::printf("p50 of an empty round trip to the reader's lane: %.0f us, %.0f%% of what a stream list adds to a ping\n",
              lane_trip, 100 * lane_trip / (read - ping));
  std::printf("bench read-call-over-ping: %.2f (goal <= 2)\n", read / ping);
  std::printf("bench lone-publish-over-queue: %.2f (goal <= 1.5)\n", publish / queue_publish);
  return 0;
}
