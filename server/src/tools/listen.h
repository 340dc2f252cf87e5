// subscriptions/listen (newest protocol): one long-lived request that carries
// the notifications its filter asked for, each tagged with the request's id,
// until the request is cancelled or forwarding stops.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/json.h"
#include "mcp/handler.h"
#include "tools/agent.h"

namespace tolvarine {

// `params` are the request's params as posted. Reduces the requested filter
// to what this endpoint honours, acknowledges it, then forwards tool-list
// changes and inbox updates until the listen ends; answers the listen result.
asio::awaitable<HandlerAnswer> listen_subscriptions(const Agent& agent, Json params, RequestContext& context);

}  // namespace tolvarine
