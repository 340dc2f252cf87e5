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
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "api/json.h"
#include "async_mcp.h"
#include "plain_inserts.h"
#include "server_process.h"
#include "shm_folder.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tolvarine::Json;
using Clock = std::chrono::steady_clock;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

[[noreturn]] void die(const std::string& what) { bench::die("lagging_subscription_bench", what); }

constexpr int kRearms = 5;
constexpr int kRestarts = 3;
constexpr long kHistoryPerRestart = 5000;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Appends `count` messages for "other" to the stream straight in the file,
// while no server runs on it.
void store_history(const std::string& database, const std::string& stream, long count) {
  sqlite3* db = nullptr;
  if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) die("cannot open " + database);
  const std::string sql =
      "BEGIN IMMEDIATE; WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < " +
      std::to_string(count) +
      ") INSERT INTO events (stream_id, sequence, message_id, published_at, payload, sender_label, "
      "recipient_label) SELECT s.id, s.last_sequence + n.k, printf('msg_%032x', s.id * 100000000000 + "
      "s.last_sequence + n.k), '2026-12-01T00:00:00.000Z', json_object('text', printf('note %d for "
      "other, about the work at hand', s.last_sequence + n.k)), 'talker', 'other' FROM n, streams s WHERE "
      "s.name = '" + stream + "'; UPDATE streams SET last_sequence = last_sequence + " + std::to_string(count) +
      " WHERE name = '" + stream + "'; COMMIT;";
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string text = error ? error : "unknown";
    sqlite3_free(error);
    sqlite3_close(db);
    die("cannot store the history: " + text);
  }
  sqlite3_close(db);
}

// A receive left waiting on a connection of its own. It ends when a newer
// receive supersedes it, when a message is delivered, or when the server
// goes; the last is not a failure here.
struct Receive {
  std::optional<Json> result;
  bool ended = false;
};

asio::awaitable<void> receive_lonely(std::string port, std::string session, std::string handle,
                                     std::shared_ptr<Receive> receive) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                         static_cast<unsigned short>(std::stoi(port)));
  auto [connected] = co_await socket.async_connect(endpoint, tuple_awaitable);
  if (connected) die("cannot connect: " + connected.message());
  const Json call{{"jsonrpc", "2.0"},
                  {"id", 1},
                  {"method", "tools/call"},
                  {"params",
                   {{"name", "receive"},
                    {"arguments", {{"handle", handle}, {"max_events", 10}, {"max_bytes", 16384}, {"wait", true}}}}}};
  const std::string body = tolvarine::compact(call);
  const std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                              "\r\nContent-Type: application/json\r\nAccept: application/json, "
                              "text/event-stream\r\nmcp-protocol-version: 2025-06-18\r\nmcp-session-id: " +
                              session + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  auto [written, sent] = co_await asio::async_write(socket, asio::buffer(request), tuple_awaitable);
  (void)sent;
  if (written) die("cannot send the receive: " + written.message());
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  auto [read, received] = co_await http::async_read(socket, buffer, response, tuple_awaitable);
  (void)received;
  if (!read) {
    auto parsed = tolvarine::parse_json(response.body());
    if (parsed && parsed->contains("result")) receive->result = parsed->at("result").at("structuredContent");
  }
  receive->ended = true;
}

struct Server {
  explicit Server(const std::string& database)
      : process(bench::server_program(), database), control(io.get_executor(), process.port()),
        other(io.get_executor(), process.port()) {}

  asio::io_context io;
  bench::ServerProcess process;
  bench::AsyncConnection control;
  bench::AsyncConnection other;
  std::string session;
  std::string other_session;
  std::string handle;
  std::vector<std::shared_ptr<Receive>> receives;
};

asio::awaitable<void> connect(Server& server) {
  co_await server.control.connect();
  server.session = co_await server.control.open_session("/mcp");
  co_await server.other.connect();
  server.other_session = co_await server.other.open_session("/mcp");
}

