#include "mcp/http_io.h"

#include <array>
#include <chrono>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "api/response.h"

namespace tolvarine {

// The outstanding read of a connection's watch. Its completion may run on
// any worker while the connection task waits, so the result sits behind a
// mutex; the bytes land in `bytes`, never in the connection's buffer, which
// only the connection task touches.
struct PendingRead {
  std::mutex mutex;
  bool outstanding = false;
  bool done = false;
  boost::system::error_code error;
  std::size_t size = 0;
  WaiterList waiters;
  std::array<char, 4096> bytes;
};

namespace {

using error_code = boost::system::error_code;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// What one read asks of the socket at most, as Beast's readers do.
constexpr std::size_t kReadSize = 65536;

bool would_block(const error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

// The outstanding read as a source of first_ready.
class PendingSource {
 public:
  explicit PendingSource(PendingRead& read) : read_(read) {}
  bool ready() const {
    std::lock_guard lock(read_.mutex);
    return read_.done;
  }
  bool attach(WaitHook& hook) const {
    std::lock_guard lock(read_.mutex);
    if (read_.done) return true;
    read_.waiters.link(hook);
    return false;
  }
  void detach(WaitHook& hook) const {
    std::lock_guard lock(read_.mutex);
    read_.waiters.unlink(hook);
  }

 private:
  PendingRead& read_;
};

bool read_outstanding(const HttpConnection& connection) {
  if (!connection.pending) return false;
  std::lock_guard lock(connection.pending->mutex);
  return connection.pending->outstanding;
}

void start_pending_read(HttpConnection& connection) {
  if (!connection.pending) connection.pending = std::make_shared<PendingRead>();
  auto read = connection.pending;
  {
    std::lock_guard lock(read->mutex);
    read->outstanding = true;
    read->done = false;
    read->error = {};
    read->size = 0;
  }
  connection.socket.async_read_some(asio::buffer(read->bytes), [read](error_code error, std::size_t size) {
    WakeBatch wakes;
    std::lock_guard lock(read->mutex);
    read->done = true;
    read->error = error;
    read->size = size;
    read->waiters.take_all(wakes);
  });
}

enum class Keep {
  all,          // a reader takes the bytes: it parses what it gets
  read_ahead,   // the watch: within kReadAheadLimit, and none after a gap
};

// Moves a completed read's bytes to the buffer, or drops them as `keep`
// says; yields its error.
error_code take_pending_read(HttpConnection& connection, Keep keep) {
  PendingRead& read = *connection.pending;
  std::lock_guard lock(read.mutex);
  if (read.size > 0) {
    if (keep == Keep::all ||
        (!connection.ends_after_answer && connection.buffer.size() + read.size <= kReadAheadLimit)) {
      auto space = connection.buffer.prepare(read.size);
      std::memcpy(space.data(), read.bytes.data(), read.size);
      connection.buffer.commit(read.size);
      if (keep == Keep::all) connection.drained = read.size < read.bytes.size();
    } else {
      connection.ends_after_answer = true;
    }
  }
  read.outstanding = false;
  read.done = false;
  return read.error;
}

// Adds at least one byte to the buffer, or yields why not (eof when the
// client closed the connection).
asio::awaitable<error_code> read_more(HttpConnection& connection) {
  if (read_outstanding(connection)) {
    PendingSource source(*connection.pending);
    co_await first_ready(source);
    co_return take_pending_read(connection, Keep::all);
  }
  const std::size_t size = beast::read_size(connection.buffer, kReadSize);
  if (size == 0) co_return error_code(http::error::buffer_overflow);
  auto space = connection.buffer.prepare(size);
  error_code error = asio::error::would_block;
  std::size_t read = 0;
  if (connection.socket.non_blocking() && !connection.drained) read = connection.socket.read_some(space, error);
  if (would_block(error)) {
    // Asio reads at once itself when the socket signalled bytes since its
    // last read, and otherwise waits without a read. The request resumes as
    // a continuation of the read's completion: whatever its step then hands
    // on within its strand (a request task it starts, say) stays on this
    // worker instead of rousing an idle one.
    auto resume = asio::prefer(co_await asio::this_coro::executor, asio::execution::relationship.continuation);
    auto token = asio::bind_executor(resume, tuple_awaitable);
    auto [async_error, async_read] = co_await connection.socket.async_read_some(space, token);
    error = async_error;
    read = async_read;
  }
  connection.drained = read < size;
  connection.buffer.commit(read);
  co_return error;
}

// Parses what the buffer holds and reads more until the read is done, with
// the errors of Beast's readers and of the framing bounds.
template <class Parser>
asio::awaitable<error_code> read_until(HttpConnection& connection, BufferedRead<Parser>& read) {
  for (;;) {
    switch (read.parse(connection.buffer)) {
      case ReadStep::done:
        co_return error_code();
      case ReadStep::failed:
        co_return read.error();
      case ReadStep::need_more:
        break;
    }
    error_code error = co_await read_more(connection);
    if (error == asio::error::eof) co_return read.close();
    if (error) co_return error;
  }
}

// Writes with `write_some` (one write that does not block: the bytes the
// socket took, or why it took none) until `done()`: what the socket takes
// at once, the rest as it makes room. What the socket took is watched until
// the client took it in turn: a client that takes none of it for the
// connection's stall limit is cut off, which also ends a wait for room here.
template <class WriteSome, class Done>
asio::awaitable<bool> write_until_done(HttpConnection& connection, WriteSome write_some, Done done) {
  if (!connection.socket.non_blocking()) {
    error_code error;
    connection.socket.non_blocking(true, error);
    if (error) co_return false;
  }
  for (;;) {
    error_code error;
    while (!done()) {
      connection.stall.handed(write_some(error));
      if (error) break;
    }
    connection.stall.watch();
    if (!error) co_return true;
    if (!would_block(error)) co_return false;
    auto [wait_error] = co_await connection.socket.async_wait(asio::socket_base::wait_write, tuple_awaitable);
    if (wait_error) co_return false;
  }
}

// Writes `buffers` whole.
template <class Buffers>
asio::awaitable<bool> write_all(HttpConnection& connection, const Buffers& buffers) {
  beast::buffers_suffix<Buffers> rest(buffers);
  co_return co_await write_until_done(
      connection,
      [&](error_code& error) {
        const std::size_t written = connection.socket.write_some(rest, error);
        rest.consume(written);
        return written;
      },
      [&] { return beast::buffer_bytes(rest) == 0; });
}

// Writes a message through its serializer, or only its head when `head_only`.
template <class Body>
asio::awaitable<bool> write_message(HttpConnection& connection, http::response<Body>& response,
                                    bool head_only = false) {
  http::response_serializer<Body> serializer(response);
  serializer.split(head_only);
  co_return co_await write_until_done(
      connection, [&](error_code& error) { return http::write_some(connection.socket, serializer, error); },
      [&] { return head_only ? serializer.is_header_done() : serializer.is_done(); });
}

// Writes one answer: its head, and its body after it.
asio::awaitable<bool> write_answer(HttpConnection& connection, unsigned status, std::string_view content_type,
                                   std::string_view body, bool keep_alive, const ExtraHeaders& extra) {
  const AnswerHead head(status, content_type, keep_alive && !connection.ends_after_answer, extra, body.size());
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head.text().data(), head.text().size()),
                                                  asio::buffer(body.data(), body.size())};
  co_return co_await write_all(connection, buffers);
}

}  // namespace

