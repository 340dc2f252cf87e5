// Which subscription an endpoint's tool list is bound to for one request, the
// agent name a request carries, and the mapping of queue errors to JSON-RPC
// errors that every protocol-level failure of the handler goes through.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/error.h"
#include "mcp/jsonrpc.h"
#include "mcp/request_context.h"
#include "tools/agent.h"

namespace tolvarine {

inline constexpr std::int64_t kSubscriptionNotFoundCode = -32002;

// Stream, label and handle, like a description binding; a fresh copy owned by
// the caller for one request.
using BoundSubscription = DescriptionBinding;

// The agent name that the agent route attached to the request's HTTP parts;
// none off the agent route.
std::optional<std::string> request_agent_name(const MessageContext& context);

// subscription_not_found: -32002 with the error's message and no data (the
// request dispatch makes it -32602 for the newest protocol). Any other code:
// -32603 with the message and the whole error record as data.
RpcError to_mcp_error(ApiError error);

// Off the agent route: the endpoint's description binding, or none; never
// fails. On the agent route: the subscription the request's agent follows,
// read on every call (none when it follows nothing); internal "the request
// names no agent" without an agent name.
asio::awaitable<Result<std::optional<BoundSubscription>>> bound_subscription(const Agent& agent,
                                                                             const MessageContext& context);

}  // namespace tolvarine
