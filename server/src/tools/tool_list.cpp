#include "tools/tool_list.h"

#include <optional>
#include <utility>

#include "queue/operations.h"
#include "tools/bound_subscription.h"
#include "tools/pending_batch_delivery.h"
#include "tools/protocol_version.h"

namespace tolvarine {

asio::awaitable<HandlerAnswer> list_tools(const Agent& agent, RequestContext& context) {
  // Copies share the schemas; only descriptions and names are per list.
  ToolList tools = *agent.base_tools();
  auto bound = co_await bound_subscription(agent, context);
  if (!bound) co_return Unexpected(to_mcp_error(std::move(bound).error()));
  if (agent.agent_route()) tools.push_back(follow_tool());
  if (const std::optional<BoundSubscription>& subscription = *bound) {
    const DeliverySettings& delivery = agent.delivery();
    if (delivery.description_delivery) tools.push_back(ack_tool());
    // Tools delivery alone grows the pending batch under a new id, so that a
    // batch shown only as a tool never hides newer events behind it; the old
    // id stays valid for the part it covered.
    const bool extend = delivery.tools_delivery && !delivery.description_delivery;
    auto batch = co_await pending_description_batch(agent.queue(), subscription->handle, context.id(),
                                                    delivery.batch_bytes, extend);
    if (!batch) co_return Unexpected(to_mcp_error(std::move(batch).error()));
    deliver_pending_batch(tools, *subscription, *batch, delivery);
  }

  OrderedJson listed = OrderedJson::array();
  for (const ToolDefinition& tool : tools) listed.push_back(tool.to_json());
  ServerResult result = ServerResult::object();
  result[kResultTypeKey] = kResultTypeComplete;
  result["tools"] = std::move(listed);
  // A list that can carry a pending batch changes with every batch, so no
  // client may keep it. (The dispatch gives every other newest-protocol list
  // the same hints, which its clients require.)
  if (agent.can_hold_pending_batch() && negotiated_at_least_2026_07_28(context)) {
    result["ttlMs"] = 0;
    result["cacheScope"] = "private";
  }
  co_return result;
}

}  // namespace tolvarine
