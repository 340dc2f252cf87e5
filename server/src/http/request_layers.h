// The request layers of the HTTP service, installed in the router.
//
// Every request meets, in this order: the bearer-token check (when tokens
// are configured; it sees the head only, so a refused request is never
// logged and its body never read), the request log (when a log is
// configured; it sees the body, read within the body limit), routing by path
// and method, on the agent route the agent-name check, which attaches the
// name to the request for the session's handler, and the route's transport.
#pragma once

#include <memory>

#include "http/bearer_tokens.h"
#include "http/request_log.h"
#include "http/router.h"
#include "mcp/handler.h"
#include "mcp/streamable_http.h"

namespace tolvarine {

// Adds the layers to `router` before serving starts; a null pointer leaves
// its layer out. The agent-name check is always added.
void add_request_layers(Router& router, std::shared_ptr<const RequestLogState> request_log,
                        std::shared_ptr<const BearerTokens> bearer_tokens);

// The router of the two routes, each served with its own handler factory,
// with the layers added. The request log's body limit is the transport's.
std::shared_ptr<Router> build_layered_router(const TransportSettings& settings, HandlerFactory mcp_handlers,
                                             HandlerFactory agent_handlers,
                                             std::shared_ptr<RequestLog> request_log,
                                             std::shared_ptr<const BearerTokens> bearer_tokens);

}  // namespace tolvarine
