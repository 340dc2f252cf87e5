// Many MCP clients at once for the load benchmarks: each AsyncConnection is
// one keep-alive loopback connection driven by Asio coroutines, so a single
// benchmark thread can hold a thousand requests in flight (a waiting receive
// keeps its connection busy until it is answered). A connection carries one
// request at a time; any number of sessions may share it one after another.
// Every failure ends the benchmark through bench::die: these are measuring
// tools, not clients that recover.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "api/json.h"
#include "plain_inserts.h"

namespace bench {

namespace async_mcp {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
}  // namespace async_mcp

struct Answer {
  int status = 0;
  std::string session;
  std::string body;
};

class AsyncConnection {
 public:
  AsyncConnection(async_mcp::asio::any_io_executor executor, std::string port)
      : port_(std::move(port)), socket_(executor) {}

  async_mcp::asio::awaitable<void> connect() {
    using namespace async_mcp;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                 static_cast<unsigned short>(std::stoi(port_)));
    auto [error] = co_await socket_.async_connect(endpoint, tuple_awaitable);
    if (error) die("async mcp", "cannot connect: " + error.message());
    socket_.set_option(tcp::no_delay(true));
  }

  // One POST of a JSON body on `path`, in `session` when it is not empty.
  async_mcp::asio::awaitable<Answer> post(std::string_view path, std::string_view session, std::string_view body) {
    using namespace async_mcp;
    request_.clear();
    request_.append("POST ").append(path).append(" HTTP/1.1\r\nHost: 127.0.0.1:").append(port_).append("\r\n");
    request_.append("Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n");
    request_.append("mcp-protocol-version: 2025-06-18\r\n");
    if (!session.empty()) request_.append("mcp-session-id: ").append(session).append("\r\n");
    request_.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n").append(body);
    auto [written, sent] = co_await asio::async_write(socket_, asio::buffer(request_), tuple_awaitable);
    if (written) die("async mcp", "cannot send: " + written.message());
    http::response<http::string_body> response;
    auto [read, received] = co_await http::async_read(socket_, buffer_, response, tuple_awaitable);
    if (read) die("async mcp", "cannot read: " + read.message());
    Answer answer{static_cast<int>(response.result_int()), std::string(response["mcp-session-id"]),
                  std::move(response.body())};
    co_return answer;
  }

  // initialize and notifications/initialized; the new session's id.
  async_mcp::asio::awaitable<std::string> open_session(std::string_view path) {
    constexpr std::string_view initialize =
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
        R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";
    constexpr std::string_view initialized_notification = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
    const Answer opened = co_await post(path, "", initialize);
    if (opened.status != 200 || opened.session.empty()) die("async mcp", "no session: " + opened.body);
    const Answer initialized = co_await post(path, opened.session, initialized_notification);
    if (initialized.status != 202) die("async mcp", "initialized refused: " + initialized.body);
    co_return opened.session;
  }

  // A request of `method`; its JSON-RPC result. Dies unless it has one.
  async_mcp::asio::awaitable<tolvarine::Json> request(std::string_view path, std::string_view session,
                                                      const std::string& method, const tolvarine::Json& params) {
    const tolvarine::Json request{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}};
    const std::string body = tolvarine::compact(request);
    const Answer answer = co_await post(path, session, body);
    auto parsed = tolvarine::parse_json(answer.body);
    if (answer.status != 200 || !parsed || !parsed->contains("result")) {
      die("async mcp", method + " failed: " + answer.body.substr(0, 300));
    }
    co_return std::move(parsed->at("result"));
  }

  // A tools/call; the result's structured content. Dies unless the call
  // succeeded as a tool.
  async_mcp::asio::awaitable<tolvarine::Json> call(std::string_view path, std::string_view session,
                                                   const std::string& tool, const tolvarine::Json& arguments) {
    const tolvarine::Json params{{"name", tool}, {"arguments", arguments}};
    tolvarine::Json result = co_await request(path, session, "tools/call", params);
    if (result.value("isError", true)) die("async mcp", tool + " failed: " + tolvarine::compact(result).substr(0, 300));
    co_return std::move(result.at("structuredContent"));
  }

  std::uint64_t next_id() { return ++id_; }

 private:
  std::string port_;
  async_mcp::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::string request_;
  std::uint64_t id_ = 0;
};

// Spawns a benchmark task whose exception ends the benchmark.
template <typename Executor, typename Awaitable>
void spawn(Executor executor, Awaitable task) {
  async_mcp::asio::co_spawn(executor, std::move(task), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      die("async mcp", std::string("a client task failed: ") + e.what());
    } catch (...) {
      die("async mcp", "a client task failed");
    }
  });
}

// Resident memory of a process in KiB, from /proc/<pid>/status.
inline double resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  }
  die("async mcp", "no VmRSS for process " + std::to_string(pid));
}

// Lifts the open-file limit to its hard limit (the server started afterwards
// inherits it); dies when that is below `needed`.
inline void raise_open_files(rlim_t needed) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) die("async mcp", "cannot read the open-file limit");
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) die("async mcp", "cannot raise the open-file limit");
  if (limit.rlim_cur < needed) {
    die("async mcp", "the open-file limit " + std::to_string(limit.rlim_cur) + " is below " + std::to_string(needed));
  }
}

}  // namespace bench
