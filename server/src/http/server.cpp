#include "http/server.h"

#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

#include "mcp/http_io.h"
#include "runtime/runtime.h"

namespace tolvarine {
namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// What a closing connection reads and drops at most: a refused body of any
// size the client may still be sending, within reason.
constexpr std::size_t kDrainLimit = 64 * 1024 * 1024;

// Errors that concern one connection that was never handed over, not the
// listener.
bool is_connection_error(const boost::system::error_code& error) {
  return error == asio::error::connection_aborted || error == asio::error::connection_reset ||
         error == asio::error::interrupted || error == asio::error::try_again ||
         error == asio::error::would_block;
}

// Running out of descriptors or memory passes when connections end.
bool is_resource_error(const boost::system::error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory || error.value() == ENFILE;
}

}  // namespace

asio::awaitable<std::string> serve_http(asio::ip::tcp::acceptor& listener, std::shared_ptr<Router> router) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [error, socket] = co_await listener.async_accept(tuple_awaitable);
    if (error) {
      if (is_connection_error(error)) continue;
      if (is_resource_error(error)) {
        // Not a timer of the system's logic: the accept loop's own back-off
        // while the process is out of descriptors.
        asio::steady_timer pause(executor, std::chrono::milliseconds(100));
        co_await pause.async_wait(tuple_awaitable);
        continue;
      }
      co_return error.message();
    }
    spawn_detached(executor, serve_connection(std::move(socket), router));
  }
}

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<Router> router) {
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  HttpConnection connection(std::move(socket), co_await asio::this_coro::executor,
                            router->mcp_transport().settings().write_stall_limit);
  for (;;) {
    RequestHead head;
    auto error = co_await read_request_head(connection, head.parser);
    if (error) {
      if (error == http::error::header_limit) {
        co_await write_body_answer(connection, 431, "text/plain; charset=utf-8",
                                   "Request Header Fields Too Large", false);
      } else if (error != http::error::end_of_stream && error != asio::error::eof &&
                 error != asio::error::connection_reset && error != http::error::partial_message &&
                 error != asio::error::operation_aborted) {
        co_await write_body_answer(connection, 400, "text/plain; charset=utf-8", "Bad Request", false);
      }
      break;
    }
    if (!co_await router->serve(connection, head) || connection.ends_after_answer) break;
  }
  // Closing with unread bytes (a refused body) would reset the connection
  // and could destroy the answer before the client reads it: end our side,
  // then drop what the client still sends until it closes. A client that
  // closed its side may still be reading: the connection stays until it
  // received all there is, where a close would leave the kernel holding the
  // bytes with no bound of ours, and goes as soon as it did or reset: every
  // connection ends here, and its descriptor must not outlast its client.
  // Meanwhile, a client that takes none of them is cut off by the stall
  // watch.
  end_sending(connection);
  if (co_await drain(connection, kDrainLimit)) co_await connection.stall.until_received();
  connection.socket.close(ignored);
}

}  // namespace tolvarine
