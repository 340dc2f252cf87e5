// The real server over a database with a long history of messages for
// "other" on the stream "g", as an earlier process would have left it, and
// the clients that look at what a quiet subscription costs everyone else:
// a control connection (set-up, the subscription list), another connection
// that times what a bystander sees (stream lists, publishes on "h"), and
// waiting receives of the subscription "lonely" on connections of their own.
//
// Steps run one after another on the server's client context (run_on);
// receives, watchers and other load run beside them, spawned on it.
#pragma once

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
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "api/json.h"
#include "async_mcp.h"
#include "plain_inserts.h"
#include "server_process.h"

namespace bench {

// What the benchmarks over this server write in, for `using namespace`.
namespace lagging {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tolvarine::Json;
using Clock = std::chrono::steady_clock;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
}  // namespace lagging

inline double ms_since(lagging::Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(lagging::Clock::now() - start).count();
}

// The length of the history a benchmark stores: its first argument,
// 1,000,000 by default.
inline long history_argument(int argc, char** argv, const char* program) {
  const long history = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  if (history < 1 || history > 100'000'000) die(program, "history: 1 to 100000000");
  return history;
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Appends `count` messages for "other" to the stream straight in the file,
// while no server runs on it.
inline void store_history(const std::string& database, const std::string& stream, long count) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open(database.c_str(), &raw);
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  if (opened != SQLITE_OK) die("history", "cannot open " + database);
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
  if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string text = error ? error : "unknown";
    sqlite3_free(error);
    die("history", "cannot store the history: " + text);
  }
}

// The long history of a benchmark, stored on "g": says how long it took.
inline void store_long_history(const std::string& database, long count) {
  const auto storing = lagging::Clock::now();
  store_history(database, "g", count);
  std::printf("stored %ld messages for other on g in %.1f s\n", count, ms_since(storing) / 1000);
}

// A receive left waiting on a connection of its own. It ends when a newer
// receive supersedes it, when a message is delivered, or when the server
// goes; the last is not a failure here.
struct Receive {
  std::optional<tolvarine::Json> result;
  bool ended = false;
};

inline lagging::asio::awaitable<void> receive_lonely(std::string port, std::string session, std::string handle,
                                                     std::shared_ptr<Receive> receive) {
  using namespace lagging;
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                         static_cast<unsigned short>(std::stoi(port)));
  auto [connected] = co_await socket.async_connect(endpoint, tuple_awaitable);
  if (connected) die("receive", "cannot connect: " + connected.message());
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
  if (written) die("receive", "cannot send the receive: " + written.message());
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

struct LaggingServer {
  explicit LaggingServer(const std::string& database, const std::vector<std::string>& options = {})
      : process(server_program(), database, options), control(io.get_executor(), process.port()),
        other(io.get_executor(), process.port()) {}

  lagging::asio::io_context io;
  ServerProcess process;
  AsyncConnection control;
  AsyncConnection other;
  std::string session;
  std::string other_session;
  std::string handle;
  std::vector<std::shared_ptr<Receive>> receives;
  // Publishes on "h" so far: each gets a key of its own.
  long elsewhere = 0;
};

inline lagging::asio::awaitable<void> connect(LaggingServer& server) {
  co_await server.control.connect();
  server.session = co_await server.control.open_session("/mcp");
  co_await server.other.connect();
  server.other_session = co_await server.other.open_session("/mcp");
}

