// The HTTP service of the server, built once at start-up.
//
// "/mcp" serves sessions of the base Agent (new_agent of the queue, the
// description binding and the delivery settings); "/mcp/agent/{agent}"
// serves sessions of a template made from it with the agent-route flag on.
// Each route has a transport and a session table of its own, and every new
// session gets a session_agent of its route's template, so a tool-list
// change that a session of either route sends reaches the sessions of both.
// The bearer-token check and the request log are added when given.
#pragma once

#include <memory>
#include <optional>

#include "http/bearer_tokens.h"
#include "http/request_log.h"
#include "http/router.h"
#include "mcp/streamable_http.h"
#include "queue/queue.h"
#include "tools/agent.h"
#include "tools/delivery_settings.h"

namespace tolvarine {

// `settings` carries the hosts the Host check allows: the start-up sequence
// adds the address the server is bound to.
std::shared_ptr<Router> build_router(std::shared_ptr<Queue> queue, std::shared_ptr<RequestLog> request_log,
                                     std::optional<DescriptionBinding> description_binding,
                                     DeliverySettings delivery,
                                     std::shared_ptr<const BearerTokens> bearer_tokens,
                                     const TransportSettings& settings = TransportSettings());

}  // namespace tolvarine
