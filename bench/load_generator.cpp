// Load generator for the transport benchmark: N keep-alive clients, each
// with an MCP session of its own, call a trivial tool ("calls"), list the
// tools ("lists") or ping ("pings") one request after another for a fixed
// time, and the run prints requests per second and the 99th percentile
// latency. With "sessions K" it instead opens K sessions and leaves them
// idle. Every loop is bounded in time and count; only loopback addresses are
// accepted.
//
// Each client is a thread of its own on a blocking socket: the kernel wakes
// it straight from the arriving answer, with no event loop of the generator
// in between, so that what it measures is the server and not itself.
//
//   load_generator HOST PORT PATH calls CLIENTS SECONDS
//   load_generator HOST PORT PATH lists CLIENTS SECONDS
//   load_generator HOST PORT PATH pings CLIENTS SECONDS
//   load_generator HOST PORT PATH sessions COUNT
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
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

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxRequestsPerClient = 2'000'000;
constexpr std::size_t kMaxClients = 1024;

struct Target {
  std::string host;
  std::string port;
  std::string path;
};

const char* kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"load","version":"1"}}})";
const char* kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// What each timed request asks, and a text that its answer must hold.
struct Workload {
  const char* method_and_params;
  const char* expected;
};
constexpr Workload kCalls{R"("method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}})", "\"hi\""};
constexpr Workload kLists{R"("method":"tools/list","params":{})", "\"tools\":["};
constexpr Workload kPings{R"("method":"ping")", "\"result\":{}"};

struct Shared {
  std::mutex mutex;
  std::vector<double> latencies_us;
  std::atomic<std::size_t> failures{0};
  std::atomic<std::size_t> sessions{0};
};

// One keep-alive connection speaking HTTP/1.1 POSTs of JSON.
class Client {
 public:
  explicit Client(const Target& target) : target_(target), socket_(io_) {}

  bool connect() {
    boost::system::error_code error;
    tcp::resolver resolver(io_);
    auto endpoints = resolver.resolve(target_.host, target_.port, error);
    if (error) return false;
    asio::connect(socket_, endpoints, error);
    if (error) return false;
    socket_.set_option(tcp::no_delay(true), error);
    return true;
  }

  // The answer to one POST, or nothing when the connection failed.
  std::optional<http::response<http::string_body>> post(const std::string& body, const std::string& session) {
    request_.clear();
    request_.append("POST ").append(target_.path).append(" HTTP/1.1\r\n");
    request_.append("Host: ").append(target_.host).append(":").append(target_.port).append("\r\n");
    request_.append("Content-Type: application/json\r\n");
    request_.append("Accept: application/json, text/event-stream\r\n");
    request_.append("mcp-protocol-version: 2025-06-18\r\n");
    if (!session.empty()) request_.append("mcp-session-id: ").append(session).append("\r\n");
    request_.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
    request_.append(body);
    boost::system::error_code error;
    asio::write(socket_, asio::buffer(request_), error);
    if (error) return std::nullopt;
    http::response<http::string_body> response;
    http::read(socket_, buffer_, response, error);
    if (error) return std::nullopt;
    return response;
  }

  // Opens a session; its id, or empty on failure. The notification's answer
  // may be any success: the reference server of the benchmark answers
  // everything with 200.
  std::string open_session() {
    auto answer = post(kInitialize, "");
    if (!answer || answer->result_int() != 200) return "";
    std::string session((*answer)["mcp-session-id"]);
    auto accepted = post(kInitialized, session);
    if (!accepted || accepted->result_int() / 100 != 2) return "";
    return session;
  }

 private:
  const Target& target_;
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::string request_;
};

bool is_loopback(const std::string& host) {
  return host == "localhost" || host.rfind("127.", 0) == 0 || host == "::1";
}

