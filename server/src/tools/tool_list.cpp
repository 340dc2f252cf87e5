#include "tools/tool_list.h"

#include <utility>

#include "tools/protocol_version.h"

namespace tolvarine {

asio::awaitable<HandlerAnswer> list_tools(const Agent& agent, RequestContext& context) {
  OrderedJson tools = OrderedJson::array();
  for (const ToolDefinition& tool : *agent.base_tools()) tools.push_back(tool.to_json());
  if (agent.agent_route()) tools.push_back(follow_tool().to_json());
  ServerResult result = ServerResult::object();
  result[kResultTypeKey] = kResultTypeComplete;
  result["tools"] = std::move(tools);
  if (agent.can_hold_pending_batch() && negotiated_at_least_2026_07_28(context)) {
    result["ttlMs"] = 0;
    result["cacheScope"] = "private";
  }
  co_return result;
}

}  // namespace tolvarine