HttpConnection::HttpConnection(asio::ip::tcp::socket s, const asio::any_io_executor& strand,
                               std::chrono::steady_clock::duration write_stall_limit)
    : socket(std::move(s)), stall(socket, strand, write_stall_limit) {
  // Without it every read goes through the scheduler; that is slower, not
  // wrong. Writes need it, and try again when they begin.
  error_code ignored;
  socket.non_blocking(true, ignored);
}

HttpConnection::~HttpConnection() = default;

void HttpRequest::release_body() { std::string().swap(message.body()); }

std::shared_ptr<const HttpRequestParts> HttpRequest::parts() {
  if (parts_) return parts_;
  auto parts = std::make_shared<HttpRequestParts>();
  parts->headers.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
  parts->method.assign(message.method_string().data(), message.method_string().size());
  parts->target.assign(message.target().data(), message.target().size());
  for (const auto& field : message) {
    parts->headers.emplace_back(std::string(field.name_string().data(), field.name_string().size()),
                                std::string(field.value().data(), field.value().size()));
  }
  parts->extensions = std::move(extensions);
  parts_ = std::move(parts);
  return parts_;
}

asio::awaitable<error_code> read_request_head(HttpConnection& connection,
                                              http::request_parser<http::empty_body>& parser) {
  auto read = start_head_read(parser);
  error_code error = co_await read_until(connection, read);
  if (!error) error = check_head(parser);
  co_return error;
}

