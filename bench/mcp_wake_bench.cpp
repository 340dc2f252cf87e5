// Publish-to-wake over the real server: one agent's receive waits (wait
// true) in its own session, another agent publishes, and the time from the
// publish leaving the publisher to the woken receive's answer arriving is
// one sample. Its median is compared with the median round trip of a lone
// publish (no receive waiting on its stream) taken in the same run, rounds
// of both kinds alternating. A wake costs the publish's own transaction and
// then the waiting receive's seal and send, so about three transactions
// against the lone publish's one.
//
// The publisher starts a round only once the receive is parked: it asks for
// the subscription listing until the subscription shows "waiting" true.
//
// Usage: mcp_wake_bench [rounds]   (default 400)
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/json.h"
#include "mcp_session.h"
#include "plain_inserts.h"
#include "server_process.h"
#include "shm_folder.h"

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;
using tolvarine::Json;

[[noreturn]] void die(const std::string& what) { bench::die("mcp_wake_bench", what); }

// The database on the disk: these figures are about durable commits.
struct TempDir : bench::ShmFolder {
  TempDir() : ShmFolder(false) {}
};

bool listed_waiting(bench::McpSession& session) {
  const Json listed = session.call("subscription", Json{{"action", "list"}, {"stream", "wake"}});
  for (const Json& entry : listed.at("subscriptions")) {
    if (entry.at("label") == "sleeper") return entry.at("waiting").get<bool>();
  }
  die("the sleeper is not listed");
}

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

Json publish_arguments(const char* stream, int n) {
  return Json{{"stream", stream}, {"idempotency_key", "key-" + std::to_string(n)}, {"payload", Json{{"n", n}}}};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 400;
  if (rounds < 10 || rounds > 100'000) die("rounds: 10 to 100000");
  TempDir dir;
  bench::ServerProcess server(bench::server_program(), dir.file("server.db"));

  bench::McpSession publisher(server.port());
  bench::McpSession sleeper(server.port());
  publisher.call("stream", Json{{"action", "create"}, {"name", "wake"}});
  publisher.call("stream", Json{{"action", "create"}, {"name", "lone"}});
  const Json created = sleeper.call(
      "subscription", Json{{"action", "create"}, {"stream", "wake"}, {"label", "sleeper"}, {"start_at", "latest"}});
  const std::string handle = created.at("handle");

  std::vector<double> wakes;
  std::vector<double> lone;
  std::optional<std::string> ack;
  // The first rounds warm both paths up and are not counted.
  const int warm_up = 10;
  for (int round = 0; round < rounds + warm_up; ++round) {
    Json receive{{"handle", handle}, {"max_events", 10}, {"max_bytes", 16384}, {"wait", true}};
    if (ack) receive["ack"] = *ack;
    std::atomic<bool> done{false};
    Clock::time_point woken;
    Json received;
    std::thread waiting([&] {
      received = sleeper.call("receive", receive);
      woken = Clock::now();
      done = true;
    });
    while (!listed_waiting(publisher)) {
      if (done) die("the receive did not wait: " + received.dump());
    }
    const auto sent = Clock::now();
    publisher.call("publish", publish_arguments("wake", round));
    waiting.join();
    if (received.at("wait").at("ended_by") != "commit") die("not woken by the commit: " + received.dump());
    ack = received.at("batch_id").get<std::string>();

    const auto start = Clock::now();
    publisher.call("publish", publish_arguments("lone", round));
    const auto answered = Clock::now();
    if (round >= warm_up) {
      wakes.push_back(Micros(woken - sent).count());
      lone.push_back(Micros(answered - start).count());
    }
  }
  const double wake_p50 = median(wakes);
  const double lone_p50 = median(lone);
  std::printf("publish to wake p50 %.0f us, lone publish p50 %.0f us, %d rounds\n", wake_p50, lone_p50, rounds);
  std::printf("bench mcp-wake-p50-over-publish: %.2f (goal <= 3.3)\n", wake_p50 / lone_p50);
  return 0;
}
