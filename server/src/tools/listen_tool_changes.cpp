#include "tools/listen_tool_changes.h"

#include <utility>
#include <variant>

#include "tools/tool_list_change_match.h"

namespace tolvarine {

asio::awaitable<void> forward_tool_list_changes(ListenToolChanges& state, const ListenContext& listen) {
  std::optional<BoundSubscription> bound = state.description_binding;
  if (state.agent_name) bound = co_await followed_subscription_or_log(*state.queue, *state.agent_name);
  for (;;) {
    auto received = co_await state.changes.recv();
    bool changed = false;
    if (const auto* change = std::get_if<ToolListChange>(&received)) {
      if (const auto* rebound = std::get_if<Rebound>(change)) {
        // Counted even when the binding stays the same: the agent asked to
        // follow, and its tool list is refreshed either way.
        if (state.agent_name && rebound->name == *state.agent_name) {
          bound = co_await followed_subscription_or_log(*state.queue, *state.agent_name);
          changed = true;
        }
      } else {
        changed = concerns_subscription(*change, bound);
      }
    } else if (std::holds_alternative<BroadcastLagged>(received)) {
      // Missed changes may have included a rebinding or this batch's own.
      if (state.agent_name) bound = co_await followed_subscription_or_log(*state.queue, *state.agent_name);
      changed = true;
    } else {
      co_return;
    }
    if (!changed) continue;
    ServerNotification notification{"notifications/tools/list_changed", std::nullopt};
    auto sending = listen.notify(std::move(notification));
    if (!co_await std::move(sending)) co_return;
  }
}

}  // namespace tolvarine