asio::awaitable<error_code> read_request_body(HttpConnection& connection,
                                              http::request_parser<http::string_body>& parser,
                                              std::size_t body_limit) {
  auto read = start_body_read(parser, body_limit);
  if (!parser.chunked()) co_return co_await read_until(connection, read);
  // The parser adds trailer fields to the header; put the header back as
  // it came.
  http::request_header<> head = parser.get().base();
  error_code error = co_await read_until(connection, read);
  parser.get().base() = std::move(head);
  co_return error;
}

void end_sending(HttpConnection& connection) {
  error_code error;
  connection.socket.shutdown(asio::ip::tcp::socket::shutdown_send, error);
  if (error) return;
  connection.stall.handed(1);
  connection.stall.watch();
}

asio::awaitable<bool> drain(HttpConnection& connection, std::size_t limit) {
  std::size_t drained = 0;
  connection.buffer.consume(connection.buffer.size());
  while (drained < limit) {
    error_code error = co_await read_more(connection);
    drained += connection.buffer.size();
    connection.buffer.consume(connection.buffer.size());
    if (error) co_return error == asio::error::eof;
  }
  co_return false;
}

ConnectionWatch::ConnectionWatch(HttpConnection& connection) : connection_(connection) {
  if (!read_outstanding(connection_)) start_pending_read(connection_);
}

bool ConnectionWatch::ready() const { return PendingSource(*connection_.pending).ready(); }

bool ConnectionWatch::attach(WaitHook& hook) const { return PendingSource(*connection_.pending).attach(hook); }

void ConnectionWatch::detach(WaitHook& hook) const { PendingSource(*connection_.pending).detach(hook); }

bool ConnectionWatch::client_closed() { return take_pending_read(connection_, Keep::read_ahead).failed(); }

asio::awaitable<bool> write_body_answer(HttpConnection& connection, unsigned status,
                                        std::string_view content_type, std::string_view body, bool keep_alive,
                                        const ExtraHeaders& extra) {
  co_return co_await write_answer(connection, status, content_type, body, keep_alive, extra);
}

asio::awaitable<bool> write_empty_answer(HttpConnection& connection, unsigned status, bool keep_alive,
                                         const ExtraHeaders& extra) {
  co_return co_await write_answer(connection, status, {}, {}, keep_alive, extra);
}

asio::awaitable<bool> write_transport_error(HttpConnection& connection, unsigned status, std::int64_t code,
                                            std::string_view message, bool keep_alive) {
  auto written = write_error_response(std::nullopt, code, message, std::nullopt);
  std::string body = written ? std::move(*written) : std::string();
  co_return co_await write_body_answer(connection, status, "application/json", body, keep_alive);
}

asio::awaitable<bool> write_raw(HttpConnection& connection, std::string_view bytes) {
  const asio::const_buffer buffer(bytes.data(), bytes.size());
  co_return co_await write_all(connection, buffer);
}

EventFraming event_framing(unsigned request_version) {
  return request_version >= 11 ? EventFraming::chunked : EventFraming::until_close;
}

asio::awaitable<bool> write_event_stream_head(HttpConnection& connection, EventFraming framing, bool keep_alive,
                                              const ExtraHeaders& extra) {
  http::response<http::empty_body> response{http::status::ok, 11};
  response.set(http::field::content_type, "text/event-stream");
  response.set(http::field::cache_control, "no-cache");
  const bool chunked = framing == EventFraming::chunked;
  response.keep_alive(keep_alive && chunked && !connection.ends_after_answer);
  for (const auto& [name, value] : extra) response.set(name, value);
  if (chunked) response.chunked(true);
  co_return co_await write_message(connection, response, true);
}

asio::awaitable<bool> write_events(HttpConnection& connection, EventFraming framing,
                                   const std::vector<std::string_view>& messages) {
  std::string data;
  std::size_t size = 0;
  for (auto message : messages) size += message.size() + 8;
  data.reserve(size);
  for (auto message : messages) {
    data.append("data: ");
    data.append(message);
    data.append("\n\n");
  }
  if (framing == EventFraming::until_close) {
    const asio::const_buffer plain(data.data(), data.size());
    co_return co_await write_all(connection, plain);
  }
  const auto chunk = http::make_chunk(asio::buffer(data));
  co_return co_await write_all(connection, chunk);
}

asio::awaitable<bool> write_event_stream_end(HttpConnection& connection, EventFraming framing, bool keep_alive) {
  if (framing == EventFraming::until_close) co_return false;
  const auto last = http::make_chunk_last();
  co_return co_await write_all(connection, last) && keep_alive;
}

}  // namespace tolvarine
