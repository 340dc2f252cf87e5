// A mixed load on the real server for a fixed count of operations: 8
// publishers each publish their share of messages to the stream "mixed",
// every message addressed to one of 8 receivers; the 8 receivers receive
// (wait true) and acknowledge each batch with their next receive, the last
// one with an acknowledge-only call; 4 clients list the tools meanwhile. The
// database is on the ordinary disk, so every publish and acknowledgement is
// a durable commit. The figure is operations (tool calls and tool lists)
// per second over the whole run.
//
// Then the server is stopped and its database opened read-only: every
// message published must lie in exactly one acknowledged batch of its
// recipient, every batch must have been delivered once and acknowledged, and
// nothing else may be stored. The receivers check the same from their side.
// Any failed check makes the benchmark exit non-zero.
//
// Usage: mixed_load_bench [messages per publisher]   (default 400)
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <utility>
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

[[noreturn]] void die(const std::string& what) { bench::die("mixed_load_bench", what); }

constexpr int kPublishers = 8;
constexpr int kReceivers = 8;
constexpr int kListers = 4;

std::string receiver_label(int r) { return "r" + std::to_string(r); }

struct Run {
  asio::io_context io;
  std::string port;
  int per_publisher = 0;
  int lists_per_lister = 0;
  std::vector<std::string> handles;
  std::uint64_t operations = 0;
  std::uint64_t received = 0;
  std::vector<std::string> failures;
};

asio::awaitable<void> set_up(Run& run) {
  bench::AsyncConnection client(run.io.get_executor(), run.port);
  co_await client.connect();
  const std::string session = co_await client.open_session("/mcp");
  const Json stream{{"action", "create"}, {"name", "mixed"}};
  co_await client.call("/mcp", session, "stream", stream);
  for (int r = 0; r < kReceivers; ++r) {
    const Json arguments{
        {"action", "create"}, {"stream", "mixed"}, {"label", receiver_label(r)}, {"start_at", "earliest"}};
    const Json created = co_await client.call("/mcp", session, "subscription", arguments);
    run.handles.push_back(created.at("handle"));
  }
}

// Message k of publisher p goes to receiver (p + k) mod 8, so each receiver
// gets per_publisher messages when that is a multiple of 8.
asio::awaitable<void> publish(Run& run, int p) {
  bench::AsyncConnection client(run.io.get_executor(), run.port);
  co_await client.connect();
  const std::string session = co_await client.open_session("/mcp");
  for (int k = 0; k < run.per_publisher; ++k) {
    const Json arguments{{"stream", "mixed"},
                         {"idempotency_key", "p" + std::to_string(p) + "-" + std::to_string(k)},
                         {"to", receiver_label((p + k) % kReceivers)},
                         {"payload", {{"p", p}, {"k", k}}}};
    const Json published = co_await client.call("/mcp", session, "publish", arguments);
    if (published.at("status") != "published") run.failures.push_back("a publish was not stored: " + published.dump());
    ++run.operations;
  }
}

asio::awaitable<void> receive(Run& run, int r) {
  bench::AsyncConnection client(run.io.get_executor(), run.port);
  co_await client.connect();
  const std::string session = co_await client.open_session("/mcp");
  const std::size_t expected = static_cast<std::size_t>(run.per_publisher) * kPublishers / kReceivers;
  std::set<std::pair<int, int>> seen;
  std::optional<std::string> ack;
  while (seen.size() < expected) {
    Json arguments{{"handle", run.handles[r]}, {"max_events", 10}, {"max_bytes", 16384}, {"wait", true}};
    if (ack) arguments["ack"] = *ack;
    const Json result = co_await client.call("/mcp", session, "receive", arguments);
    ++run.operations;
    if (result.at("status") != "events" || result.at("delivery_attempt") != 1) {
      run.failures.push_back(receiver_label(r) + " got " + result.dump().substr(0, 200));
      co_return;
    }
    for (const Json& event : result.at("events")) {
      const int p = event.at("payload").at("p");
      const int k = event.at("payload").at("k");
      if ((p + k) % kReceivers != r) run.failures.push_back(receiver_label(r) + " got another's message");
      if (!seen.emplace(p, k).second) run.failures.push_back(receiver_label(r) + " got a message twice");
      ++run.received;
    }
    ack = result.at("batch_id").get<std::string>();
  }
  const Json last_ack{{"handle", run.handles[r]}, {"max_events", 0}, {"ack", *ack}};
  const Json acked = co_await client.call("/mcp", session, "receive", last_ack);
  ++run.operations;
  if (acked.at("status") != "acked") run.failures.push_back(receiver_label(r) + " last ack: " + acked.dump());
}

asio::awaitable<void> list_tools(Run& run) {
  bench::AsyncConnection client(run.io.get_executor(), run.port);
  co_await client.connect();
  const std::string session = co_await client.open_session("/mcp");
  for (int n = 0; n < run.lists_per_lister; ++n) {
    const auto body = R"({"jsonrpc":"2.0","id":)" + std::to_string(client.next_id()) + R"(,"method":"tools/list"})";
    const bench::Answer listed = co_await client.post("/mcp", session, body);
    if (listed.status != 200 || listed.body.find("\"publish\"") == std::string::npos) {
      run.failures.push_back("a tool list failed: " + listed.body.substr(0, 200));
      co_return;
    }
    ++run.operations;
  }
}

