// A batch left pending before a long history, over the real server with its
// database on disk and `--delivery tools`: the agent "alice" follows "g" on
// its bound endpoint, is given one message and never acknowledges it (an
// agent that crashed, say), and then a long history of messages for "other"
// is stored after it straight into the file while no server runs. Every
// delivery of that batch asks whether anything deliverable lies after it.
//
// What is timed is what another client sees meanwhile: it publishes to "h"
// back to back, each publish timed, beside
// - pending-redeliver-write-ms: each receive of alice's subscription, which
//   delivers the batch again, three per process over two processes, so that
//   two of them are the first after a restart: the slowest publish;
// - pending-inbox-read-write-ms: each resources/read of alice's inbox: the
//   slowest publish;
// - pending-tool-list-write-ms: alice's tools/list (its batch as a message_
//   tool), back to back for two seconds: the slowest publish.
// For reference, printed: how long each delivery took; publishes alone, as
// many as beside the tool list; and publishes beside another client's
// publishes back to back for two seconds, a write load like the tool list's
// (each list counts a delivery attempt): the slowest of a thousand durable
// commits includes the checkpoints that SQLite and the log keeper make, so
// that is the floor the slowest publish beside a delivery can reach.
//
// Usage: pending_batch_bench [history]   (default 1000000)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api/json.h"
#include "lagging_server.h"
#include "shm_folder.h"

namespace {

using namespace bench::lagging;
using bench::LaggingServer;
using bench::ms_since;

[[noreturn]] void die(const std::string& what) { bench::die("pending_batch_bench", what); }

constexpr int kRestarts = 2;
constexpr int kRedeliversPerProcess = 3;
constexpr int kInboxReads = 5;
constexpr int kAlonePublishes = 1500;
constexpr auto kListLoop = std::chrono::seconds(2);
const std::string kAgentPath = "/mcp/agent/alice";

struct PendingServer {
  explicit PendingServer(const std::string& database)
      : server(database, {"--delivery", "tools"}), agent(server.io.get_executor(), server.process.port()) {}

  LaggingServer server;
  bench::AsyncConnection agent;
  std::string agent_session;
  // The pending batch, as its first delivery named it.
  std::string batch_id;
};

asio::awaitable<void> connect(PendingServer& pending) {
  co_await bench::connect(pending.server);
  co_await pending.agent.connect();
  pending.agent_session = co_await pending.agent.open_session(kAgentPath);
}

Json receive_arguments(const PendingServer& pending, bool wait) {
  return Json{{"handle", pending.server.handle}, {"max_events", 10}, {"max_bytes", 16384}, {"wait", wait}};
}

// Alice follows "g" and is given one message, delivered and not acknowledged.
asio::awaitable<void> leave_batch_pending(PendingServer& pending) {
  LaggingServer& server = pending.server;
  co_await connect(pending);
  for (const char* name : {"g", "h"}) {
    const Json arguments{{"action", "create"}, {"name", name}};
    co_await server.control.call("/mcp", server.session, "stream", arguments);
  }
  const Json follow{{"stream", "g"}};
  const Json followed = co_await pending.agent.call(kAgentPath, pending.agent_session, "follow", follow);
  server.handle = followed.at("handle");
  const Json for_alice{{"stream", "g"},
                       {"idempotency_key", "for-alice"},
                       {"to", "alice"},
                       {"payload", {{"text", "check the build, then report"}}}};
  co_await server.control.call("/mcp", server.session, "publish", for_alice);
  const Json delivered =
      co_await server.control.call("/mcp", server.session, "receive", receive_arguments(pending, false));
  if (delivered.at("status") != "events") die("alice got no batch: " + tolvarine::compact(delivered));
  pending.batch_id = delivered.at("batch_id");
}

// What another client's publishes to "h" saw beside one delivery.
struct Beside {
  double delivery_ms = 0;
  std::vector<double> publishes;
  double slowest() const { return *std::max_element(publishes.begin(), publishes.end()); }
};

asio::awaitable<void> timed(asio::awaitable<void> task, std::shared_ptr<double> took) {
  const auto start = Clock::now();
  co_await std::move(task);
  *took = ms_since(start);
}

// Runs `delivery` and publishes to "h" back to back beside it, at least once,
// until it ended.
asio::awaitable<Beside> publishes_beside(LaggingServer& server, asio::awaitable<void> delivery) {
  auto took = std::make_shared<double>(-1);
  bench::spawn(server.io.get_executor(), timed(std::move(delivery), took));
  Beside beside;
  do beside.publishes.push_back(co_await bench::publish_elsewhere(server));
  while (*took < 0);
  beside.delivery_ms = *took;
  co_return beside;
}

asio::awaitable<std::vector<double>> publishes_alone(LaggingServer& server, int count) {
  std::vector<double> times;
  for (int n = 0; n < count; ++n) times.push_back(co_await bench::publish_elsewhere(server));
  co_return times;
}

void expect_batch(const PendingServer& pending, const Json& delivered, const char* what) {
  if (delivered.value("batch_id", "") != pending.batch_id || delivered.value("has_more", true)) {
    die(std::string(what) + " delivered something else than the pending batch alone: " +
        tolvarine::compact(delivered).substr(0, 300));
  }
}

asio::awaitable<void> redeliver(PendingServer& pending) {
  LaggingServer& server = pending.server;
  const Json delivered =
      co_await server.control.call("/mcp", server.session, "receive", receive_arguments(pending, true));
  expect_batch(pending, delivered, "a receive");
}

asio::awaitable<void> read_inbox(PendingServer& pending) {
  LaggingServer& server = pending.server;
  const Json uri{{"uri", "tolvarine://inbox/" + server.handle}};
  const Json read = co_await server.control.request("/mcp", server.session, "resources/read", uri);
  auto batch = tolvarine::parse_json(read.at("contents").at(0).at("text").get<std::string>());
  if (!batch) die("the inbox is not JSON: " + tolvarine::compact(read).substr(0, 300));
  expect_batch(pending, *batch, "the inbox");
}

asio::awaitable<void> list_tools_for(PendingServer& pending, Clock::duration span, std::shared_ptr<long> lists) {
  const std::string message_tool = "message_" + pending.batch_id;
  const auto end = Clock::now() + span;
  do {
    const Json listed = co_await pending.agent.request(kAgentPath, pending.agent_session, "tools/list", Json::object());
    const Json& tools = listed.at("tools");
    if (std::none_of(tools.begin(), tools.end(), [&](const Json& tool) { return tool.at("name") == message_tool; })) {
      die("the tool list carries no " + message_tool);
    }
    ++*lists;
  } while (Clock::now() < end);
}

// Another client's publishes to "g" (for "other"), back to back for `span`.
asio::awaitable<void> publish_loop_for(PendingServer& pending, Clock::duration span) {
  LaggingServer& server = pending.server;
  const auto end = Clock::now() + span;
  long sent = 0;
  do {
    const Json arguments{{"stream", "g"},
                         {"idempotency_key", "loop" + std::to_string(++sent)},
                         {"payload", {{"to", "other"}}}};
    co_await server.control.call("/mcp", server.session, "publish", arguments);
  } while (Clock::now() < end);
}

std::vector<double> slowest_of_each(const std::vector<Beside>& deliveries) {
  std::vector<double> slowest;
  for (const Beside& beside : deliveries) slowest.push_back(beside.slowest());
  return slowest;
}

void print_deliveries(const char* what, const std::vector<Beside>& deliveries) {
  std::printf("%s: each took", what);
  for (const Beside& beside : deliveries) std::printf(" %.1f", beside.delivery_ms);
  std::printf(" ms; the slowest publish beside each:");
  for (double value : slowest_of_each(deliveries)) std::printf(" %.2f", value);
  std::printf(" ms\n");
}

double max_of(const std::vector<double>& values) { return *std::max_element(values.begin(), values.end()); }

}  // namespace

