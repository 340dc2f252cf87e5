// Idle sessions of the real server, on each route: 10,000 sessions opened
// (initialize, then notifications/initialized) over 8 keep-alive connections,
// and the server's resident memory before and after, per session. On the
// agent route each session's initialized notification starts its tool-list
// announcer, so a session there holds a parked task as well. Each route runs
// against a fresh server process; the figure is the worse route.
//
// Usage: agent_sessions_bench [sessions]   (default 10000)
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

[[noreturn]] void die(const std::string& what) { bench::die("agent_sessions_bench", what); }

constexpr int kConnections = 8;
// Sessions opened before the first reading, so that what the first sessions
// set up once (thread caches, lazily built tables) is not counted per session.
constexpr int kWarmUp = 64;

// The path of session n: the shared route, or the agent route with a name of
// its own.
std::string path_of(bool agent_route, int n) {
  return agent_route ? "/mcp/agent/agent-" + std::to_string(n) : std::string("/mcp");
}

asio::awaitable<void> open_share(asio::io_context& io, const std::string& port, bool agent_route, int first,
                                 int count, int who, std::vector<std::string>& sessions) {
  bench::AsyncConnection client(io.get_executor(), port);
  co_await client.connect();
  for (int n = first + who; n < first + count; n += kConnections) {
    const std::string path = path_of(agent_route, n);
    sessions[static_cast<std::size_t>(n)] = co_await client.open_session(path);
  }
}

void open_sessions(asio::io_context& io, const std::string& port, bool agent_route, int first, int count,
                   std::vector<std::string>& sessions) {
  for (int who = 0; who < kConnections; ++who) {
    bench::spawn(io.get_executor(), open_share(io, port, agent_route, first, count, who, sessions));
  }
  io.run();
  io.restart();
}

// The sessions still answer: the first and the last list their tools.
asio::awaitable<void> check_alive(asio::io_context& io, const std::string& port, bool agent_route,
                                  const std::vector<std::string>& sessions) {
  bench::AsyncConnection client(io.get_executor(), port);
  co_await client.connect();
  for (const std::size_t n : {std::size_t{0}, sessions.size() - 1}) {
    const std::string path = path_of(agent_route, static_cast<int>(n));
    const bench::Answer listed = co_await client.post(path, sessions[n], R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    if (listed.status != 200 || listed.body.find("\"receive\"") == std::string::npos) {
      die("an idle session no longer lists its tools: " + listed.body.substr(0, 200));
    }
  }
}

// Resident KiB per idle session on one route.
double per_session_kib(bool agent_route, int count) {
  bench::ShmFolder folder;
  bench::ServerProcess server(bench::server_program(), folder.file("server.db"));
  asio::io_context io;
  std::vector<std::string> sessions(static_cast<std::size_t>(kWarmUp + count));
  open_sessions(io, server.port(), agent_route, 0, kWarmUp, sessions);
  const double before = bench::resident_kib(server.pid());
  open_sessions(io, server.port(), agent_route, kWarmUp, count, sessions);
  const double after = bench::resident_kib(server.pid());
  bench::spawn(io.get_executor(), check_alive(io, server.port(), agent_route, sessions));
  io.run();
  const double kib = (after - before) / count;
  std::printf("%s: %.0f KiB before, %.0f KiB after %d idle sessions, %.2f KiB each\n",
              agent_route ? "/mcp/agent/{agent}" : "/mcp", before, after, count, kib);
  return kib;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (count < 100 || count > 200'000) die("sessions: 100 to 200000");
  const double shared_route = per_session_kib(false, count);
  const double agent_route = per_session_kib(true, count);
  std::printf("bench agent-session-kib: %.2f (goal <= 16)\n", std::max(shared_route, agent_route));
  return 0;
}
