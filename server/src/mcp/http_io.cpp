#include "mcp/http_io.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "api/response.h"

namespace tolvarine {
namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

template <class Body>
void set_common(http::response<Body>& response, bool keep_alive, const ExtraHeaders& extra) {
  response.keep_alive(keep_alive);
  for (const auto& [name, value] : extra) response.set(name, value);
}

}  // namespace

asio::awaitable<bool> write_body_answer(HttpConnection& connection, unsigned status,
                                        std::string_view content_type, std::string_view body, bool keep_alive,
                                        const ExtraHeaders& extra) {
  http::response<http::string_body> response{static_cast<http::status>(status), 11};
  response.set(http::field::content_type, content_type);
  set_common(response, keep_alive, extra);
  response.body().assign(body.data(), body.size());
  response.prepare_payload();
  auto [error, written] = co_await http::async_write(connection.socket, response, tuple_awaitable);
  (void)written;
  co_return !error;
}

asio::awaitable<bool> write_empty_answer(HttpConnection& connection, unsigned status, bool keep_alive,
                                         const ExtraHeaders& extra) {
  http::response<http::empty_body> response{static_cast<http::status>(status), 11};
  set_common(response, keep_alive, extra);
  response.content_length(0);
  auto [error, written] = co_await http::async_write(connection.socket, response, tuple_awaitable);
  (void)written;
  co_return !error;
}

asio::awaitable<bool> write_transport_error(HttpConnection& connection, unsigned status, std::int64_t code,
                                            std::string_view message, bool keep_alive) {
  auto written = write_error_response(std::nullopt, code, message, std::nullopt);
  std::string body = written ? std::move(*written) : std::string();
  co_return co_await write_body_answer(connection, status, "application/json", body, keep_alive);
}

asio::awaitable<bool> write_event_stream_head(HttpConnection& connection, bool keep_alive,
                                              const ExtraHeaders& extra) {
  http::response<http::empty_body> response{http::status::ok, 11};
  response.set(http::field::content_type, "text/event-stream");
  response.set(http::field::cache_control, "no-cache");
  set_common(response, keep_alive, extra);
  response.chunked(true);
  http::response_serializer<http::empty_body> serializer{response};
  auto [error, written] = co_await http::async_write_header(connection.socket, serializer, tuple_awaitable);
  (void)written;
  co_return !error;
}

asio::awaitable<bool> write_events(HttpConnection& connection, const std::vector<std::string_view>& messages) {
  std::string data;
  std::size_t size = 0;
  for (auto message : messages) size += message.size() + 8;
  data.reserve(size);
  for (auto message : messages) {
    data.append("data: ");
    data.append(message);
    data.append("\n\n");
  }
  auto [error, written] =
      co_await asio::async_write(connection.socket, http::make_chunk(asio::buffer(data)), tuple_awaitable);
  (void)written;
  co_return !error;
}

asio::awaitable<bool> write_event_stream_end(HttpConnection& connection) {
  auto [error, written] = co_await asio::async_write(connection.socket, http::make_chunk_last(), tuple_awaitable);
  (void)written;
  co_return !error;
}

asio::awaitable<bool> client_closed(HttpConnection& connection) {
  auto [error, read] =
      co_await connection.socket.async_read_some(connection.buffer.prepare(4096), tuple_awaitable);
  if (!error) {
    connection.buffer.commit(read);
    co_return false;
  }
  co_return error != asio::error::operation_aborted;
}

}  // namespace tolvarine
