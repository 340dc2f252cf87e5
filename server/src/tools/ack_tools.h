// The calling side of pending-batch delivery on a bound endpoint: "ack"
// acknowledges the pending batch that the receive tool's description showed,
// and each per-batch tool "message_{batch id}" acknowledges its batch through
// the receive tool's acknowledge-only form. Both ignore any arguments, take
// nothing over (a waiting receive keeps the subscription), and owe BatchAcked
// with the bound subscription's handle when their acknowledgement committed.
//
// The dispatch has already resolved the binding and checked the delivery
// flag that guards each tool.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "mcp/request_context.h"
#include "tools/agent.h"
#include "tools/bound_subscription.h"
#include "tools/tool_outcome.h"

namespace tolvarine {

inline constexpr std::string_view kMessageToolPrefix = "message_";

// "ack": {"status":"acked","ack_result",...,"acknowledged_batch"} or
// {"status":"empty"} when nothing is pending.
asio::awaitable<ToolOutcome> run_ack_tool(const Agent& agent, const BoundSubscription& binding);

// The batch id of a per-batch tool: the text after the prefix, which may be
// empty (the store then refuses it as no batch of the subscription).
std::string batch_id_of_message_tool(std::string_view name);

// "message_{batch id}": {"status":"acked","ack_result"} from the receive's
// acknowledge-only form.
asio::awaitable<ToolOutcome> run_message_tool(const Agent& agent, std::string_view name,
                                              const BoundSubscription& binding, const RequestContext& context);

}  // namespace tolvarine
