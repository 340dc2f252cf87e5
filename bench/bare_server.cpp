// The reference of the transport benchmark: the plainest keep-alive HTTP
// server that Boost.Beast makes on the runtime's model (one io_context run
// by one worker thread per hardware thread, each connection a coroutine on
// a strand of its own). It answers every POST with 200, application/json and
// the bytes of a file, whatever the request says, so the bytes it writes
// are the bytes the real server writes for the same request; other methods
// get 405. Every answer carries the same mcp-session-id, so that the load
// generator opens its sessions here unchanged. Not part of the product.
//
//   bare_server BODY_FILE [HOST:PORT]
//
// Prints "listening on http://{host}:{port}/mcp" and serves until killed.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// The real server's bounds.
constexpr std::uint32_t kHeadLimit = 8192;
constexpr std::uint64_t kBodyLimit = 4194304;
constexpr std::size_t kBodyFileLimit = 16 * 1024 * 1024;
constexpr const char* kSessionId = "00000000000000000000000000000000";

asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<const std::string> body) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeadLimit);
    parser.body_limit(kBodyLimit);
    auto [read_error, read] = co_await http::async_read(socket, buffer, parser, tuple_awaitable);
    (void)read;
    if (read_error) break;
    const auto& request = parser.get();
    const bool keep_alive = request.keep_alive();
    bool failed = false;
    if (request.method() == http::verb::post) {
      http::response<http::string_body> response{http::status::ok, request.version()};
      response.set(http::field::content_type, "application/json");
      response.set("mcp-session-id", kSessionId);
      response.keep_alive(keep_alive);
      response.body() = *body;
      response.prepare_payload();
      auto [error, written] = co_await http::async_write(socket, response, tuple_awaitable);
      (void)written;
      failed = static_cast<bool>(error);
    } else {
      http::response<http::empty_body> response{http::status::method_not_allowed, request.version()};
      response.keep_alive(keep_alive);
      response.content_length(0);
      auto [error, written] = co_await http::async_write(socket, response, tuple_awaitable);
      (void)written;
      failed = static_cast<bool>(error);
    }
    if (failed || !keep_alive) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<const std::string> body) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(tuple_awaitable);
    if (error) continue;
    auto strand = asio::make_strand(acceptor.get_executor());
    asio::co_spawn(strand, serve(std::move(socket), body), asio::detached);
  }
}

bool read_file(const char* path, std::string& out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::string bytes;
  char chunk[65536];
  while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
    bytes.append(chunk, static_cast<std::size_t>(file.gcount()));
    if (bytes.size() > kBodyFileLimit) return false;
  }
  out = std::move(bytes);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bare_server BODY_FILE [HOST:PORT]\n");
    return 2;
  }
  auto body = std::make_shared<std::string>();
  if (!read_file(argv[1], *body)) {
    std::fprintf(stderr, "bare_server: cannot read %s (at most %zu bytes)\n", argv[1], kBodyFileLimit);
    return 1;
  }
  std::string address = argc > 2 ? argv[2] : "127.0.0.1:0";
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "bare_server: expected host:port\n");
    return 2;
  }
  boost::system::error_code error;
  const auto host = asio::ip::make_address(address.substr(0, colon), error);
  if (error || !host.is_loopback()) {
    std::fprintf(stderr, "bare_server: only loopback addresses\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::stoul(address.substr(colon + 1)));

  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  asio::io_context io(static_cast<int>(threads));
  tcp::acceptor acceptor(io, tcp::endpoint(host, port));
  const auto bound = acceptor.local_endpoint();
  std::printf("listening on http://%s:%u/mcp\n", bound.address().to_string().c_str(),
              static_cast<unsigned>(bound.port()));
  std::fflush(stdout);

  asio::co_spawn(asio::make_strand(io), accept_loop(acceptor, body), asio::detached);
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  for (auto& worker : workers) worker.join();
  return 0;
}
