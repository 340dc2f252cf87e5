// The tool-change loop of a subscriptions/listen request that asked for
// toolsListChanged: every change on the tool-list-change channel that may
// have changed the pending batch of the endpoint's bound subscription becomes
// one notifications/tools/list_changed on the listen, in channel order,
// without coalescing.
//
// The bound subscription starts as the endpoint's description binding or, on
// the agent route, as what the agent follows (re-read after a Rebound of this
// agent's name and after a lag, both of which always notify). The loop ends
// when a notification is not sent (the listen was cancelled or its stream is
// gone) or the channel closes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "queue/queue.h"
#include "tools/agent.h"
#include "tools/bound_subscription.h"
#include "tools/listen_context.h"

namespace tolvarine {

struct ListenToolChanges {
  // Subscribed before the listen resolves its inboxes: changes sent earlier
  // are not seen.
  ToolListChanges::Receiver changes;
  // Present on the agent route when the request carries one.
  std::optional<std::string> agent_name;
  std::optional<BoundSubscription> description_binding;
  std::shared_ptr<Queue> queue;
};

// `state` and `listen` must outlive the loop.
asio::awaitable<void> forward_tool_list_changes(ListenToolChanges& state, const ListenContext& listen);

}  // namespace tolvarine
