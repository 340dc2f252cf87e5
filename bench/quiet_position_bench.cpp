// Where a quiet subscription's positions get while its receive waits, over
// the real server with its database on disk. "lonely" and "other" subscribe
// to "g"; the messages are all for "other", so nothing ever reaches a
// receive of "lonely", and its receives wait.
//
// - parked-behind-messages: on a fresh stream, a receive of "lonely" waits,
//   then 12,000 messages for "other" are published through the server; the
//   figure is how far the stored committed_sequence of "lonely", read from
//   the file by a connection of this program's own, is then behind the
//   stream's last sequence. A restart walks that distance again.
// - rearm-beside-deletes-read-ms: with a long history for "other" stored
//   after that (as lagging_subscription_bench does), a client creates and
//   deletes subscriptions of another stream back to back while the receives
//   of "lonely" re-arm; the slowest stream list on another connection while
//   a new waiting receive starts, over five receives after the first one of
//   the process. Deletes elsewhere must not make "lonely" walk its history
//   again.
//
// Usage: quiet_position_bench [history]   (default 1000000)
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/json.h"
#include "lagging_server.h"
#include "shm_folder.h"

namespace {

using namespace bench::lagging;
using bench::LaggingServer;
using bench::ms_since;

[[noreturn]] void die(const std::string& what) { bench::die("quiet_position_bench", what); }

constexpr long kParkedMessages = 12000;
constexpr int kRearms = 5;
// How long the stored position must hold still before it counts as settled,
// and how long it may take to.
constexpr auto kSettled = std::chrono::milliseconds(500);
constexpr auto kSettleBound = std::chrono::seconds(3);

// A read-only connection to the database, beside the server's.
class FileReader {
 public:
  explicit FileReader(const std::string& database) {
    if (sqlite3_open_v2(database.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      die("cannot open " + database);
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~FileReader() { sqlite3_close(db_); }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // How far the stored committed_sequence of "lonely" is behind the last
  // sequence of "g".
  std::int64_t lonely_behind() {
    sqlite3_stmt* raw = nullptr;
    const char* sql =
        "SELECT streams.last_sequence - subscriptions.committed_sequence FROM subscriptions JOIN streams ON "
        "streams.id = subscriptions.stream_id WHERE streams.name = 'g' AND subscriptions.label = 'lonely'";
    if (sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db_));
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> select(raw, sqlite3_finalize);
    if (sqlite3_step(raw) != SQLITE_ROW) die("lonely is not in the file: " + std::string(sqlite3_errmsg(db_)));
    return sqlite3_column_int64(raw, 0);
  }

 private:
  sqlite3* db_ = nullptr;
};

// The distance once no catch-up write has moved it for kSettled.
std::int64_t settled_behind(const std::string& database) {
  FileReader file(database);
  const auto bound = Clock::now() + kSettleBound;
  std::int64_t behind = file.lonely_behind();
  auto still_since = Clock::now();
  while (Clock::now() - still_since < kSettled) {
    if (Clock::now() > bound) die("the stored position never held still");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::int64_t now = file.lonely_behind();
    if (now != behind) {
      behind = now;
      still_since = Clock::now();
    }
  }
  return behind;
}

asio::awaitable<void> publish_for_other(LaggingServer& server, long count) {
  for (long n = 1; n <= count; ++n) {
    const Json arguments{{"stream", "g"},
                         {"idempotency_key", "for-other-" + std::to_string(n)},
                         {"to", "other"},
                         {"payload", {{"text", "note " + std::to_string(n) + " for other"}}}};
    co_await server.other.call("/mcp", server.other_session, "publish", arguments);
  }
}

// Creates and deletes a subscription of "c" back to back until `stop`.
struct Churn {
  bool stop = false;
  long deletes = 0;
};

asio::awaitable<void> churn_once(bench::AsyncConnection& client, const std::string& session, Churn& churn) {
  const std::string label = "brief-" + std::to_string(churn.deletes);
  const Json create{{"action", "create"}, {"stream", "c"}, {"label", label}};
  co_await client.call("/mcp", session, "subscription", create);
  const Json remove{{"action", "delete"}, {"stream", "c"}, {"label", label}};
  co_await client.call("/mcp", session, "subscription", remove);
  ++churn.deletes;
}

asio::awaitable<void> churn_on(std::unique_ptr<bench::AsyncConnection> client, std::string session,
                               std::shared_ptr<Churn> churn) {
  while (!churn->stop) co_await churn_once(*client, session, *churn);
}

// Starts the churn, with one delete done before this returns.
asio::awaitable<void> start_churn(LaggingServer& server, std::shared_ptr<Churn> churn) {
  auto client = std::make_unique<bench::AsyncConnection>(server.io.get_executor(), server.process.port());
  co_await client->connect();
  const std::string session = co_await client->open_session("/mcp");
  const Json stream{{"action", "create"}, {"name", "c"}};
  co_await client->call("/mcp", session, "stream", stream);
  co_await churn_once(*client, session, *churn);
  bench::spawn(server.io.get_executor(), churn_on(std::move(client), session, churn));
}

}  // namespace

int main(int argc, char** argv) {
  const long history = bench::history_argument(argc, argv, "quiet_position_bench");
  bench::ShmFolder dir(false);
  const std::string database = dir.file("server.db");

  std::int64_t parked_behind = 0;
  double publishing_s = 0;
  {
    LaggingServer server(database);
    bench::run_on(server, bench::create_streams(server));
    bench::run_on(server, bench::rearm(server));
    const auto publishing = Clock::now();
    bench::run_on(server, publish_for_other(server, kParkedMessages));
    publishing_s = ms_since(publishing) / 1000;
    parked_behind = settled_behind(database);
    if (server.receives.back()->ended) die("the receive of lonely ended while it should wait");
  }

  bench::store_long_history(database, history);

  std::vector<double> rearms;
  double first = 0;
  auto churn = std::make_shared<Churn>();
  long deletes_before = 0;
  {
    LaggingServer server(database);
    bench::run_on(server, bench::connect(server));
    server.handle = bench::run_on(server, bench::recover_lonely(server));
    bench::run_on(server, start_churn(server, churn));
    first = bench::run_on(server, bench::rearm(server));
    deletes_before = churn->deletes;
    for (int round = 0; round < kRearms; ++round) rearms.push_back(bench::run_on(server, bench::rearm(server)));
    churn->stop = true;
  }

  std::printf("%ld messages for other published in %.1f s while lonely waited; its stored position: %lld behind\n",
              kParkedMessages, publishing_s, static_cast<long long>(parked_behind));
  std::printf("first receive of the process: slowest stream list %.1f ms\n", first);
  std::printf("re-armed receives beside %ld deletes:", churn->deletes - deletes_before);
  for (double value : rearms) std::printf(" %.2f", value);
  std::printf(" ms\n");
  std::printf("bench parked-behind-messages: %lld (goal <= 10000)\n", static_cast<long long>(parked_behind));
  std::printf("bench rearm-beside-deletes-read-ms: %.2f (goal <= 10)\n", *std::max_element(rearms.begin(), rearms.end()));
  return 0;
}
