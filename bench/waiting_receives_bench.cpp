// Many agents waiting at once on the real server: 1,000 subscriptions on the
// agents stream, each with a session and a connection of its own whose
// receive (wait true) is parked; once every subscription lists as waiting,
// 16 other clients publish one message addressed to each label. Every
// receive must return exactly its own message, woken by the commit.
//
// This is the crowded case on purpose: all waiters sit on one stream, so
// every commit wakes every receive still waiting, and each looks (on the
// reader) for something of its own until its own message lands.
//
// Memory is the server's resident size: before the waiters' sessions exist,
// after they are open and idle, and once every receive is parked. The figure
// per waiting receive counts its connection and session too.
//
// The database sits in /dev/shm unless "disk" is asked for.
//
// Usage: waiting_receives_bench [waiters [disk]]   (default 1000, /dev/shm)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "api/json.h"
#include "async_mcp.h"
#include "plain_inserts.h"
#include "server_process.h"
#include "shm_folder.h"

namespace {

namespace asio = boost::asio;
using tolvarine::Json;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) { bench::die("waiting_receives_bench", what); }

constexpr int kSetupClients = 8;
constexpr int kPublishers = 16;
constexpr auto kSettleBound = std::chrono::seconds(120);

std::string label(int n) { return "w" + std::to_string(n); }

struct Waiter {
  std::unique_ptr<bench::AsyncConnection> connection;
  std::string session;
  std::string handle;
  bool served = false;
};

struct Run {
  asio::io_context io;
  std::string port;
  std::vector<Waiter> waiters;
  int served = 0;
  double parked_kib = 0;
  Clock::time_point publishing;
  Clock::time_point last_served;
};

asio::awaitable<void> create_subscriptions(Run& run, int who) {
  bench::AsyncConnection client(run.io.get_executor(), run.port);
  co_await client.connect();
  const std::string session = co_await client.open_session("/mcp");
  for (std::size_t n = who; n < run.waiters.size(); n += kSetupClients) {
    const Json arguments{
        {"action", "create"}, {"stream", "agents"}, {"label", label(static_cast<int>(n))}, {"start_at", "latest"}};
    const Json created = co_await client.call("/mcp", session, "subscription", arguments);
    run.waiters[n].handle = created.at("handle");
  }
}

asio::awaitable<void> open_waiter(Run& run, std::size_t n) {
  auto& waiter = run.waiters[n];
  waiter.connection = std::make_unique<bench::AsyncConnection>(run.io.get_executor(), run.port);
  co_await waiter.connection->connect();
  waiter.session = co_await waiter.connection->open_session("/mcp");
}

asio::awaitable<void> wait_for_message(Run& run, std::size_t n) {
  auto& waiter = run.waiters[n];
  const Json arguments{{"handle", waiter.handle}, {"max_events", 10}, {"max_bytes", 16384}, {"wait", true}};
  const Json result = co_await waiter.connection->call("/mcp", waiter.session, "receive", arguments);
  const auto& events = result.value("events", Json::array());
  if (result.at("status") != "events" || events.size() != 1 || events[0].at("payload") != Json{{"n", n}} ||
      result.at("wait").at("ended_by") != "commit") {
    die(label(static_cast<int>(n)) + " got something else than its one message: " + result.dump().substr(0, 300));
  }
  waiter.served = true;
  ++run.served;
  run.last_served = Clock::now();
}

// How many of the waiters' subscriptions list as waiting.
asio::awaitable<std::size_t> count_waiting(bench::AsyncConnection& client, const std::string& session) {
  std::size_t waiting = 0;
  Json arguments{{"action", "list"}, {"stream", "agents"}, {"limit", 100}};
  for (;;) {
    const Json page = co_await client.call("/mcp", session, "subscription", arguments);
    for (const Json& entry : page.at("subscriptions")) {
      if (entry.at("label").get<std::string>().rfind('w', 0) == 0 && entry.at("waiting") == true) ++waiting;
    }
    if (page.at("next_after").is_null()) break;
    arguments["after"] = page.at("next_after");
  }
  co_return waiting;
}