asio::awaitable<void> create_streams(Server& server) {
  co_await connect(server);
  const std::vector<std::string> streams{"g", "h"};
  for (const std::string& name : streams) {
    const Json arguments{{"action", "create"}, {"name", name}};
    co_await server.control.call("/mcp", server.session, "stream", arguments);
  }
  const std::vector<std::string> labels{"lonely", "other"};
  for (const std::string& label : labels) {
    const Json arguments{{"action", "create"}, {"stream", "g"}, {"label", label}, {"start_at", "earliest"}};
    const Json created = co_await server.control.call("/mcp", server.session, "subscription", arguments);
    if (label == "lonely") server.handle = created.at("handle");
  }
}

asio::awaitable<std::string> recover_lonely(Server& server) {
  const Json arguments{{"action", "recover"}, {"stream", "g"}, {"label", "lonely"}};
  const Json recovered = co_await server.control.call("/mcp", server.session, "subscription", arguments);
  co_return recovered.at("handle").get<std::string>();
}

asio::awaitable<bool> lonely_is_waiting(Server& server) {
  const Json arguments{{"action", "list"}, {"stream", "g"}, {"limit", 10}};
  const Json listed = co_await server.control.call("/mcp", server.session, "subscription", arguments);
  for (const auto& entry : listed.at("subscriptions")) {
    if (entry.at("label") == "lonely") co_return entry.at("waiting").get<bool>();
  }
  die("lonely is not listed");
}

// Polls the subscription list on the control connection until "lonely" lists
// as waiting and the receive it superseded (if any) has ended, so that the
// flag is the new receive's.
asio::awaitable<void> until_waiting(Server& server, std::shared_ptr<Receive> previous,
                                    std::shared_ptr<Receive> receive, std::shared_ptr<bool> waiting) {
  const auto bound = Clock::now() + std::chrono::seconds(60);
  for (;;) {
    if (receive->ended) {
      die("the receive ended early: " + (receive->result ? tolvarine::compact(*receive->result) : std::string()));
    }
    // Asked every turn, so that the turn waits for the server.
    const bool listed_waiting = co_await lonely_is_waiting(server);
    if (listed_waiting && (!previous || previous->ended)) break;
    if (Clock::now() > bound) die("the receive never waited");
  }
  *waiting = true;
}

// Starts a new waiting receive of "lonely" and times stream lists, back to
// back on another connection, until it waits: the slowest, in ms.
asio::awaitable<double> rearm(Server& server) {
  auto previous = server.receives.empty() ? nullptr : server.receives.back();
  auto receive = std::make_shared<Receive>();
  server.receives.push_back(receive);
  auto waiting = std::make_shared<bool>(false);
  bench::spawn(server.io.get_executor(),
               receive_lonely(server.process.port(), server.session, server.handle, receive));
  bench::spawn(server.io.get_executor(), until_waiting(server, previous, receive, waiting));
  double slowest = 0;
  const Json list{{"action", "list"}, {"limit", 10}};
  while (!*waiting) {
    const auto start = Clock::now();
    co_await server.other.call("/mcp", server.other_session, "stream", list);
    slowest = std::max(slowest, ms_since(start));
  }
  co_return slowest;
}

