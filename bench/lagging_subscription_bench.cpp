// A subscription whose receives keep finding nothing, over the real server
// with its database on disk: the stream "g" holds a long history of messages
// for "other" (stored straight into the file before the server starts, as an
// earlier process would have left it), and the subscription "lonely" on "g"
// sits before all of it. Its client re-arms a waiting receive again and
// again, the normal life of a quiet agent while others talk directly.
//
// What is timed is what everyone else sees meanwhile:
// - lagging-rearm-read-ms: the slowest stream list on another connection
//   while a new waiting receive of "lonely" starts, over five receives after
//   the first one of the process;
// - lagging-restart-read-ms: the same for the first receive after a restart,
//   the median of three restarts, each after 5,000 more messages for "other"
//   were stored: half the distance at which the stored position catches up,
//   so about the history a restart meets while others keep talking;
// - lagging-seal-write-ms: the slowest publish on another stream while the
//   first message for "lonely" is sealed.
// The first receive of the first process, which meets the whole history, is
// printed for reference.
//
// Usage: lagging_subscription_bench [history]   (default 1000000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/json.h"
#include "lagging_server.h"
#include "shm_folder.h"

namespace {

using namespace bench::lagging;
using bench::LaggingServer;
using bench::ms_since;

[[noreturn]] void die(const std::string& what) { bench::die("lagging_subscription_bench", what); }

constexpr int kRearms = 5;
constexpr int kRestarts = 3;
constexpr long kHistoryPerRestart = 5000;

// Publishes on "h" back to back while the first message for "lonely" is
// committed and its waiting receive seals and sends it: the slowest, in ms.
asio::awaitable<double> seal_first_message(LaggingServer& server, double& receive_ms) {
  const auto& receive = server.receives.back();
  for (int warm = 0; warm < 20; ++warm) co_await bench::publish_elsewhere(server);
  double slowest = 0;
  const Json for_lonely{{"stream", "g"},
                        {"idempotency_key", "for-lonely"},
                        {"to", "lonely"},
                        {"payload", {{"text", "at last, one for you"}}}};
  const auto sent = Clock::now();
  co_await server.control.call("/mcp", server.session, "publish", for_lonely);
  const auto bound = Clock::now() + std::chrono::seconds(60);
  while (!receive->ended) {
    slowest = std::max(slowest, co_await bench::publish_elsewhere(server));
    if (Clock::now() > bound) die("the receive was never served");
  }
  receive_ms = ms_since(sent);
  for (int after = 0; after < 5; ++after) slowest = std::max(slowest, co_await bench::publish_elsewhere(server));
  if (!receive->result || receive->result->at("status") != "events") die("lonely got no batch");
  co_return slowest;
}

}  // namespace

int main(int argc, char** argv) {
  const long history = bench::history_argument(argc, argv, "lagging_subscription_bench");
  bench::ShmFolder dir(false);
  const std::string database = dir.file("server.db");

  {
    LaggingServer server(database);
    bench::spawn(server.io.get_executor(), bench::create_streams(server));
    server.io.run();
  }
  bench::store_long_history(database, history);

  std::vector<double> rearms;
  double first = 0;
  {
    LaggingServer server(database);
    bench::run_on(server, bench::connect(server));
    server.handle = bench::run_on(server, bench::recover_lonely(server));
    first = bench::run_on(server, bench::rearm(server));
    for (int round = 0; round < kRearms; ++round) rearms.push_back(bench::run_on(server, bench::rearm(server)));
  }

  std::vector<double> restarts;
  double seal = 0;
  double receive_ms = 0;
  for (int round = 0; round < kRestarts; ++round) {
    bench::store_history(database, "g", kHistoryPerRestart);
    LaggingServer server(database);
    bench::run_on(server, bench::connect(server));
    server.handle = bench::run_on(server, bench::recover_lonely(server));
    restarts.push_back(bench::run_on(server, bench::rearm(server)));
    if (round + 1 == kRestarts) seal = bench::run_on(server, seal_first_message(server, receive_ms));
  }

  std::printf("first receive of the first process: slowest stream list %.1f ms\n", first);
  std::printf("re-armed receives:");
  for (double value : rearms) std::printf(" %.2f", value);
  std::printf(" ms\nfirst receive after a restart:");
  for (double value : restarts) std::printf(" %.2f", value);
  std::printf(" ms\nthe message for lonely was delivered %.1f ms after its publish\n", receive_ms);
  std::printf("bench lagging-rearm-read-ms: %.2f (goal <= 10)\n", *std::max_element(rearms.begin(), rearms.end()));
  std::printf("bench lagging-restart-read-ms: %.2f (goal <= 10)\n", bench::median(restarts));
  std::printf("bench lagging-seal-write-ms: %.2f (goal <= 20)\n", seal);
  return 0;
}
