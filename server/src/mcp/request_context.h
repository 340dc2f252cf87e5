// What a handler gets with each client message of a session.
//
// MessageContext: the HTTP request parts (headers, and the extensions that
// request layers attached, such as the agent name), the session's id (empty
// for a transient session), what the session recorded of its client, and the
// session's peer for notifications not tied to a request, and the executor
// on which the handler may start tasks of its own.
//
// RequestContext adds the request's JSON-RPC id, its `_meta`, a sender of
// notifications on this request's own stream (sending one turns the answer
// into an event stream), and the request's cancellation token, which is
// cancelled by notifications/cancelled, by the client closing the request's
// connection, and by the session's end.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api/json.h"
#include "api/response.h"
#include "mcp/event_queue.h"
#include "mcp/http_request_parts.h"
#include "mcp/jsonrpc.h"
#include "mcp/peer.h"
#include "mcp/session.h"
#include "runtime/cancellation.h"

namespace tolvarine {

class MessageContext {
 public:
  MessageContext(std::shared_ptr<Session> session, std::shared_ptr<const HttpRequestParts> http,
                 asio::any_io_executor executor = {});

  const HttpRequestParts& http() const { return *http_; }
  // Empty for a transient session.
  const std::string& session_id() const { return session_->id(); }
  // The protocol version the session recorded: the negotiated one after an
  // initialize, the first request's `_meta` one for a negotiated session.
  std::optional<std::string> session_protocol_version() const;
  bool negotiated_session() const;
  // The client's initialize parameters (protocolVersion as negotiated), or
  // null when the session began without initialize.
  Json client_initialize_params() const;
  Peer peer() const { return session_->peer(); }
  // The runtime's executor the message arrived on; empty when whoever made
  // the context gave none.
  const asio::any_io_executor& executor() const { return executor_; }

 protected:
  std::shared_ptr<Session> session_;
  std::shared_ptr<const HttpRequestParts> http_;
  asio::any_io_executor executor_;
};

class RequestContext : public MessageContext {
 public:
  RequestContext(std::shared_ptr<Session> session, std::shared_ptr<const HttpRequestParts> http,
                 RequestId id, Json meta, std::shared_ptr<EventQueue> stream, CancellationToken cancellation);

  const RequestId& id() const { return id_; }
  // The request's params "_meta" object, or null.
  const Json& meta() const { return meta_; }
  const CancellationToken& cancellation() const { return cancellation_; }

  // Sends a notification on this request's own stream before its answer.
  // True once it is handed to the stream; false when the request is over or
  // its connection is gone. Waits while the stream holds 16 unsent ones.
  asio::awaitable<bool> notify(ServerNotification notification) const;

 private:
  RequestId id_;
  Json meta_;
  std::shared_ptr<EventQueue> stream_;
  CancellationToken cancellation_;
};

}  // namespace tolvarine
