// Publishing over the whole MCP path of the real server (HTTP, session,
// dispatch, the publish tool, the store transaction, the JSON answer) while
// eight agents, each with a session and a stream of its own, publish at once,
// against two references on the same disk in the same run:
// - the store's own publish_event, called back to back on a file of its own:
//   every publish is one durable transaction on the one writer, so this is
//   the rate the server can at best keep;
// - plain single-row durable transactions (plain_inserts.h), printed for
//   comparison only: a publish writes several b-trees, so they are no limit.
// A lone agent, which waits for every hop, is printed beside them.
//
// The three kinds alternate in blocks, so that a change in the disk's pace
// falls on all alike. The agents' threads live for the whole run and are only
// released for each block, so what a block times is the server's work, not
// thread starts; a block is long enough that the pipeline's filling and
// draining at its ends weigh little.
//
// Usage: mcp_publish_bench [messages]   (default 4096 of each kind)
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/json.h"
#include "mcp_session.h"
#include "plain_inserts.h"
#include "server_process.h"
#include "shm_folder.h"
#include "store/store_connection.h"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using tolvarine::Json;

constexpr int kPerAgent = 32;

[[noreturn]] void die(const std::string& what) { bench::die("mcp_publish_bench", what); }

Json payload_of(int n) { return Json{{"n", n}, {"kind", "status"}, {"text", std::string(80, 't')}}; }

std::string stream_of(int agent) { return "bench-" + std::to_string(agent); }

// The database on the disk: these figures are about durable commits.
struct TempDir : bench::ShmFolder {
  TempDir() : ShmFolder(false) {}
};

// The agents, each publishing on a thread of its own that waits between
// blocks. run_block() releases every agent for kPerAgent publishes and
// returns once all are answered.
class Agents {
 public:
  Agents(const std::string& port, int count, bool create_streams) {
    for (int a = 0; a < count; ++a) {
      sessions_.push_back(std::make_unique<bench::McpSession>(port));
      if (create_streams) sessions_.back()->call("stream", Json{{"action", "create"}, {"name", stream_of(a)}});
    }
    for (int a = 0; a < count; ++a) threads_.emplace_back([this, a] { serve(a); });
  }
  ~Agents() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    start_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  Agents(const Agents&) = delete;
  Agents& operator=(const Agents&) = delete;

  int count() const { return static_cast<int>(sessions_.size()); }

  // Publishes keys first .. first + count() * kPerAgent - 1; the block's time.
  double run_block(int first) {
    std::unique_lock lock(mutex_);
    first_ = first;
    busy_ = count();
    ++generation_;
    const auto start = Clock::now();
    start_.notify_all();
    done_.wait(lock, [this] { return busy_ == 0; });
    return Seconds(Clock::now() - start).count();
  }

 private:
  void serve(int agent) {
    std::uint64_t seen = 0;
    for (;;) {
      int first = 0;
      {
        std::unique_lock lock(mutex_);
        start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        first = first_;
      }
      for (int i = 0; i < kPerAgent; ++i) {
        const int n = first + i * count() + agent;
        const Json arguments{
            {"stream", stream_of(agent)}, {"idempotency_key", "key-" + std::to_string(n)}, {"payload", payload_of(n)}};
        sessions_[agent]->call("publish", arguments);
      }
      std::lock_guard lock(mutex_);
      if (--busy_ == 0) done_.notify_one();
    }
  }

  std::vector<std::unique_ptr<bench::McpSession>> sessions_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  std::uint64_t generation_ = 0;
  int first_ = 0;
  int busy_ = 0;
  bool stopping_ = false;
};

// The store's own publish on a file of its own, as the server's writer lane
// runs it.
class StorePublishes {
 public:
  explicit StorePublishes(const std::string& path) {
    auto opened = tolvarine::open_writer(path);
    if (!opened) die(opened.error());
    writer_ = std::move(*opened);
    if (!writer_->create_stream("bench")) die("cannot create the store's stream");
  }

  void publish(int n) {
    std::vector<std::uint8_t> digest(32);
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(n + i);
    auto outcome = writer_->publish_event(tolvarine::PublishRequest{
        .stream = "bench",
        .idempotency_key = "key-" + std::to_string(n),
        .payload = tolvarine::compact(payload_of(n)),
        .request_digest = std::move(digest),
    });
    if (!outcome) die(outcome.error().message);
  }

 private:
  std::unique_ptr<tolvarine::StoreConnection> writer_;
};

struct Rates {
  double publishes_per_second;
  double store_per_second;
  double inserts_per_second;
};

Rates measure(Agents& agents, StorePublishes& store, bench::PlainInserts& plain, int messages, int& next_key) {
  const int block = agents.count() * kPerAgent;
  const std::string text = tolvarine::compact(payload_of(0));
  double publishing = 0;
  double storing = 0;
  double inserting = 0;
  // One block of each first, not timed: connections, caches, the WAL.
  agents.run_block(next_key);
  for (int i = 0; i < block; ++i) store.publish(next_key + i);
  next_key += block;
  for (int done = 0; done < messages; done += block) {
    auto start = Clock::now();
    for (int i = 0; i < block; ++i) plain.insert(text);
    inserting += Seconds(Clock::now() - start).count();
    start = Clock::now();
    for (int i = 0; i < block; ++i) store.publish(next_key + i);
    storing += Seconds(Clock::now() - start).count();
    publishing += agents.run_block(next_key);
    next_key += block;
  }
  const int measured = (messages + block - 1) / block * block;
  return Rates{measured / publishing, measured / storing, measured / inserting};
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 4096;
  if (messages < 256 || messages > 1'000'000) die("messages: 256 to 1000000");
  TempDir dir;
  bench::ServerProcess server(bench::server_program(), dir.file("server.db"));
  StorePublishes store(dir.file("store.db"));
  bench::PlainInserts plain(dir.file("plain.db"));

  int next_key = 0;
  Rates eight{};
  {
    Agents agents(server.port(), 8, true);
    eight = measure(agents, store, plain, messages, next_key);
  }
  Rates one{};
  {
    Agents agent(server.port(), 1, false);
    one = measure(agent, store, plain, messages / 8, next_key);
  }
  std::printf("8 agents: %.0f publishes/s over MCP, store's publish %.0f/s, %.0f plain transactions/s\n",
              eight.publishes_per_second, eight.store_per_second, eight.inserts_per_second);
  std::printf("1 agent:  %.0f publishes/s over MCP, store's publish %.0f/s, %.0f plain transactions/s\n",
              one.publishes_per_second, one.store_per_second, one.inserts_per_second);
  std::printf("bench mcp-publish-ratio: %.2f (no goal)\n", eight.publishes_per_second / eight.inserts_per_second);
  std::printf("bench mcp-publish-over-store: %.2f (goal >= 0.85)\n",
              eight.publishes_per_second / eight.store_per_second);
  return 0;
}
