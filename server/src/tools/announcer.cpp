#include "tools/announcer.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/runtime.h"
#include "tools/bound_subscription.h"
#include "tools/protocol_version.h"
#include "tools/stderr_line.h"
#include "tools/tool_list_change_match.h"

namespace tolvarine {
namespace {

// Everything the task needs, copied out of the Agent: holding the Agent would
// keep it, and so the task, alive after its session is gone.
struct Announcer {
  Peer peer;
  ToolListChanges::Receiver changes;
  // The agent route's name; none off the agent route.
  std::optional<std::string> agent_name;
  std::optional<BoundSubscription> description_binding;
  std::shared_ptr<Queue> queue;
  CancellationToken cancellation;
};

void report_failed_announcement(std::string_view why) {
  report_stderr_line("cannot announce a tool-list change: " + std::string(why));
}

// False when the announcer must stop: the notification could not be handed to
// the session. A session that is already gone is no failure worth a line.
asio::awaitable<bool> notify_tool_list_changed(const Peer& peer) {
  ServerNotification notification{"notifications/tools/list_changed", std::nullopt};
  if (co_await peer.notify(std::move(notification))) co_return true;
  if (!peer.is_closed()) report_failed_announcement("the session refused the notification");
  co_return false;
}

asio::awaitable<std::optional<BoundSubscription>> reread_binding(const Announcer& announcer) {
  co_return co_await followed_subscription_or_log(*announcer.queue, *announcer.agent_name);
}

asio::awaitable<void> announce_tool_list_changes(Announcer& announcer) {
  std::optional<BoundSubscription> bound = announcer.description_binding;
  if (announcer.agent_name) bound = co_await reread_binding(announcer);
  for (;;) {
    BroadcastReceived<ToolListChange> received = co_await announcer.changes.recv();
    bool changed = false;
    if (const auto* change = std::get_if<ToolListChange>(&received)) {
      if (const auto* rebound = std::get_if<Rebound>(change)) {
        // This agent followed a stream (or a subscription of its name went):
        // its list may show another subscription now, whether or not the
        // binding read back differs.
        if (announcer.agent_name && rebound->name == *announcer.agent_name) {
          bound = co_await reread_binding(announcer);
          changed = true;
        }
      } else {
        changed = concerns_subscription(*change, bound);
      }
    } else if (std::holds_alternative<BroadcastLagged>(received)) {
      // Missed changes are not replayed: any of them may have concerned us.
      if (announcer.agent_name) bound = co_await reread_binding(announcer);
      changed = true;
    } else {
      co_return;  // every sender is gone
    }
    if (changed && !co_await notify_tool_list_changed(announcer.peer)) co_return;
  }
}

// An unexpected failure ends this session's announcements, not the process.
// Cancellation passes through: it is how the task is told to stop.
asio::awaitable<void> announce_or_report(Announcer& announcer) {
  try {
    co_await announce_tool_list_changes(announcer);
  } catch (const boost::system::system_error& error) {
    if (error.code() == asio::error::operation_aborted) throw;
    report_failed_announcement(error.what());
  } catch (const std::exception& error) {
    report_failed_announcement(error.what());
  }
}

asio::awaitable<void> tool_list_announcer_task(std::shared_ptr<Announcer> announcer) {
  using namespace asio::experimental::awaitable_operators;
  co_await (announcer->cancellation.cancelled() || announce_or_report(*announcer));
}

}  // namespace

void start_tool_list_announcer(const Agent& agent, const MessageContext& context) {
  if (!agent.can_hold_pending_batch()) return;
  // Sessions of the newest protocol hear of changes through
  // subscriptions/listen instead; a session that began without initialize
  // negotiated nothing to go by.
  if (context.negotiated_session()) return;
  const std::optional<std::string> version = context.session_protocol_version();
  if (!version || at_least_2026_07_28(*version)) return;
  if (!context.executor()) return;
  // Subscribed now, before the task runs: a change sent from here on is seen.
  auto announcer = std::make_shared<Announcer>(Announcer{
      context.peer(),
      agent.tool_list_changes().subscribe(),
      agent.agent_route() ? request_agent_name(context) : std::nullopt,
      agent.description_binding(),
      agent.shared_queue(),
      agent.cancellation(),
  });
  spawn_detached(context.executor(), tool_list_announcer_task(std::move(announcer)));
}

}  // namespace tolvarine
