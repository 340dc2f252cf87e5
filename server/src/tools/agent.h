// The MCP handler of one endpoint session.
//
// The router builds one base Agent for "/mcp" and, from it, the template of
// the agent route "/mcp/agent/{agent}"; each route's transport asks its
// template for a fresh session_agent() per MCP session. Every Agent of the
// process shares the queue, the four base tool definitions, the inbox
// subscription registry and the tool-list-change channel; each holds its own
// copy of the endpoint's description binding and delivery settings, and a
// cancellation token of its own that is cancelled when the Agent goes, which
// ends the tasks its session started.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mcp/handler.h"
#include "queue/queue.h"
#include "runtime/broadcast.h"
#include "runtime/cancellation.h"
#include "tools/delivery_settings.h"
#include "tools/tool_definitions.h"

namespace tolvarine {

class InboxSubscriptions;

// The description subscription of an endpoint, as the start-up sequence
// created or recovered it.
struct DescriptionBinding {
  std::string stream;
  std::string label;
  std::string handle;

  friend bool operator==(const DescriptionBinding&, const DescriptionBinding&) = default;
};

// What tool calls tell announcers and listeners: a pending batch may have
// changed.
struct Published {
  std::string stream;
  std::optional<std::string> from;
  std::optional<std::string> to;  // absent: for every subscription
  friend bool operator==(const Published&, const Published&) = default;
};
struct BatchAcked {
  std::string handle;
  friend bool operator==(const BatchAcked&, const BatchAcked&) = default;
};
// An agent name that followed a stream, or the label of a deleted subscription.
struct Rebound {
  std::string name;
  friend bool operator==(const Rebound&, const Rebound&) = default;
};
using ToolListChange = std::variant<Published, BatchAcked, Rebound>;

// One channel for the process, capacity 16: a send never waits, and a value
// sent while nobody listens is dropped.
using ToolListChanges = Broadcast<ToolListChange>;

// The tools/list result of an endpoint without a binding, the same for every
// request of a protocol era, written once as compact text: for requests older
// than "2026-07-28", and for the newest.
struct WrittenToolLists {
  std::string older;
  std::string newest;
};

class Agent final : public ServerHandler {
 public:
  // The base Agent of "/mcp". Builds the base tool definitions, the registry
  // and the channel.
  static std::shared_ptr<Agent> new_agent(std::shared_ptr<Queue> queue,
                                          std::optional<DescriptionBinding> description_binding,
                                          DeliverySettings delivery);

  // A new Agent for one session (or the agent-route template): shares the
  // queue, tools, registry and channel, copies the binding, the delivery
  // settings and the route flag, and has a cancellation token of its own.
  std::shared_ptr<Agent> session_agent() const;

  // Only the router sets this, on the agent-route template, before serving.
  void set_agent_route(bool agent_route) { agent_route_ = agent_route; }

  asio::awaitable<HandlerAnswer> handle_request(const ClientRequest& request,
                                                RequestContext& context) override;
  std::optional<WrittenAnswer> answer_at_once(const ClientRequest& request, const Json* meta,
                                              const Session& session) override;
  void on_initialized(const MessageContext& context) override;

  const std::optional<DescriptionBinding>& description_binding() const { return description_binding_; }
  const DeliverySettings& delivery() const { return delivery_; }
  const std::shared_ptr<Queue>& shared_queue() const { return queue_; }
  const Queue& queue() const { return *queue_; }
  const std::shared_ptr<const ToolList>& base_tools() const { return base_tools_; }
  const std::shared_ptr<InboxSubscriptions>& inbox_subscriptions() const { return inbox_subscriptions_; }
  const ToolListChanges& tool_list_changes() const { return tool_list_changes_; }
  const CancellationToken& cancellation() const { return cancellation_.token(); }
  bool agent_route() const { return agent_route_; }
  // The endpoint's tool list can carry a pending batch: the agent route, or a
  // description binding.
  bool can_hold_pending_batch() const { return agent_route_ || description_binding_.has_value(); }
  // The endpoint's written tool lists when its list is the same for every
  // request of an era (no agent route, no binding); else null.
  std::shared_ptr<const WrittenToolLists> written_tool_lists() const {
    return can_hold_pending_batch() ? nullptr : written_tool_lists_;
  }

  // Without `written_tool_lists`, every list is built for its request.
  Agent(std::shared_ptr<Queue> queue, std::shared_ptr<const ToolList> base_tools,
        std::shared_ptr<InboxSubscriptions> inbox_subscriptions, ToolListChanges tool_list_changes,
        std::optional<DescriptionBinding> description_binding, DeliverySettings delivery, bool agent_route,
        std::shared_ptr<const WrittenToolLists> written_tool_lists = nullptr);

 private:
  std::optional<DescriptionBinding> description_binding_;
  DeliverySettings delivery_;
  std::shared_ptr<Queue> queue_;
  std::shared_ptr<const ToolList> base_tools_;
  std::shared_ptr<const WrittenToolLists> written_tool_lists_;
  std::shared_ptr<InboxSubscriptions> inbox_subscriptions_;
  ToolListChanges tool_list_changes_;
  CancellationGuard cancellation_;
  bool agent_route_;
  // A client that repeats notifications/initialized gets one announcer, not
  // one more each time.
  std::atomic<bool> initialized_{false};
};

}  // namespace tolvarine
