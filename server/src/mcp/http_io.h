// The HTTP side of a connection as the transport and the router use it: the
// socket with its read buffer, one parsed request, and the writers of plain,
// JSON and event-stream answers. Beast lives behind this header; include it
// only where requests are read or answered.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "mcp/http_request_parts.h"

namespace tolvarine {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

// One client connection. Its socket's executor is the connection task's
// strand; bytes read ahead of the current request stay in `buffer`.
struct HttpConnection {
  explicit HttpConnection(asio::ip::tcp::socket s) : socket(std::move(s)) {}
  asio::ip::tcp::socket socket;
  beast::flat_buffer buffer;
};

// The head of a request, read before anything decides whether to read its
// body.
struct RequestHead {
  http::request_parser<http::empty_body> parser;
};

// A whole request: the message, and the owned parts that travel to the
// handler with every client message it carries.
struct HttpRequest {
  http::request<http::string_body> message;
  std::shared_ptr<HttpRequestParts> parts;
};

using ExtraHeaders = std::vector<std::pair<std::string_view, std::string>>;

// Each writer yields false when the connection failed; `keep_alive` is the
// request's wish, written into the answer's Connection semantics.
asio::awaitable<bool> write_body_answer(HttpConnection& connection, unsigned status,
                                        std::string_view content_type, std::string_view body,
                                        bool keep_alive, const ExtraHeaders& extra = {});
asio::awaitable<bool> write_empty_answer(HttpConnection& connection, unsigned status, bool keep_alive,
                                         const ExtraHeaders& extra = {});
// A JSON-RPC error answer with a null id, for what the transport refuses
// before any handler sees the message.
asio::awaitable<bool> write_transport_error(HttpConnection& connection, unsigned status, std::int64_t code,
                                            std::string_view message, bool keep_alive);

// Server-sent events: the head (200, text/event-stream, chunked), then
// chunks of events, each exactly "data: <message>\n\n", then the last chunk.
asio::awaitable<bool> write_event_stream_head(HttpConnection& connection, bool keep_alive,
                                              const ExtraHeaders& extra = {});
asio::awaitable<bool> write_events(HttpConnection& connection, const std::vector<std::string_view>& messages);
asio::awaitable<bool> write_event_stream_end(HttpConnection& connection);

// Waits until the client closes the connection (true) or sends more bytes
// (false: they are kept in the buffer for the next request). Meant to lose a
// race against the work the connection waits for, which cancels it.
asio::awaitable<bool> client_closed(HttpConnection& connection);

}  // namespace tolvarine
