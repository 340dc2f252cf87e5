// Publishing over the whole MCP path of the real server (HTTP, session,
// dispatch, the publish tool, the store transaction, the JSON answer)
// against plain single-row durable transactions on the same kind of file in
// the same run (plain_inserts.h). Each publish is one durable transaction,
// so the disk's commit rate bounds it; the ratio is the share of that rate
// the whole path keeps while eight agents, each with a session and a stream
// of its own, publish at once. A lone agent, which waits for every hop, is
// printed beside it.
//
// Plain inserts and rounds of publishes alternate in short blocks, so that a
// change in the disk's pace falls on both alike.
//
// Usage: mcp_publish_bench [messages]   (default 4096 of each kind)
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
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
using Seconds = std::chrono::duration<double>;
using tolvarine::Json;

constexpr int kBlock = 64;

[[noreturn]] void die(const std::string& what) { bench::die("mcp_publish_bench", what); }

Json payload_of(int n) { return Json{{"n", n}, {"kind", "status"}, {"text", std::string(80, 't')}}; }

std::string stream_of(int agent) { return "bench-" + std::to_string(agent); }

// The database on the disk: these figures are about durable commits.
struct TempDir : bench::ShmFolder {
  TempDir() : ShmFolder(false) {}
};

// One block of publishes shared out among the agents, each on a thread of
// its own; the block's time.
double publish_block(std::vector<std::unique_ptr<bench::McpSession>>& agents, int first) {
  const int count = static_cast<int>(agents.size());
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int a = 0; a < count; ++a) {
    threads.emplace_back([&, a] {
      for (int n = first + a; n < first + kBlock; n += count) {
        const Json arguments{
            {"stream", stream_of(a)}, {"idempotency_key", "key-" + std::to_string(n)}, {"payload", payload_of(n)}};
        agents[a]->call("publish", arguments);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return Seconds(Clock::now() - start).count();
}

struct Rates {
  double publishes_per_second;
  double inserts_per_second;
  double ratio() const { return publishes_per_second / inserts_per_second; }
};

Rates measure(const std::string& port, bench::PlainInserts& plain, int agents_count, int messages, int& next_key) {
  std::vector<std::unique_ptr<bench::McpSession>> agents;
  for (int a = 0; a < agents_count; ++a) {
    agents.push_back(std::make_unique<bench::McpSession>(port));
    // Created once; later measures find it there.
    const Json create{{"action", "create"}, {"name", stream_of(a)}};
    if (next_key == 0) agents.back()->call("stream", create);
  }
  const std::string text(80, 't');
  double publishing = 0;
  double inserting = 0;
  // One block of each first, not timed: connections, caches, the WAL.
  publish_block(agents, next_key);
  next_key += kBlock;
  for (int done = 0; done < messages; done += kBlock) {
    const auto start = Clock::now();
    for (int i = 0; i < kBlock; ++i) plain.insert(text);
    inserting += Seconds(Clock::now() - start).count();
    publishing += publish_block(agents, next_key);
    next_key += kBlock;
  }
  return Rates{messages / publishing, messages / inserting};
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 4096;
  if (messages < kBlock || messages > 1'000'000) die("messages: 64 to 1000000");
  TempDir dir;
  bench::ServerProcess server(bench::server_program(), dir.file("server.db"));
  bench::PlainInserts plain(dir.file("plain.db"));

  int next_key = 0;
  const Rates eight = measure(server.port(), plain, 8, messages, next_key);
  const Rates one = measure(server.port(), plain, 1, messages / 4, next_key);
  std::printf("8 agents: %.0f publishes/s over MCP, %.0f plain transactions/s\n", eight.publishes_per_second,
              eight.inserts_per_second);
  std::printf("1 agent:  %.0f publishes/s over MCP, %.0f plain transactions/s, ratio %.2f\n",
              one.publishes_per_second, one.inserts_per_second, one.ratio());
  std::printf("bench mcp-publish-ratio: %.2f (goal >= 0.8)\n", eight.ratio());
  return 0;
}
