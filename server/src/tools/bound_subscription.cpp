/*
 * Works out, per request, which subscription the tool list is bound to. On the agent route this
 * reads the followed subscription from the queue on every call. Queue errors are turned into
 * JSON-RPC errors.
 */
#include "tools/bound_subscription.h"

#include <utility>

#include "queue/operations.h"

namespace tolvarine {

std::optional<std::string> request_agent_name(const MessageContext& context) {
  const AgentName* name = context.http().extensions.get<AgentName>();
  // No AgentName extension on the HTTP parts gives no name; bound_subscription turns that into an
  // internal error on the agent route.
  if (!name) return std::nullopt;
  return name->value;
}

RpcError to_mcp_error(ApiError error) {
  if (error.code == ErrorCode::subscription_not_found) {
    return rpc_error(kSubscriptionNotFoundCode, error.message);
  }
  Json data = error_to_json(error);
  return rpc_error(kInternalError, error.message, std::move(data));
}

asio::awaitable<Result<std::optional<BoundSubscription>>> bound_subscription(const Agent& agent,
                                                                             const MessageContext& context) {
  if (!agent.agent_route()) co_return agent.description_binding();
  auto name = request_agent_name(context);
  if (!name) co_return fail(internal_error("the request names no agent"));
  auto followed = co_await followed_subscription(agent.queue(), *name);
  if (!followed) co_return fail(std::move(followed).error());
  // A successful read that found no binding means the agent follows nothing: an empty optional,
  // not an error.
  if (!*followed) co_return std::optional<BoundSubscription>();
  AgentBinding& binding = **followed;
  co_return std::optional<BoundSubscription>(
      BoundSubscription{std::move(binding.stream), std::move(binding.label), std::move(binding.handle)});
}

}  // namespace tolvarine
