/*
 * Builds the Agents that answer MCP requests. new_agent makes the process-wide parts once: the
 * base tool list, its pre-written tools/list texts, the inbox subscription registry and the change
 * channel. session_agent hands those same pointers, plus copies of the binding, the delivery
 * settings and the route flag, to a fresh Agent that gets its own cancellation guard. Requests go
 * to dispatch_request, or to answer_at_once for answers written without awaiting. The first
 * notifications/initialized of an Agent starts the tool-list announcer.
 */
#include "tools/agent.h"

#include <utility>

#include "tools/announcer.h"
#include "tools/dispatch.h"
#include "tools/inbox_subscriptions.h"
#include "tools/tool_list.h"

namespace tolvarine {

// The cancellation guard is made from a new token here and is never taken from another Agent, so
// cancelling one Agent's token leaves every other Agent's tasks running.
Agent::Agent(std::shared_ptr<Queue> queue, std::shared_ptr<const ToolList> base_tools,
             std::shared_ptr<InboxSubscriptions> inbox_subscriptions, ToolListChanges tool_list_changes,
             std::optional<DescriptionBinding> description_binding, DeliverySettings delivery, bool agent_route,
             std::shared_ptr<const WrittenToolLists> written_tool_lists)
    : description_binding_(std::move(description_binding)),
      delivery_(delivery),
      queue_(std::move(queue)),
      base_tools_(std::move(base_tools)),
      written_tool_lists_(std::move(written_tool_lists)),
      inbox_subscriptions_(std::move(inbox_subscriptions)),
      tool_list_changes_(std::move(tool_list_changes)),
      cancellation_(CancellationToken()),
      agent_route_(agent_route) {}

std::shared_ptr<Agent> Agent::new_agent(std::shared_ptr<Queue> queue,
                                        std::optional<DescriptionBinding> description_binding,
                                        DeliverySettings delivery) {
  auto base_tools = std::make_shared<const ToolList>(build_base_tools());
  // The written lists are derived from the same base tools this Agent holds, so a pre-written
  // tools/list text shows exactly these definitions.
  auto written_lists = write_base_tool_lists(*base_tools);
  // The channel starts without receivers: announcers and listeners subscribe
  // as sessions need them, and what is sent before that is dropped.
  ToolListChanges changes;
  // The base Agent starts off the agent route; the route template gets its flag only later,
  // through set_agent_route.
  return std::make_shared<Agent>(std::move(queue), std::move(base_tools), std::make_shared<InboxSubscriptions>(),
                                 std::move(changes), std::move(description_binding), delivery, false,
                                 std::move(written_lists));
}

std::shared_ptr<Agent> Agent::session_agent() const {
  // Session agents keep the pre-written lists too; written_tool_lists() still returns null for any
  // copy that can hold a pending batch.
  return std::make_shared<Agent>(queue_, base_tools_, inbox_subscriptions_, tool_list_changes_, description_binding_,
                                 delivery_, agent_route_, written_tool_lists_);
}

asio::awaitable<HandlerAnswer> Agent::handle_request(const ClientRequest& request, RequestContext& context) {
  return dispatch_request(*this, request, context);
}

std::optional<WrittenAnswer> Agent::answer_at_once(const ClientRequest& request, const Json* meta,
                                                   const Session& session) {
  return tolvarine::answer_at_once(*this, request, meta, session);
}

void Agent::on_initialized(const MessageContext& context) {
  // exchange returns the previous value, so only the very first call sees false and goes on; every
  // later call, concurrent ones included, returns here.
  if (initialized_.exchange(true)) return;
  start_tool_list_announcer(*this, context);
}

}  // namespace tolvarine
