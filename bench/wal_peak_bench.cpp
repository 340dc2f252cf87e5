// The write-ahead log under a read load that never pauses, over the real
// server: 2,000 subscriptions on one stream, one session (protocol
// 2025-06-18) subscribed with resources/subscribe to every one of their
// inboxes, and one client publishing to that stream in a loop with "to"
// "nobody" for a minute. Every commit makes each inbox watcher check its
// inbox on the reader connection, and those checks scan the whole stream,
// so the reader is busy all the time.
//
// The figure is the largest size the log file reached, looked at after every
// publish (only commits make it grow), with the publish rate beside it. The
// database is on the disk: the log is about durable commits.
//
// Usage: wal_peak_bench [seconds [inboxes]]   (default 60, 2000)
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "api/json.h"
#include "async_mcp.h"
#include "plain_inserts.h"
#include "server_process.h"
#include "shm_folder.h"

namespace {

namespace asio = boost::asio;
using tolvarine::Json;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) { bench::die("wal_peak_bench", what); }

constexpr int kSetupClients = 8;
constexpr double kMiB = 1024.0 * 1024.0;

struct Run {
  asio::io_context io;
  std::string port;
  std::string log_path;
  std::vector<std::string> handles;
  std::chrono::seconds duration{60};
  long publishes = 0;
  double seconds = 0;
  std::uint64_t peak = 0;
};

std::uint64_t file_size(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

asio::awaitable<void> create_stream(Run& run) {
  bench::AsyncConnection client(run.io.get_executor(), run.port);
  co_await client.connect();
  const std::string session = co_await client.open_session("/mcp");
  const Json arguments{{"action", "create"}, {"name", "load"}};
  co_await client.call("/mcp", session, "stream", arguments);
}

asio::awaitable<void> create_subscriptions(Run& run, int who) {
  bench::AsyncConnection client(run.io.get_executor(), run.port);
  co_await client.connect();
  const std::string session = co_await client.open_session("/mcp");
  for (std::size_t n = who; n < run.handles.size(); n += kSetupClients) {
    const Json arguments{{"action", "create"}, {"stream", "load"}, {"label", "w" + std::to_string(n)}};
    const Json created = co_await client.call("/mcp", session, "subscription", arguments);
    run.handles[n] = created.at("handle");
  }
}

// Subscribes one session to every inbox, then publishes until the time is up.
asio::awaitable<void> watch_and_publish(Run& run) {
  bench::AsyncConnection watcher(run.io.get_executor(), run.port);
  co_await watcher.connect();
  const std::string watching = co_await watcher.open_session("/mcp");
  for (const std::string& handle : run.handles) {
    const Json request{{"jsonrpc", "2.0"},
                       {"id", watcher.next_id()},
                       {"method", "resources/subscribe"},
                       {"params", {{"uri", "tolvarine://inbox/" + handle}}}};
    const bench::Answer answer = co_await watcher.post("/mcp", watching, tolvarine::compact(request));
    auto parsed = tolvarine::parse_json(answer.body);
    if (answer.status != 200 || !parsed || !parsed->contains("result")) {
      die("resources/subscribe failed: " + answer.body.substr(0, 300));
    }
  }

  bench::AsyncConnection publisher(run.io.get_executor(), run.port);
  co_await publisher.connect();
  const std::string session = co_await publisher.open_session("/mcp");
  const std::string pad(200, 'p');
  const auto start = Clock::now();
  const auto end = start + run.duration;
  while (Clock::now() < end) {
    const Json arguments{{"stream", "load"},
                         {"idempotency_key", "k" + std::to_string(run.publishes)},
                         {"to", "nobody"},
                         {"payload", {{"n", run.publishes}, {"pad", pad}}}};
    co_await publisher.call("/mcp", session, "publish", arguments);
    ++run.publishes;
    run.peak = std::max(run.peak, file_size(run.log_path));
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int inboxes = argc > 2 ? std::atoi(argv[2]) : 2000;
  if (seconds < 1 || seconds > 3600) die("seconds: 1 to 3600");
  if (inboxes < 1 || inboxes > 20'000) die("inboxes: 1 to 20000");
  bench::raise_open_files(256);
  bench::ShmFolder dir(false);
  const std::string database = dir.file("server.db");
  bench::ServerProcess server(bench::server_program(), database);

  Run run;
  run.port = server.port();
  run.log_path = database + "-wal";
  run.handles.resize(static_cast<std::size_t>(inboxes));
  run.duration = std::chrono::seconds(seconds);
  bench::spawn(run.io.get_executor(), create_stream(run));
  run.io.run();
  run.io.restart();
  for (int who = 0; who < kSetupClients; ++who) bench::spawn(run.io.get_executor(), create_subscriptions(run, who));
  run.io.run();
  run.io.restart();
  bench::spawn(run.io.get_executor(), watch_and_publish(run));
  run.io.run();

  const double rate = static_cast<double>(run.publishes) / run.seconds;
  const double peak = static_cast<double>(run.peak) / kMiB;
  std::printf("%d watched inboxes, %ld publishes in %.0f s (%.0f publishes/s), log file at the end %.1f MiB\n",
              inboxes, run.publishes, run.seconds, rate, static_cast<double>(file_size(run.log_path)) / kMiB);
  std::printf("bench wal-peak-mib: %.1f (goal <= 64)\n", peak);
  std::printf("bench wal-publishes-per-s: %.0f (no goal)\n", rate);
  return 0;
}