int main(int argc, char** argv) {
  const long history = bench::history_argument(argc, argv, "pending_batch_bench");
  bench::ShmFolder dir(false);
  const std::string database = dir.file("server.db");

  std::string handle;
  std::string batch_id;
  {
    PendingServer pending(database);
    bench::run_on(pending.server, leave_batch_pending(pending));
    handle = pending.server.handle;
    batch_id = pending.batch_id;
  }
  bench::store_long_history(database, history);

  std::vector<Beside> redelivers;
  std::vector<Beside> inbox_reads;
  Beside list_loop;
  Beside publish_loop;
  std::vector<double> alone;
  auto lists = std::make_shared<long>(0);
  for (int round = 0; round < kRestarts; ++round) {
    PendingServer pending(database);
    LaggingServer& server = pending.server;
    server.handle = handle;
    pending.batch_id = batch_id;
    bench::run_on(server, connect(pending));
    // A few publishes first, so that the first one beside a delivery is not
    // also the first of its connection.
    bench::run_on(server, publishes_alone(server, 5));
    for (int n = 0; n < kRedeliversPerProcess; ++n) {
      redelivers.push_back(bench::run_on(server, publishes_beside(server, redeliver(pending))));
    }
    if (round + 1 < kRestarts) continue;
    alone = bench::run_on(server, publishes_alone(server, kAlonePublishes));
    for (int n = 0; n < kInboxReads; ++n) {
      inbox_reads.push_back(bench::run_on(server, publishes_beside(server, read_inbox(pending))));
    }
    list_loop = bench::run_on(server, publishes_beside(server, list_tools_for(pending, kListLoop, lists)));
    publish_loop = bench::run_on(server, publishes_beside(server, publish_loop_for(pending, kListLoop)));
  }

  std::printf("%zu publishes on h alone: p50 %.2f ms, max %.2f ms\n", alone.size(), bench::median(alone),
              max_of(alone));
  std::printf("%zu publishes on h beside another client's publishes: p50 %.2f ms, max %.2f ms\n",
              publish_loop.publishes.size(), bench::median(publish_loop.publishes), publish_loop.slowest());
  print_deliveries("receives delivering the batch again (the first of each process after a restart)", redelivers);
  print_deliveries("inbox reads", inbox_reads);
  std::printf("%ld tools/list in %.1f s; %zu publishes beside them: p50 %.2f ms, max %.2f ms\n", *lists,
              list_loop.delivery_ms / 1000, list_loop.publishes.size(), bench::median(list_loop.publishes),
              list_loop.slowest());
  std::printf("bench pending-redeliver-write-ms: %.2f (goal <= 10)\n", max_of(slowest_of_each(redelivers)));
  std::printf("bench pending-tool-list-write-ms: %.2f (goal <= 10)\n", list_loop.slowest());
  std::printf("bench pending-inbox-read-write-ms: %.2f (goal <= 10)\n", max_of(slowest_of_each(inbox_reads)));
  return 0;
}