class ReadOnlyDatabase {
 public:
  explicit ReadOnlyDatabase(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      die("cannot open the database read-only: " + std::string(sqlite3_errmsg(db_)));
    }
  }
  ~ReadOnlyDatabase() { sqlite3_close(db_); }
  ReadOnlyDatabase(const ReadOnlyDatabase&) = delete;
  ReadOnlyDatabase& operator=(const ReadOnlyDatabase&) = delete;

  std::int64_t count(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
      die("cannot prepare a check: " + std::string(sqlite3_errmsg(db_)));
    }
    if (sqlite3_step(statement) != SQLITE_ROW) die("a check found no row: " + std::string(sqlite3_errmsg(db_)));
    const std::int64_t value = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return value;
  }

 private:
  sqlite3* db_ = nullptr;
};

// What the database holds of the run; each line a failure.
std::vector<std::string> check_database(const std::string& path, std::int64_t published) {
  ReadOnlyDatabase db(path);
  std::vector<std::string> failures;
  auto expect = [&](const char* what, std::int64_t found, std::int64_t wanted) {
    if (found != wanted) {
      failures.push_back(std::string(what) + ": " + std::to_string(found) + ", expected " + std::to_string(wanted));
    }
  };
  expect("messages stored", db.count("SELECT count(*) FROM events e JOIN streams s ON s.id = e.stream_id "
                                     "WHERE s.name = 'mixed'"),
         published);
  expect("idempotency keys stored", db.count("SELECT count(*) FROM publishes p JOIN streams s ON s.id = p.stream_id "
                                             "WHERE s.name = 'mixed'"),
         published);
  // A message in no acknowledged batch of its recipient was lost; one in two
  // was delivered twice.
  expect("messages not in exactly one acknowledged batch of their recipient",
         db.count("SELECT count(*) FROM events e JOIN streams st ON st.id = e.stream_id AND st.name = 'mixed' "
                  "WHERE (SELECT count(*) FROM batches b JOIN subscriptions s ON s.id = b.subscription_id "
                  "WHERE s.stream_id = e.stream_id AND s.label = e.recipient_label AND b.acked_at IS NOT NULL "
                  "AND e.sequence BETWEEN b.first_sequence AND b.last_sequence) != 1"),
         0);
  expect("batches unacknowledged or delivered more than once",
         db.count("SELECT count(*) FROM batches b JOIN subscriptions s ON s.id = b.subscription_id "
                  "JOIN streams st ON st.id = s.stream_id AND st.name = 'mixed' "
                  "WHERE b.acked_at IS NULL OR b.attempts != 1"),
         0);
  expect("gaps in the stream's sequences",
         db.count("SELECT count(*) - count(DISTINCT e.sequence) + max(e.sequence) - count(*) FROM events e "
                  "JOIN streams s ON s.id = e.stream_id WHERE s.name = 'mixed'"),
         0);
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  const int per_publisher = argc > 1 ? std::atoi(argv[1]) : 400;
  if (per_publisher < kReceivers || per_publisher > 100'000 || per_publisher % kReceivers != 0) {
    die("messages per publisher: a multiple of 8 from 8 to 100000");
  }
  bench::ShmFolder folder(false);
  const std::string database = folder.file("server.db");
  Run run;
  run.per_publisher = per_publisher;
  run.lists_per_lister = per_publisher * 2;
  double seconds = 0;
  {
    bench::ServerProcess server(bench::server_program(), database);
    run.port = server.port();
    bench::spawn(run.io.get_executor(), set_up(run));
    run.io.run();
    run.io.restart();

    const auto start = Clock::now();
    for (int p = 0; p < kPublishers; ++p) bench::spawn(run.io.get_executor(), publish(run, p));
    for (int r = 0; r < kReceivers; ++r) bench::spawn(run.io.get_executor(), receive(run, r));
    for (int l = 0; l < kListers; ++l) bench::spawn(run.io.get_executor(), list_tools(run));
    run.io.run();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }

  const std::int64_t published = static_cast<std::int64_t>(per_publisher) * kPublishers;
  if (run.received != static_cast<std::uint64_t>(published)) {
    run.failures.push_back("received " + std::to_string(run.received) + " of " + std::to_string(published));
  }
  for (auto& failure : check_database(database, published)) run.failures.push_back(std::move(failure));
  for (const auto& failure : run.failures) std::fprintf(stderr, "mixed_load_bench: %s\n", failure.c_str());

  std::printf("%llu operations (%lld publishes, %d tool lists, the rest receives) in %.2f s\n",
              static_cast<unsigned long long>(run.operations), static_cast<long long>(published),
              kListers * run.lists_per_lister, seconds);
  std::printf("every message received and acknowledged exactly once: %s\n", run.failures.empty() ? "yes" : "NO");
  std::printf("bench mixed-ops-per-second: %.0f (no goal)\n", static_cast<double>(run.operations) / seconds);
  return run.failures.empty() ? 0 : 1;
}