asio::awaitable<void> publish_share(Run& run, int who) {
  bench::AsyncConnection client(run.io.get_executor(), run.port);
  co_await client.connect();
  const std::string session = co_await client.open_session("/mcp");
  for (std::size_t n = who; n < run.waiters.size(); n += kPublishers) {
    const Json arguments{{"stream", "agents"},
                         {"idempotency_key", "wake-" + std::to_string(n)},
                         {"to", label(static_cast<int>(n))},
                         {"payload", {{"n", n}}}};
    co_await client.call("/mcp", session, "publish", arguments);
  }
}

// Waits until every receive is parked, reads the memory, then publishes.
asio::awaitable<void> conduct(Run& run, int server_pid) {
  bench::AsyncConnection client(run.io.get_executor(), run.port);
  co_await client.connect();
  const std::string session = co_await client.open_session("/mcp");
  const auto bound = Clock::now() + kSettleBound;
  asio::steady_timer pause(run.io);
  std::size_t waiting = 0;
  while ((waiting = co_await count_waiting(client, session)) < run.waiters.size()) {
    if (Clock::now() > bound) die("only " + std::to_string(waiting) + " receives were waiting after two minutes");
    if (run.served > 0) die("a receive returned before anything was published");
    pause.expires_after(std::chrono::milliseconds(50));
    co_await pause.async_wait(asio::use_awaitable);
  }
  run.parked_kib = bench::resident_kib(server_pid);
  run.publishing = Clock::now();
  for (int who = 0; who < kPublishers; ++who) bench::spawn(run.io.get_executor(), publish_share(run, who));
}

void run_all(asio::io_context& io) {
  io.run();
  io.restart();
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (count < 1 || count > 8000) die("waiters: 1 to 8000");
  // The bench and the server each hold one socket per waiter, and a few more.
  bench::raise_open_files(static_cast<rlim_t>(count) + 256);
  const bool on_disk = argc > 2 && std::string(argv[2]) == "disk";
  bench::ShmFolder folder(!on_disk);
  bench::ServerProcess server(bench::server_program(), folder.file("server.db"));

  Run run;
  run.port = server.port();
  run.waiters.resize(static_cast<std::size_t>(count));
  for (int who = 0; who < kSetupClients; ++who) bench::spawn(run.io.get_executor(), create_subscriptions(run, who));
  run_all(run.io);
  const double before_kib = bench::resident_kib(server.pid());

  for (std::size_t n = 0; n < run.waiters.size(); ++n) bench::spawn(run.io.get_executor(), open_waiter(run, n));
  run_all(run.io);
  const double sessions_kib = bench::resident_kib(server.pid());

  for (std::size_t n = 0; n < run.waiters.size(); ++n) bench::spawn(run.io.get_executor(), wait_for_message(run, n));
  bench::spawn(run.io.get_executor(), conduct(run, server.pid()));
  run_all(run.io);

  if (run.served != count) die("only " + std::to_string(run.served) + " receives were served");
  const double seconds = std::chrono::duration<double>(run.last_served - run.publishing).count();
  std::printf("server resident: %.0f KiB before, %.0f KiB with %d idle sessions, %.0f KiB with their receives waiting\n",
              before_kib, sessions_kib, count, run.parked_kib);
  std::printf("per waiter: %.1f KiB for its connection and session, %.1f KiB for the waiting receive\n",
              (sessions_kib - before_kib) / count, (run.parked_kib - sessions_kib) / count);
  std::printf("%d publishes on one stream served every waiter in %.2f s\n", count, seconds);
  std::printf("bench waiting-receives-served: %d (goal >= 1000)\n", run.served);
  std::printf("bench waiting-receive-kib: %.1f (goal <= 64)\n", (run.parked_kib - before_kib) / count);
  return 0;
}
