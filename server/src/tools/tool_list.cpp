#include "tools/tool_list.h"

#include <optional>
#include <utility>

#include "queue/operations.h"
#include "tools/answer_adjustment.h"
#include "tools/bound_subscription.h"
#include "tools/pending_batch_delivery.h"
#include "tools/protocol_version.h"

namespace tolvarine {

namespace {

// The result of a list of `tools`; `cache_hints` for lists that change with
// every batch.
ServerResult tool_list_result(const ToolList& tools, bool cache_hints) {
  OrderedJson listed = OrderedJson::array();
  for (const ToolDefinition& tool : tools) listed.push_back(tool.to_json());
  ServerResult result = ServerResult::object();
  result[kResultTypeKey] = kResultTypeComplete;
  result["tools"] = std::move(listed);
  if (cache_hints) {
    result["ttlMs"] = 0;
    result["cacheScope"] = "private";
  }
  return result;
}

std::optional<std::string> written_base_list(const ToolList& base_tools, bool newest_version) {
  HandlerAnswer answer = adjust_answer(tool_list_result(base_tools, false), "tools/list",
                                       AnswerVersion{newest_version, newest_version});
  if (!answer) return std::nullopt;
  auto written = write_envelope(*answer);
  if (!written) return std::nullopt;
  return std::move(*written);
}

}  // namespace

std::shared_ptr<const WrittenToolLists> write_base_tool_lists(const ToolList& base_tools) {
  auto older = written_base_list(base_tools, false);
  auto newest = written_base_list(base_tools, true);
  if (!older || !newest) return nullptr;
  return std::make_shared<const WrittenToolLists>(WrittenToolLists{std::move(*older), std::move(*newest)});
}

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

  // A list that can carry a pending batch changes with every batch, so no
  // client may keep it. (The dispatch gives every other newest-protocol list
  // the same hints, which its clients require.)
  co_return tool_list_result(tools, agent.can_hold_pending_batch() && negotiated_at_least_2026_07_28(context));
}

}  // namespace tolvarine
