// The tools that shape the queue rather than carry messages: "stream"
// (create, list), "subscription" (create, recover, delete, list) and
// "follow" (bind an agent endpoint to its own subscription of a stream).
//
// Each hands the whole argument object to its queue operation, which parses
// and checks it. A successful subscription delete that named its label owes
// Rebound with that label as given; a successful follow owes Rebound with
// the agent name. Nothing else here changes a tool list.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/json.h"
#include "tools/agent.h"
#include "tools/tool_outcome.h"

namespace tolvarine {

asio::awaitable<ToolOutcome> run_stream_tool(const Agent& agent, const Json& arguments);

asio::awaitable<ToolOutcome> run_subscription_tool(const Agent& agent, const Json& arguments);

// `agent_name`: the name the agent route attached to the request.
asio::awaitable<ToolOutcome> run_follow_tool(const Agent& agent, const Json& arguments, std::string agent_name);

}  // namespace tolvarine
