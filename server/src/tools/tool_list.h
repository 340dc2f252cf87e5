// tools/list: the endpoint's tools, and on a bound endpoint its pending batch
// inside the list (in the receive tool's description, as a message_ tool of
// its own, or both).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "mcp/handler.h"
#include "tools/agent.h"

namespace tolvarine {

// The whole list in one page (a cursor is ignored): the base tools, "follow"
// on the agent route, and on a bound endpoint "ack" (description delivery)
// and the pending batch, read in one write transaction that may seal or grow
// it. Result type "complete"; for the newest protocol on an endpoint that can
// hold a pending batch also "ttlMs" 0 and "cacheScope" "private". A failed
// binding lookup or batch read fails the request (to_mcp_error); no partial
// list is sent.
asio::awaitable<HandlerAnswer> list_tools(const Agent& agent, RequestContext& context);

// The list of an endpoint without a binding off the agent route, as the
// dispatch answers it for each era; null when it cannot be written.
std::shared_ptr<const WrittenToolLists> write_base_tool_lists(const ToolList& base_tools);

}  // namespace tolvarine