void run_sessions(const Target& target, std::size_t count, Shared& shared) {
  const std::size_t connections = 8;
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < connections; ++c) {
    const std::size_t share = count / connections + (c < count % connections ? 1 : 0);
    threads.emplace_back([&target, &shared, share] {
      Client client(target);
      if (!client.connect()) {
        ++shared.failures;
        return;
      }
      for (std::size_t i = 0; i < share; ++i) {
        if (client.open_session().empty()) {
          ++shared.failures;
          return;
        }
        ++shared.sessions;
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

// Every client opens its session first; the clock starts when all are ready.
void run_requests(const Target& target, const Workload& workload, std::size_t clients, double seconds,
                  Shared& shared, double& elapsed) {
  const auto duration = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  Clock::time_point begin;
  Clock::time_point end;
  std::barrier ready(static_cast<std::ptrdiff_t>(clients), [&]() noexcept {
    begin = Clock::now();
    end = begin + duration;
  });
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      Client client(target);
      std::string session = client.connect() ? client.open_session() : "";
      ready.arrive_and_wait();
      if (session.empty()) {
        ++shared.failures;
        return;
      }
      std::vector<double> latencies;
      latencies.reserve(1 << 16);
      for (std::size_t i = 1; i <= kMaxRequestsPerClient; ++i) {
        const auto start = Clock::now();
        if (start >= end) break;
        std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + "," + workload.method_and_params + "}";
        auto response = client.post(body, session);
        const auto finish = Clock::now();
        if (!response || response->result_int() != 200 ||
            response->body().find(workload.expected) == std::string::npos) {
          ++shared.failures;
          std::string why = response ? "status " + std::to_string(response->result_int()) + ": " +
                                           response->body().substr(0, 200)
                                     : "connection failed";
          std::fprintf(stderr, "load_generator: request %zu failed: %s\n", i, why.c_str());
          break;
        }
        if (finish <= end) latencies.push_back(std::chrono::duration<double, std::micro>(finish - start).count());
      }
      std::lock_guard lock(shared.mutex);
      shared.latencies_us.insert(shared.latencies_us.end(), latencies.begin(), latencies.end());
    });
  }
  for (auto& thread : threads) thread.join();
  elapsed = std::chrono::duration<double>(end - begin).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: load_generator HOST PORT PATH calls|lists|pings CLIENTS SECONDS | sessions COUNT\n");
    return 2;
  }
  Target target{argv[1], argv[2], argv[3]};
  if (!is_loopback(target.host)) {
    std::fprintf(stderr, "load_generator: only loopback targets\n");
    return 2;
  }
  const std::string mode = argv[4];
  Shared shared;

  if (mode == "sessions") {
    const std::size_t count = std::strtoull(argv[5], nullptr, 10);
    run_sessions(target, count, shared);
    std::printf("sessions=%zu failures=%zu\n", shared.sessions.load(), shared.failures.load());
    return shared.failures == 0 ? 0 : 1;
  }
  const Workload* workload = mode == "calls" ? &kCalls : mode == "lists" ? &kLists : mode == "pings" ? &kPings : nullptr;
  if (workload == nullptr || argc < 7) return 2;
  const std::size_t clients = std::strtoull(argv[5], nullptr, 10);
  const double seconds = std::strtod(argv[6], nullptr);
  if (clients == 0 || clients > kMaxClients || !(seconds > 0 && seconds <= 600)) {
    std::fprintf(stderr, "load_generator: 1 to %zu clients, 0 to 600 seconds\n", kMaxClients);
    return 2;
  }
  double elapsed = 0;
  run_requests(target, *workload, clients, seconds, shared, elapsed);
  auto& lat = shared.latencies_us;
  std::sort(lat.begin(), lat.end());
  const double p99 = lat.empty() ? 0 : lat[std::min(lat.size() - 1, static_cast<std::size_t>(lat.size() * 0.99))];
  std::printf("requests=%zu rps=%.0f p99_us=%.0f failures=%zu\n", lat.size(), lat.size() / elapsed, p99,
              shared.failures.load());
  return shared.failures == 0 ? 0 : 1;
}
