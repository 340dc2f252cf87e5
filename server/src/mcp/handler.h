// The handler interface of an MCP session, and the answers the layer gives
// for the methods a handler leaves to it.
//
// The transport asks the route's HandlerFactory for one handler per session
// and hands it every client message of that session: each request to
// handle_request (on a task of its own, so requests of one session run
// concurrently), notifications/initialized to on_initialized, other
// notifications to on_notification. notifications/cancelled never reaches
// the handler: the transport cancels the named request's token. A handler
// is destroyed when its session is closed and its last request has ended.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "mcp/jsonrpc.h"
#include "mcp/request_context.h"

namespace tolvarine {

inline constexpr std::int64_t kUnsupportedProtocolVersion = -32022;

class ServerHandler {
 public:
  virtual ~ServerHandler() = default;

  // The answer to one request. The default is default_answer(method).
  virtual asio::awaitable<HandlerAnswer> handle_request(const ClientRequest& request,
                                                        RequestContext& context);

  // The answer to a request that needs no waiting, made on the connection's
  // own task: no task of its own, no watch on the connection, nothing to
  // cancel. None hands the request to handle_request. Never asked for
  // initialize; `meta` is the request's params "_meta" object, or null. It
  // must answer exactly as handle_request would. The default: none.
  virtual std::optional<WrittenAnswer> answer_at_once(const ClientRequest& request, const Json* meta,
                                                      const Session& session);

  // The client's notifications/initialized. The default does nothing.
  virtual void on_initialized(const MessageContext& context);

  // Any other client notification. The default does nothing.
  virtual void on_notification(const ClientNotification& notification, const MessageContext& context);
};

// Makes the handler of a new session; called once per session.
using HandlerFactory = std::function<std::shared_ptr<ServerHandler>()>;

// What the layer answers for a method the handler leaves to it: ping {};
// empty lists (tools, prompts, resources, resource templates) and an empty
// completion, each with the result type "complete"; -32601 with the method
// name as message for everything else (logging/setLevel, prompts/get, the
// tasks methods, unknown methods).
HandlerAnswer default_answer(std::string_view method);

// -32601 with the method name as message and no data.
RpcError method_not_found(std::string_view method);

// The HTTP status of an error answer to a request of the newest protocol:
// 400 for -32022 and for the -32602 of the `_meta` check, 404 for -32601,
// 200 for everything else.
unsigned modern_error_http_status(std::int64_t code, bool from_meta_check);

}  // namespace tolvarine