// Publishes on "h" back to back while the first message for "lonely" is
// committed and its waiting receive seals and sends it: the slowest, in ms.
asio::awaitable<double> seal_first_message(Server& server, double& receive_ms) {
  const auto& receive = server.receives.back();
  double slowest = 0;
  long n = 0;
  auto publish_h = [&]() -> asio::awaitable<void> {
    const Json arguments{{"stream", "h"}, {"idempotency_key", "h" + std::to_string(++n)},
                         {"payload", {{"text", "elsewhere"}}}};
    const auto start = Clock::now();
    co_await server.other.call("/mcp", server.other_session, "publish", arguments);
    slowest = std::max(slowest, ms_since(start));
  };
  for (int warm = 0; warm < 20; ++warm) co_await publish_h();
  slowest = 0;
  const Json for_lonely{{"stream", "g"},
                        {"idempotency_key", "for-lonely"},
                        {"to", "lonely"},
                        {"payload", {{"text", "at last, one for you"}}}};
  const auto sent = Clock::now();
  co_await server.control.call("/mcp", server.session, "publish", for_lonely);
  const auto bound = Clock::now() + std::chrono::seconds(60);
  while (!receive->ended) {
    co_await publish_h();
    if (Clock::now() > bound) die("the receive was never served");
  }
  receive_ms = ms_since(sent);
  for (int after = 0; after < 5; ++after) co_await publish_h();
  if (!receive->result || receive->result->at("status") != "events") die("lonely got no batch");
  co_return slowest;
}

template <class T>
T run_on(Server& server, asio::awaitable<T> task) {
  // The previous step may have left the context stopped with its last work.
  server.io.restart();
  std::optional<T> value;
  auto wrapper = [](asio::awaitable<T> inner, std::optional<T>& out) -> asio::awaitable<void> {
    out = co_await std::move(inner);
  };
  bench::spawn(server.io.get_executor(), wrapper(std::move(task), value));
  while (!value) {
    if (server.io.run_one() == 0) die("a step ran out of work before it ended");
  }
  return *value;
}

void run_on(Server& server, asio::awaitable<void> task) {
  server.io.restart();
  bool done = false;
  auto wrapper = [](asio::awaitable<void> inner, bool& finished) -> asio::awaitable<void> {
    co_await std::move(inner);
    finished = true;
  };
  bench::spawn(server.io.get_executor(), wrapper(std::move(task), done));
  while (!done) {
    if (server.io.run_one() == 0) die("a step ran out of work before it ended");
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long history = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  if (history < 1 || history > 100'000'000) die("history: 1 to 100000000");
  bench::ShmFolder dir(false);
  const std::string database = dir.file("server.db");

  {
    Server server(database);
    bench::spawn(server.io.get_executor(), create_streams(server));
    server.io.run();
  }
  const auto storing = Clock::now();
  store_history(database, "g", history);
  std::printf("stored %ld messages for other on g in %.1f s\n", history, ms_since(storing) / 1000);

  std::vector<double> rearms;
  double first = 0;
  {
    Server server(database);
    run_on(server, connect(server));
    server.handle = run_on(server, recover_lonely(server));
    first = run_on(server, rearm(server));
    for (int round = 0; round < kRearms; ++round) rearms.push_back(run_on(server, rearm(server)));
  }

  std::vector<double> restarts;
  double seal = 0;
  double receive_ms = 0;
  for (int round = 0; round < kRestarts; ++round) {
    store_history(database, "g", kHistoryPerRestart);
    Server server(database);
    run_on(server, connect(server));
    server.handle = run_on(server, recover_lonely(server));
    restarts.push_back(run_on(server, rearm(server)));
    if (round + 1 == kRestarts) seal = run_on(server, seal_first_message(server, receive_ms));
  }

  std::printf("first receive of the first process: slowest stream list %.1f ms\n", first);
  std::printf("re-armed receives:");
  for (double value : rearms) std::printf(" %.2f", value);
  std::printf(" ms\nfirst receive after a restart:");
  for (double value : restarts) std::printf(" %.2f", value);
  std::printf(" ms\nthe message for lonely was delivered %.1f ms after its publish\n", receive_ms);
  std::printf("bench lagging-rearm-read-ms: %.2f (goal <= 10)\n", *std::max_element(rearms.begin(), rearms.end()));
  std::printf("bench lagging-restart-read-ms: %.2f (goal <= 10)\n", median(restarts));
  std::printf("bench lagging-seal-write-ms: %.2f (goal <= 20)\n", seal);
  return 0;
}
