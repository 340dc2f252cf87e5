// tools/call: the name dispatch with its guards, the tools, the two result
// forms and the tool-list changes that a successful call announces.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/json.h"
#include "mcp/handler.h"
#include "tools/agent.h"

namespace tolvarine {

// `arguments` is the call's argument object (an empty object when the call
// has none). A tool's own failure is a tool result marked as an error; only
// an unknown or unavailable tool (-32602 "tolvarine has no tool named {}"), a
// failed lookup of the bound subscription (to_mcp_error) and "follow" without
// an agent name (-32603 "the request names no agent") are JSON-RPC errors.
asio::awaitable<HandlerAnswer> call_tool(const Agent& agent, std::string name, Json arguments,
                                         RequestContext& context);

}  // namespace tolvarine
