// Load generator for the transport benchmark: N keep-alive clients, each
// with an MCP session of its own, call a trivial tool one request after
// another for a fixed time, and the run prints requests per second and the
// 99th percentile latency. With "sessions K" it instead opens K sessions and
// leaves them idle. Every loop is bounded in time and count; only loopback
// addresses are accepted.
//
//   load_generator HOST PORT PATH calls CLIENTS SECONDS
//   load_generator HOST PORT PATH sessions COUNT
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxRequestsPerClient = 2'000'000;

struct Target {
  std::string host;
  std::string port;
  std::string path;
};

const char* kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"load","version":"1"}}})";
const char* kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

struct Shared {
  std::mutex mutex;
  std::vector<double> latencies_us;
  std::atomic<std::size_t> failures{0};
  std::atomic<std::size_t> sessions{0};
};

http::request<http::string_body> post(const Target& target, const std::string& body, const std::string& session) {
  http::request<http::string_body> request{http::verb::post, target.path, 11};
  request.set(http::field::host, target.host + ":" + target.port);
  request.set(http::field::content_type, "application/json");
  request.set(http::field::accept, "application/json, text/event-stream");
  request.set("mcp-protocol-version", "2025-06-18");
  if (!session.empty()) request.set("mcp-session-id", session);
  request.keep_alive(true);
  request.body() = body;
  request.prepare_payload();
  return request;
}

// Opens a session on `stream`; its id, or empty on failure.
asio::awaitable<std::string> open_session(tcp::socket& stream, beast::flat_buffer& buffer, const Target& target) {
  auto init = post(target, kInitialize, "");
  auto [werror, w] = co_await http::async_write(stream, init, tuple_awaitable);
  if (werror) co_return "";
  http::response<http::string_body> response;
  auto [rerror, r] = co_await http::async_read(stream, buffer, response, tuple_awaitable);
  if (rerror || response.result_int() != 200) co_return "";
  std::string session(response["mcp-session-id"]);
  auto initialized = post(target, kInitialized, session);
  auto [w2error, w2] = co_await http::async_write(stream, initialized, tuple_awaitable);
  if (w2error) co_return "";
  http::response<http::string_body> accepted;
  auto [r2error, r2] = co_await http::async_read(stream, buffer, accepted, tuple_awaitable);
  if (r2error || accepted.result_int() != 202) co_return "";
  (void)w;
  (void)r;
  (void)w2;
  (void)r2;
  co_return session;
}

asio::awaitable<void> caller(Target target, Clock::time_point end, Shared& shared) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  tcp::socket stream(executor);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(target.host, target.port, tuple_awaitable);
  if (resolve_error) {
    ++shared.failures;
    co_return;
  }
  auto [connect_error, endpoint] = co_await asio::async_connect(stream, endpoints, tuple_awaitable);
  (void)endpoint;
  if (connect_error) {
    ++shared.failures;
    co_return;
  }
  stream.set_option(tcp::no_delay(true));
  beast::flat_buffer buffer;
  std::string session = co_await open_session(stream, buffer, target);
  if (session.empty()) {
    ++shared.failures;
    co_return;
  }
  std::vector<double> latencies;
  latencies.reserve(1 << 16);
  for (std::size_t i = 1; i <= kMaxRequestsPerClient && Clock::now() < end; ++i) {
    std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                       R"(,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})";
    auto request = post(target, body, session);
    auto start = Clock::now();
    auto [werror, w] = co_await http::async_write(stream, request, tuple_awaitable);
    http::response<http::string_body> response;
    auto [rerror, r] = co_await http::async_read(stream, buffer, response, tuple_awaitable);
    (void)w;
    (void)r;
    if (werror || rerror || response.result_int() != 200 || response.body().find("\"hi\"") == std::string::npos) {
      ++shared.failures;
      std::fprintf(stderr, "load_generator: request %zu failed: %s %s status %u: %.200s\n", i,
                   werror.message().c_str(), rerror.message().c_str(), response.result_int(),
                   response.body().c_str());
      break;
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::lock_guard lock(shared.mutex);
  shared.latencies_us.insert(shared.latencies_us.end(), latencies.begin(), latencies.end());
}

asio::awaitable<void> opener(Target target, std::size_t count, Shared& shared) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  tcp::socket stream(executor);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(target.host, target.port, tuple_awaitable);
  if (resolve_error) co_return;
  auto [connect_error, endpoint] = co_await asio::async_connect(stream, endpoints, tuple_awaitable);
  (void)endpoint;
  if (connect_error) co_return;
  beast::flat_buffer buffer;
  for (std::size_t i = 0; i < count; ++i) {
    if ((co_await open_session(stream, buffer, target)).empty()) {
      ++shared.failures;
      co_return;
    }
    ++shared.sessions;
  }
}

bool is_loopback(const std::string& host) {
  return host == "localhost" || host.rfind("127.", 0) == 0 || host == "::1";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: load_generator HOST PORT PATH calls CLIENTS SECONDS | sessions COUNT\n");
    return 2;
  }
  Target target{argv[1], argv[2], argv[3]};
  if (!is_loopback(target.host)) {
    std::fprintf(stderr, "load_generator: only loopback targets\n");
    return 2;
  }
  std::string mode = argv[4];
  Shared shared;
  asio::io_context io;
  const unsigned threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency() / 2));

  if (mode == "sessions") {
    const std::size_t count = std::strtoull(argv[5], nullptr, 10);
    const std::size_t connections = 8;
    for (std::size_t c = 0; c < connections; ++c) {
      std::size_t share = count / connections + (c < count % connections ? 1 : 0);
      asio::co_spawn(asio::make_strand(io), opener(target, share, shared), asio::detached);
    }
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back([&] { io.run(); });
    for (auto& t : pool) t.join();
    std::printf("sessions=%zu failures=%zu\n", shared.sessions.load(), shared.failures.load());
    return shared.failures == 0 ? 0 : 1;
  }

  if (argc < 7) return 2;
  const std::size_t clients = std::strtoull(argv[5], nullptr, 10);
  const double seconds = std::strtod(argv[6], nullptr);
  auto begin = Clock::now();
  auto end = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (std::size_t c = 0; c < clients; ++c) {
    asio::co_spawn(asio::make_strand(io), caller(target, end, shared), asio::detached);
  }
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back([&] { io.run(); });
  for (auto& t : pool) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  auto& lat = shared.latencies_us;
  std::sort(lat.begin(), lat.end());
  double p99 = lat.empty() ? 0 : lat[std::min(lat.size() - 1, static_cast<std::size_t>(lat.size() * 0.99))];
  std::printf("requests=%zu rps=%.0f p99_us=%.0f failures=%zu\n", lat.size(), lat.size() / elapsed, p99,
              shared.failures.load());
  return shared.failures == 0 ? 0 : 1;
}
