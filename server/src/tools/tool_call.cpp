/*
 * Resolves the endpoint's bound subscription when the named tool needs one, dispatches the call by
 * name, and turns the outcome into either a JSON-RPC error or a tool result. run_named_tool holds
 * every name guard. call_tool owns the binding lookup and, on success, sends the tool's list
 * changes through the agent before returning the result. A failure inside a tool becomes an
 * error-flagged tool result, not a JSON-RPC error.
 */
#include "tools/tool_call.h"

#include <optional>
#include <utility>

#include "tools/ack_tools.h"
#include "tools/bound_subscription.h"
#include "tools/publish_tool.h"
#include "tools/receive_tool.h"
#include "tools/stream_tools.h"

namespace tolvarine {
namespace {

// A tool's outcome, or the JSON-RPC error of a call that reached no tool.
using Dispatched = Expected<ToolOutcome, RpcError>;

// Both unknown names and known names the endpoint does not offer get this error, so a hidden tool
// looks exactly like a missing one.
RpcError no_such_tool(std::string_view name) {
  return rpc_error(kInvalidParams, "tolvarine has no tool named " + std::string(name));
}

bool is_message_tool(std::string_view name) { return name.starts_with(kMessageToolPrefix); }

// The tools that act on the endpoint's bound subscription.
bool needs_binding(std::string_view name) { return name == "ack" || is_message_tool(name); }

asio::awaitable<Dispatched> run_named_tool(const Agent& agent, const std::string& name, const Json& arguments,
                                           const std::optional<BoundSubscription>& binding,
                                           const RequestContext& context) {
  if (name == "ack") {
    // ack exists only where a list would have shown it: a bound subscription under description
    // delivery.
    if (!binding || !agent.delivery().description_delivery) co_return Unexpected(no_such_tool(name));
    co_return co_await run_ack_tool(agent, *binding);
  }
  if (name == "stream") co_return co_await run_stream_tool(agent, arguments);
  if (name == "follow") {
    // Off the agent route, follow answers as an unknown name.
    if (!agent.agent_route()) co_return Unexpected(no_such_tool(name));
    auto agent_name = request_agent_name(context);
    if (!agent_name) co_return Unexpected(rpc_error(kInternalError, "the request names no agent"));
    co_return co_await run_follow_tool(agent, arguments, std::move(*agent_name));
  }
  if (name == "publish") co_return co_await run_publish_tool(agent, arguments);
  if (name == "receive") co_return co_await run_receive_tool(agent, arguments, context);
  if (name == "subscription") co_return co_await run_subscription_tool(agent, arguments);
  // This prefix test runs after every fixed name, so a fixed name is never treated as a message
  // tool.
  if (is_message_tool(name)) {
    if (!binding || !agent.delivery().tools_delivery) co_return Unexpected(no_such_tool(name));
    co_return co_await run_message_tool(agent, name, *binding, context);
  }
  co_return Unexpected(no_such_tool(name));
}

}  // namespace

asio::awaitable<HandlerAnswer> call_tool(const Agent& agent, std::string name, Json arguments,
                                         RequestContext& context) {
  std::optional<BoundSubscription> binding;
  // The lookup runs before the guards in run_named_tool, so a failed lookup fails the request even
  // when that tool turns out not to be offered.
  if (needs_binding(name)) {
    auto resolved = co_await bound_subscription(agent, context);
    if (!resolved) co_return Unexpected(to_mcp_error(std::move(resolved).error()));
    binding = std::move(*resolved);
  }

  auto dispatched = co_await run_named_tool(agent, name, arguments, binding, context);
  if (!dispatched) co_return Unexpected(std::move(dispatched).error());
  ToolOutcome& outcome = *dispatched;
  if (!outcome) co_return tool_result(error_to_json(outcome.error()), true);

  ServerResult result = tool_result(outcome->value, false);
  // After the result is built and before it is answered, so that a client
  // that lists its tools on the answer already finds what changed.
  for (ToolListChange& change : outcome->changes) agent.tool_list_changes().send(std::move(change));
  co_return result;
}

}  // namespace tolvarine
