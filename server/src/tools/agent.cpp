#include "tools/agent.h"

#include <utility>

#include "tools/announcer.h"
#include "tools/dispatch.h"
#include "tools/inbox_subscriptions.h"

namespace tolvarine {

Agent::Agent(std::shared_ptr<Queue> queue, std::shared_ptr<const ToolList> base_tools,
             std::shared_ptr<InboxSubscriptions> inbox_subscriptions, ToolListChanges tool_list_changes,
             std::optional<DescriptionBinding> description_binding, DeliverySettings delivery, bool agent_route)
    : description_binding_(std::move(description_binding)),
      delivery_(delivery),
      queue_(std::move(queue)),
      base_tools_(std::move(base_tools)),
      inbox_subscriptions_(std::move(inbox_subscriptions)),
      tool_list_changes_(std::move(tool_list_changes)),
      cancellation_(CancellationToken()),
      agent_route_(agent_route) {}

std::shared_ptr<Agent> Agent::new_agent(std::shared_ptr<Queue> queue,
                                        std::optional<DescriptionBinding> description_binding,
                                        DeliverySettings delivery) {
  auto base_tools = std::make_shared<const ToolList>(build_base_tools());
  // The channel starts without receivers: announcers and listeners subscribe
  // as sessions need them, and what is sent before that is dropped.
  ToolListChanges changes;
  return std::make_shared<Agent>(std::move(queue), std::move(base_tools), std::make_shared<InboxSubscriptions>(),
                                 std::move(changes), std::move(description_binding), delivery, false);
}

std::shared_ptr<Agent> Agent::session_agent() const {
  return std::make_shared<Agent>(queue_, base_tools_, inbox_subscriptions_, tool_list_changes_, description_binding_,
                                 delivery_, agent_route_);
}

asio::awaitable<HandlerAnswer> Agent::handle_request(const ClientRequest& request, RequestContext& context) {
  return dispatch_request(*this, request, context);
}

void Agent::on_initialized(const MessageContext& context) {
  if (initialized_.exchange(true)) return;
  start_tool_list_announcer(*this, context);
}

}  // namespace tolvarine
