// tools/list: the endpoint's tools, and on a bound endpoint its pending batch
// inside the list (in the receive tool's description, as a message_ tool of
// its own, or both).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "mcp/handler.h"
#include "tools/agent.h"

namespace tolvarine {

// The whole list in one page (a cursor is ignored), with the result type
// "complete"; for the newest protocol on an endpoint that can hold a pending
// batch, also "ttlMs" 0 and "cacheScope" "private". A failed binding lookup
// or batch read fails the request (to_mcp_error); no partial list is sent.
asio::awaitable<HandlerAnswer> list_tools(const Agent& agent, RequestContext& context);

}  // namespace tolvarine
