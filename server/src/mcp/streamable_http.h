// The streamable-HTTP transport of one MCP route.
//
// POST carries one client message. A request is answered with
// application/json when its answer is ready before any notification for it;
// once a notification must go first, the answer becomes an event stream: the
// notifications, the answer, the end. Notifications and client responses get
// 202. initialize without mcp-session-id opens a registered session (its id
// in mcp-session-id); any other request without one runs in a transient
// session. GET opens the session's standalone event stream (one at a time),
// DELETE closes the session. A closed POST connection cancels its request.
// Every request first passes the Host check.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "mcp/event_queue.h"
#include "mcp/handler.h"
#include "mcp/host_check.h"
#include "mcp/session_registry.h"
#include "runtime/cancellation.h"

namespace tolvarine {

struct HttpConnection;
struct HttpRequest;

inline constexpr std::size_t kRequestBodyLimit = 4194304;
inline constexpr std::size_t kSessionQueueCapacity = 16;
inline constexpr std::chrono::milliseconds kWriteStallLimit = std::chrono::seconds(60);

struct TransportSettings {
  // The loopback names and addresses, and the address the server is bound
  // to, so that the URL it prints always works.
  std::vector<AllowedHost> allowed_hosts = loopback_hosts();
  std::size_t body_limit = kRequestBodyLimit;
  // Notifications held for a session's standalone stream, and for one
  // request's stream, before senders wait.
  std::size_t queue_capacity = kSessionQueueCapacity;
  // A connection holding bytes its client has not yet received, whether
  // still to write or already the kernel's, whose client receives none of
  // them for this long is reset: the client stopped reading. Connections
  // holding nothing unsent (idle, waiting for an answer, quiet event
  // streams) are never timed.
  std::chrono::milliseconds write_stall_limit = kWriteStallLimit;
};

class StreamableHttpTransport {
 public:
  StreamableHttpTransport(TransportSettings settings, HandlerFactory factory);

  // Answers one request that the router routed here, body read. Yields
  // whether the connection can carry another request.
  asio::awaitable<bool> serve(HttpConnection& connection, HttpRequest& request);

  const TransportSettings& settings() const { return settings_; }
  SessionRegistry& sessions() { return sessions_; }

 private:
  // What a POST comes to before anything waits: an answer of the transport's
  // own (a JSON-RPC error, or 202 without a body), or a request handed to
  // its task, whose answer the connection then streams.
  struct ImmediateAnswer {
    unsigned status = 200;
    std::optional<std::string> json_body;
  };
  struct StartedRequest {
    std::shared_ptr<EventQueue> stream;
    CancellationToken token;
    bool opens_session = false;
    std::string new_id;
  };
  using PostStart = std::variant<ImmediateAnswer, StartedRequest>;
  static ImmediateAnswer transport_error(unsigned status, std::int64_t code, std::string_view message,
                                         const std::optional<RequestId>& id = std::nullopt);

  // Without waiting, so that the POST's coroutine stays small: its frame is
  // allocated for every request. `executor` is the connection task's own
  // strand, on which the request's task starts at once.
  PostStart start_post(HttpRequest& request, const asio::any_io_executor& executor);
  asio::awaitable<bool> serve_post(HttpConnection& connection, HttpRequest& request);
  asio::awaitable<bool> serve_get(HttpConnection& connection, HttpRequest& request);
  asio::awaitable<bool> serve_delete(HttpConnection& connection, HttpRequest& request);

  const TransportSettings settings_;
  const HandlerFactory factory_;
  SessionRegistry sessions_;
};

}  // namespace tolvarine
