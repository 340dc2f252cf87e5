#include "tools/stream_tools.h"

#include <optional>
#include <utility>

#include "queue/operations.h"

namespace tolvarine {

asio::awaitable<ToolOutcome> run_stream_tool(const Agent& agent, const Json& arguments) {
  auto outcome = co_await queue_stream(agent.queue(), arguments);
  co_return quiet_success(std::move(outcome));
}

asio::awaitable<ToolOutcome> run_subscription_tool(const Agent& agent, const Json& arguments) {
  // Read before the operation, and only to decide the change: whatever they
  // hold, the queue operation judges the arguments on its own.
  const bool deletes = string_member(arguments, "action") == "delete";
  std::optional<std::string> label = string_member(arguments, "label");

  auto outcome = co_await queue_subscription(agent.queue(), arguments);
  if (!outcome) co_return fail(std::move(outcome).error());
  ToolSuccess success{std::move(*outcome), {}};
  // The agent endpoint that followed through this label has lost its binding.
  if (deletes && label) success.changes.emplace_back(Rebound{std::move(*label)});
  co_return std::move(success);
}

asio::awaitable<ToolOutcome> run_follow_tool(const Agent& agent, const Json& arguments, std::string agent_name) {
  auto outcome = co_await queue_follow(agent.queue(), arguments, agent_name);
  if (!outcome) co_return fail(std::move(outcome).error());
  ToolSuccess success{std::move(*outcome), {}};
  success.changes.emplace_back(Rebound{std::move(agent_name)});
  co_return std::move(success);
}

}  // namespace tolvarine