inline lagging::asio::awaitable<void> create_streams(LaggingServer& server) {
  using lagging::Json;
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

inline lagging::asio::awaitable<std::string> recover_lonely(LaggingServer& server) {
  const lagging::Json arguments{{"action", "recover"}, {"stream", "g"}, {"label", "lonely"}};
  const lagging::Json recovered = co_await server.control.call("/mcp", server.session, "subscription", arguments);
  co_return recovered.at("handle").get<std::string>();
}

inline lagging::asio::awaitable<bool> lonely_is_waiting(LaggingServer& server) {
  const lagging::Json arguments{{"action", "list"}, {"stream", "g"}, {"limit", 10}};
  const lagging::Json listed = co_await server.control.call("/mcp", server.session, "subscription", arguments);
  for (const auto& entry : listed.at("subscriptions")) {
    if (entry.at("label") == "lonely") co_return entry.at("waiting").get<bool>();
  }
  die("lagging server", "lonely is not listed");
}

// Polls the subscription list on the control connection until "lonely" lists
// as waiting in a list asked after the receive it superseded (if any) ended,
// so that the flag is the new receive's: the server takes the waiting flags
// when a list is asked, and a list asked before the old receive left may
// answer while the new one still looks.
inline lagging::asio::awaitable<void> until_waiting(LaggingServer& server, std::shared_ptr<Receive> previous,
                                                    std::shared_ptr<Receive> receive, std::shared_ptr<bool> waiting) {
  const auto bound = lagging::Clock::now() + std::chrono::seconds(60);
  for (;;) {
    if (receive->ended) {
      die("lagging server",
          "the receive ended early: " + (receive->result ? tolvarine::compact(*receive->result) : std::string()));
    }
    const bool previous_gone = !previous || previous->ended;
    // Asked every turn, so that the turn waits for the server.
    const bool listed_waiting = co_await lonely_is_waiting(server);
    if (listed_waiting && previous_gone) break;
    if (lagging::Clock::now() > bound) die("lagging server", "the receive never waited");
  }
  *waiting = true;
}

// Starts a new waiting receive of "lonely" and times stream lists, back to
// back on the other connection, until it waits: the slowest, in ms.
inline lagging::asio::awaitable<double> rearm(LaggingServer& server) {
  auto previous = server.receives.empty() ? nullptr : server.receives.back();
  auto receive = std::make_shared<Receive>();
  server.receives.push_back(receive);
  auto waiting = std::make_shared<bool>(false);
  bench::spawn(server.io.get_executor(), receive_lonely(server.process.port(), server.session, server.handle, receive));
  bench::spawn(server.io.get_executor(), until_waiting(server, previous, receive, waiting));
  double slowest = 0;
  const lagging::Json list{{"action", "list"}, {"limit", 10}};
  while (!*waiting) {
    const auto start = lagging::Clock::now();
    co_await server.other.call("/mcp", server.other_session, "stream", list);
    slowest = std::max(slowest, ms_since(start));
  }
  co_return slowest;
}

// One publish on "h" on the other connection: its time, in ms.
inline lagging::asio::awaitable<double> publish_elsewhere(LaggingServer& server) {
  const lagging::Json arguments{{"stream", "h"},
                                {"idempotency_key", "h" + std::to_string(++server.elsewhere)},
                                {"payload", {{"text", "elsewhere"}}}};
  const auto start = lagging::Clock::now();
  co_await server.other.call("/mcp", server.other_session, "publish", arguments);
  co_return ms_since(start);
}

template <class T>
T run_on(LaggingServer& server, lagging::asio::awaitable<T> task) {
  // The previous step may have left the context stopped with its last work.
  server.io.restart();
  std::optional<T> value;
  auto wrapper = [](lagging::asio::awaitable<T> inner, std::optional<T>& out) -> lagging::asio::awaitable<void> {
    out = co_await std::move(inner);
  };
  bench::spawn(server.io.get_executor(), wrapper(std::move(task), value));
  while (!value) {
    if (server.io.run_one() == 0) die("lagging server", "a step ran out of work before it ended");
  }
  return std::move(*value);
}

inline void run_on(LaggingServer& server, lagging::asio::awaitable<void> task) {
  server.io.restart();
  bool done = false;
  auto wrapper = [](lagging::asio::awaitable<void> inner, bool& finished) -> lagging::asio::awaitable<void> {
    co_await std::move(inner);
    finished = true;
  };
  bench::spawn(server.io.get_executor(), wrapper(std::move(task), done));
  while (!done) {
    if (server.io.run_one() == 0) die("lagging server", "a step ran out of work before it ended");
  }
}

}  // namespace bench
