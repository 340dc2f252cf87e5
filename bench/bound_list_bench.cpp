// tools/list on bound endpoints through the real server, against plain
// single-row durable transactions on the same kind of file in the same run
// (plain_inserts.h). A bound list reads its pending batch in one write
// transaction (it counts a delivery attempt), so the disk's commit rate bounds
// it; the ratio is the share of that rate the whole path keeps (HTTP,
// session, the agent route's binding lookup, the store transaction, the list
// with the batch in it) while eight agents list at once. It has no goal: the
// list runs several write statements, so a one-row insert is no limit it
// could reach.
//
// Eight agents follow "agents" on the agent route, each through a session of
// its own, and one message is pending for all of them. Plain inserts and
// rounds of lists alternate in short blocks, so that a change in the disk's
// pace falls on both alike. The server is started from the build folder this
// program sits in and stopped however the run ends.
//
// Usage: bound_list_bench [lists]   (default 4096 of each kind)
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "api/json.h"
#include "plain_inserts.h"
#include "server_process.h"
#include "queue/operations.h"
#include "queue/publish.h"
#include "queue/queue.h"
#include "runtime/runtime.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using namespace tolvarine;

constexpr int kAgents = 8;
// Lists per block, shared out evenly among the agents.
constexpr int kBlock = 64;

[[noreturn]] void die(const std::string& what) { bench::die("bound_list_bench", what); }

std::string agent_name(int n) { return "bench-" + std::to_string(n); }

// The database as the server will find it: every agent follows "agents", and
// one message waits for all of them.
asio::awaitable<std::optional<std::string>> seed(const Queue& queue) {
  const Json stream{{"action", "create"}, {"name", "agents"}};
  if (auto created = co_await queue_stream(queue, stream); !created) co_return created.error().message;
  for (int n = 0; n < kAgents; ++n) {
    const Json follow{{"stream", "agents"}};
    const std::string name = agent_name(n);
    if (auto followed = co_await queue_follow(queue, follow, name); !followed) co_return followed.error().message;
  }
  const Json publish{{"stream", "agents"},
                     {"idempotency_key", "seed"},
                     {"payload", Json{{"from", "coordinator"}, {"task", std::string(200, 't')}}}};
  if (auto published = co_await queue_publish(queue, publish); !published) co_return published.error().message;
  co_return std::nullopt;
}

// One agent's keep-alive connection and MCP session on the agent route.
class BenchAgent {
 public:
  BenchAgent(const std::string& port, int n) : port_(port), path_("/mcp/agent/" + agent_name(n)), socket_(io_) {
    tcp::resolver resolver(io_);
    boost::asio::connect(socket_, resolver.resolve("127.0.0.1", port_));
    socket_.set_option(tcp::no_delay(true));
    auto opened = post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
                       R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
    session_ = std::string(opened["mcp-session-id"]);
    if (session_.empty()) die("no session: " + opened.body());
    post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    const std::string first = list();
    if (first.find("Pending batch of subscription " + agent_name(n)) == std::string::npos) {
      die("the list carries no pending batch: " + first.substr(0, 300));
    }
  }

  // One tools/list; its answer's body.
  std::string list() {
    const std::string body =
        R"({"jsonrpc":"2.0","id":)" + std::to_string(++id_) + R"(,"method":"tools/list","params":{}})";
    auto answer = post(body);
    if (answer.result_int() != 200 || answer.body().find("\"result\"") == std::string::npos) {
      die("a list failed: " + answer.body().substr(0, 300));
    }
    return std::move(answer.body());
  }

 private:
  http::response<http::string_body> post(const std::string& body) {
    std::string request = "POST " + path_ + " HTTP/1.1\r\nHost: 127.0.0.1:" + port_ +
                          "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
    if (!session_.empty()) request += "mcp-session-id: " + session_ + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    boost::asio::write(socket_, boost::asio::buffer(request));
    http::response<http::string_body> response;
    http::read(socket_, buffer_, response);
    return response;
  }

  std::string port_;
  std::string path_;
  boost::asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::string session_;
  std::uint64_t id_ = 0;
};

// One block of lists, the agents all at once; the block's time.
double list_block(std::vector<std::unique_ptr<BenchAgent>>& agents) {
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (auto& agent : agents) {
    threads.emplace_back([&agent] {
      for (int i = 0; i < kBlock / kAgents; ++i) agent->list();
    });
  }
  for (auto& thread : threads) thread.join();
  return Seconds(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int blocks = std::max(1, (argc > 1 ? std::atoi(argv[1]) : 4096) / kBlock);
  const auto server = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "server" /
                      "tolvarine-server";
  if (!std::filesystem::exists(server)) die(server.string() + " is not built");
  std::string folder = (std::filesystem::temp_directory_path() / "tolvarine-bench-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) die("cannot make a temporary folder");
  const std::string database = folder + "/server.db";
  {
    Runtime runtime(2);
    auto opened = open_queue(database, runtime.store_lanes());
    if (!opened) die(opened.error());
    if (auto failed = runtime.block_on(seed(**opened))) die("cannot seed the database: " + *failed);
  }

  Seconds plain_time{0};
  double list_seconds = 0;
  try {
    bench::ServerProcess process(server.string(), database);
    std::vector<std::unique_ptr<BenchAgent>> agents;
    for (int n = 0; n < kAgents; ++n) agents.push_back(std::make_unique<BenchAgent>(process.port(), n));
    bench::PlainInserts plain(folder + "/plain.db");
    const std::string payload(200, 'p');
    for (int block = 0; block < blocks; ++block) {
      const auto start = Clock::now();
      for (int n = 0; n < kBlock; ++n) plain.insert(payload);
      plain_time += Clock::now() - start;
      list_seconds += list_block(agents);
    }
  } catch (const std::exception& error) {
    die(error.what());
  }
  std::filesystem::remove_all(folder);

  const int lists = blocks * kBlock;
  const double plain_rate = lists / plain_time.count();
  const double list_rate = lists / list_seconds;
  std::printf("plain insert transactions: %.0f/s over %d\n", plain_rate, lists);
  std::printf("bound tools/list, %d agents: %.0f/s over %d\n", kAgents, list_rate, lists);
  std::printf("bench bound-list-ratio: %.2f (no goal)\n", list_rate / plain_rate);
  return 0;
}
