// The HTTP side of a connection as the transport and the router use it: the
// socket with its read buffer, the readers of a request's head and body, the
// watch on the connection while a request runs, and the writers of plain,
// JSON and event-stream answers. Beast lives behind this header; include it
// only where requests are read or answered.
//
// Reads and writes go to the socket directly first and wait for it only when
// it has nothing to give or no room to take: an answer that fits the socket
// is written without a round through the scheduler, and so without handing
// the connection to another worker thread. Nothing here has a time bound of
// its own; the connection's stall watch (stall_watch.h) resets a connection
// holding bytes its client receives none of for the write_stall_limit, and
// whatever the connection then waits for (room for a write, the next
// request, the client's close, the next event) ends with an error. A
// connection that holds nothing unsent is never timed.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "mcp/answer_head.h"
#include "mcp/http_request_parts.h"
#include "mcp/request_reading.h"
#include "mcp/stall_watch.h"
#include "runtime/wait.h"

namespace tolvarine {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

struct PendingRead;

// Bytes a client sends while its request waits are kept for its next
// request up to kReadAheadLimit; what the parts of a request may take is in
// request_reading.h.
inline constexpr std::size_t kReadAheadLimit = 65536;

// One client connection; only the connection's task, on `strand`, touches
// its socket and buffer (the stall watch's looks run there too). Bytes read
// ahead of the current request stay in `buffer`. At most one read of the
// socket is outstanding: the watch's (see ConnectionWatch), which the next
// read takes over.
struct HttpConnection {
  HttpConnection(asio::ip::tcp::socket s, const asio::any_io_executor& strand,
                 std::chrono::steady_clock::duration write_stall_limit);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  asio::ip::tcp::socket socket;
  beast::flat_buffer buffer;
  std::shared_ptr<PendingRead> pending;
  // Set once read-ahead bytes had to be dropped: what is buffered no longer
  // starts a request, so the connection ends after the current answer, and
  // every answer from then on says so.
  bool ends_after_answer = false;
  // The last read of the socket took less than it asked for, so the socket
  // is most likely empty: the next read waits for it at once instead of
  // trying it first (a system call that would only say "try again").
  bool drained = false;
  // Counts what the writers hand to the socket; after the socket, so that
  // it stops looking before the socket goes.
  StallWatch stall;
};

// The head of a request, read before anything decides whether to read its
// body, and the parser that then takes the body. Both are large (a parser
// holds a buffer of its own), so they live in the connection's frame, made
// once, rather than in a frame of every request.
struct RequestHead {
  http::request_parser<http::empty_body> parser;
  std::optional<http::request_parser<http::string_body>> body;
};

// A whole request: the message, and what the request layers attached to it.
// The owned copy of its parts that a handler keeps is made only when a
// handler is given the request, not for answers the transport makes itself.
struct HttpRequest {
  HttpRequest(http::request<http::string_body> m, Extensions e) : message(std::move(m)), extensions(std::move(e)) {}

  http::request<http::string_body> message;
  Extensions extensions;

  // The parts of the message (method, target, headers in arrival order) and
  // the extensions, as one owned record; made on the first call, which
  // takes the extensions.
  std::shared_ptr<const HttpRequestParts> parts();
  // Frees the body once nothing reads it any more, so that an answer which
  // waits for a slow client holds no copy of the request.
  void release_body();

 private:
  std::shared_ptr<const HttpRequestParts> parts_;
};

// Read a request's head (up to the end of its header), then its body; the
// errors are those of Beast's http::async_read_header and http::async_read
// (end_of_stream when the client closed before a message began,
// partial_message when it closed inside one, the parser's limits), read
// with the settings and bounds of request_reading.h. Trailer fields are read
// and dropped: they never join the header.
asio::awaitable<boost::system::error_code> read_request_head(HttpConnection& connection,
                                                             http::request_parser<http::empty_body>& parser);
asio::awaitable<boost::system::error_code> read_request_body(HttpConnection& connection,
                                                             http::request_parser<http::string_body>& parser,
                                                             std::size_t body_limit);

// Ends the sending side once the last answer was written: the client reads
// its end after the answer. Until the client took both, the stall watch
// looks on.
void end_sending(HttpConnection& connection);

// Drops what the client still sends, up to `limit` bytes, until it closes;
// yields true when it closed its side (rather than reset the connection).
asio::awaitable<bool> drain(HttpConnection& connection, std::size_t limit);

// Watches the connection while its request waits for something else: a
// source of first_ready, ready once the client sent more bytes or closed the
// connection. The read behind it stays outstanding when the wait ends for
// another reason, so nothing ever cancels it. To go on watching after bytes
// came, make a new watch.
class ConnectionWatch {
 public:
  explicit ConnectionWatch(HttpConnection& connection);

  bool ready() const;
  bool attach(WaitHook& hook) const;
  void detach(WaitHook& hook) const;

  // Once ready: true when the client closed the connection (or it failed);
  // false when it sent bytes, which go to the connection's buffer for the
  // next request while the buffer holds less than kReadAheadLimit, and are
  // dropped beyond it (see HttpConnection::ends_after_answer).
  bool client_closed();

 private:
  HttpConnection& connection_;
};

// Each writer yields false when the connection failed or was cut off;
// `keep_alive` is the request's wish, written into the answer's Connection
// semantics unless the connection ends after this answer anyway. Head and
// body go out together, written as answer_head.h says.
asio::awaitable<bool> write_body_answer(HttpConnection& connection, unsigned status,
                                        std::string_view content_type, std::string_view body,
                                        bool keep_alive, const ExtraHeaders& extra = {});
asio::awaitable<bool> write_empty_answer(HttpConnection& connection, unsigned status, bool keep_alive,
                                         const ExtraHeaders& extra = {});
// A JSON-RPC error answer with a null id, for what the transport refuses
// before any message was read (GET, DELETE).
asio::awaitable<bool> write_transport_error(HttpConnection& connection, unsigned status, std::int64_t code,
                                            std::string_view message, bool keep_alive);
// Bytes as they are, such as an interim "100 Continue".
asio::awaitable<bool> write_raw(HttpConnection& connection, std::string_view bytes);

// Server-sent events: the head (200, text/event-stream), then events, each
// exactly "data: <message>\n\n", then the end. HTTP/1.1 streams are chunked
// and end with the last chunk; HTTP/1.0 has no chunking, so there the stream
// is delimited by the connection's close, which is also its end: the answer
// cannot keep the connection alive.
enum class EventFraming { chunked, until_close };
EventFraming event_framing(unsigned request_version);

asio::awaitable<bool> write_event_stream_head(HttpConnection& connection, EventFraming framing, bool keep_alive,
                                              const ExtraHeaders& extra = {});
asio::awaitable<bool> write_events(HttpConnection& connection, EventFraming framing,
                                   const std::vector<std::string_view>& messages);
// Yields whether the connection can carry another request: false for a
// stream delimited by the close, whose end is the close.
asio::awaitable<bool> write_event_stream_end(HttpConnection& connection, EventFraming framing, bool keep_alive);

}  // namespace tolvarine
