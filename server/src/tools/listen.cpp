/*
 * Handles subscriptions/listen. It parses the requested filter, narrows it to existing inboxes and
 * advertised capabilities, and acknowledges the result on the request's own stream. It then keeps
 * the request open while inbox watchers and tool-list forwarding send notifications through a
 * ListenContext whose token is a child of the request's cancellation. The request answers when the
 * first of three branches finishes: the cancel wait, the inbox watchers, or tool forwarding. When
 * no tools were asked for, the third branch is a second cancel wait. Filter errors are -32602
 * before anything is sent.
 */
#include "tools/listen.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "queue/inbox.h"
#include "queue/inbox_watch.h"
#include "runtime/blocking.h"
#include "tools/bound_subscription.h"
#include "tools/listen_context.h"
#include "tools/listen_tool_changes.h"
#include "tools/server_info.h"

namespace tolvarine {
namespace {

using namespace asio::experimental::awaitable_operators;

RpcError invalid_listen_params(std::string_view what) {
  return rpc_error(kInvalidParams, "invalid params of subscriptions/listen: " + std::string(what));
}

Expected<SubscriptionFilter, RpcError> requested_filter(const Json& params) {
  // Checks run in order: params is an object, then notifications is present, then the filter's own
  // checks. Each message gets the invalid_listen_params prefix.
  if (!params.is_object()) return Unexpected(invalid_listen_params("params must be an object"));
  auto notifications = params.find("notifications");
  if (notifications == params.end()) return Unexpected(invalid_listen_params("notifications is missing"));
  // Addresses beyond kMaxListenAddresses are dropped by the parser rather than refused, so a long
  // list still parses.
  auto filter = parse_subscription_filter(*notifications, kMaxListenAddresses);
  if (!filter) return Unexpected(invalid_listen_params(filter.error()));
  return std::move(*filter);
}

// Requested ∩ reduced, then cut to the advertised capabilities. With what
// server_info advertises the cut removes nothing the reduction kept.
asio::awaitable<SubscriptionFilter> effective_filter(const Agent& agent, const SubscriptionFilter& requested) {
  SubscriptionFilter reduced = co_await reduce_listen_uris(agent, requested);
  // Keeps the requested order: each requested address that also appears in reduced stays, so
  // requested [a, a] with both known gives [a, a].
  SubscriptionFilter accepted = intersect(requested, reduced);
  // supported_filter copies the addresses only when the capabilities declare resources.subscribe.
  // For example, a requested and reduced toolsListChanged becomes false here unless
  // tools.listChanged is declared true.
  co_return intersect(accepted, supported_filter(requested, server_capabilities(agent)));
}

ServerNotification acknowledgement(const SubscriptionFilter& filter, const RequestId& id) {
  OrderedJson params = OrderedJson::object();
  params["notifications"] = subscription_filter_json(filter);
  ServerNotification notification{"notifications/subscriptions/acknowledged", std::move(params)};
  // The acknowledgement carries the listen request's id in params._meta, like every later
  // notification of this listen.
  tag_with_subscription_id(notification, id);
  return notification;
}

ServerResult listen_result(const RequestId& id) {
  OrderedJson meta = OrderedJson::object();
  // subscriptionId is the request id, so the acknowledgement, every notification and this final
  // result carry the same value.
  meta[kSubscriptionIdMetaKey] = OrderedJson(request_id_json(id));
  meta[kServerInfoMetaKey] = server_implementation();
  ServerResult result = ServerResult::object();
  result[kResultTypeKey] = kResultTypeComplete;
  result["_meta"] = std::move(meta);
  return result;
}

asio::awaitable<void> until_cancelled(CancellationToken token) { co_await token.cancelled(); }

// One watcher per inbox, all at once; ends when every one has ended, or
// never while `keep_open` (the listen also forwards tool changes).
asio::awaitable<void> watch_inboxes(const std::vector<InboxTarget>& inboxes, const ListenContext& listen,
                                    std::shared_ptr<Queue> queue, bool keep_open) {
  if (!inboxes.empty()) {
    auto executor = co_await asio::this_coro::executor;
    using Watch = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<void>>(), asio::deferred));
    std::vector<Watch> watches;
    watches.reserve(inboxes.size());
    for (const InboxTarget& inbox : inboxes) {
      InboxUpdateCallback notify = [listen, address = inbox.address] {
        return notify_listener_resource_updated(listen, address);
      };
      // With asio::deferred, nothing runs until the group launches every watch in async_wait.
      watches.push_back(asio::co_spawn(executor, watch_inbox_commits(queue, inbox, std::move(notify)), asio::deferred));
    }
    auto group = asio::experimental::make_parallel_group(std::move(watches));
    // wait_for_all: one inbox watcher ending does not stop the others.
    co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  }
  // With tools wanted, this branch never ends on its own. With no inboxes and no tools, it returns
  // at once, so such a listen answers right after its acknowledgement.
  if (keep_open) co_await listen.token().cancelled();
}

}  // namespace

asio::awaitable<SubscriptionFilter> reduce_listen_uris(const Agent& agent, const SubscriptionFilter& requested) {
  SubscriptionFilter reduced;
  // toolsListChanged survives only when it was requested and the Agent can hold a pending batch.
  reduced.tools_list_changed = requested.tools_list_changed && agent.can_hold_pending_batch();
  if (requested.resource_subscriptions) {
    // The lookups are short reads under the reader's mutex; run_in_place
    // first lets this worker's other tasks go elsewhere.
    auto check = [queue = agent.shared_queue(), addresses = *requested.resource_subscriptions] {
      std::vector<std::string> known;
      for (const std::string& address : addresses) {
        if (inbox_exists(*queue, address)) known.push_back(address);
      }
      return known;
    };
    std::vector<std::string> known = co_await run_in_place(std::move(check));
    // No known address leaves resource_subscriptions unset rather than empty, so it is left out of
    // the acknowledgement.
    if (!known.empty()) reduced.resource_subscriptions = std::move(known);
  }
  co_return reduced;
}

asio::awaitable<HandlerAnswer> listen_subscriptions(const Agent& agent, Json params, RequestContext& context) {
  auto requested = requested_filter(params);
  if (!requested) co_return Unexpected(std::move(requested).error());
  // The filter is shared so that every ListenContext copy, one per inbox watcher, reads the same
  // filter.
  auto filter = std::make_shared<const SubscriptionFilter>(co_await effective_filter(agent, *requested));
  // A child of the request's cancellation: cancelling the request also cancels this token, which
  // every sender checks.
  ListenContext listen(context, filter, context.cancellation().child());

  ServerNotification acknowledged = acknowledgement(*filter, context.id());
  auto acknowledging = context.notify(std::move(acknowledged));
  // A failed acknowledgement means the request's stream is closed, so the answer is -32603 and no
  // sender is started.
  if (!co_await std::move(acknowledging)) {
    co_return Unexpected(
        rpc_error(kInternalError, "failed to acknowledge subscription: the listen request's stream is closed"));
  }

  // Subscribed before the inboxes are resolved, so no change after the
  // acknowledgement's set-up is missed.
  const bool tools_wanted = filter->tools_list_changed;
  std::optional<ListenToolChanges> tool_changes;
  if (tools_wanted) {
    std::optional<std::string> agent_name;
    // The agent name is read only on the agent route; elsewhere it stays empty.
    if (agent.agent_route()) agent_name = request_agent_name(context);
    tool_changes.emplace(ListenToolChanges{agent.tool_list_changes().subscribe(), std::move(agent_name),
                                           agent.description_binding(), agent.shared_queue()});
  }

  std::vector<InboxTarget> inboxes;
  if (filter->resource_subscriptions) {
    for (const std::string& address : *filter->resource_subscriptions) {
      // The reduction already checked these addresses, but the lookup runs again here. One that no
      // longer resolves ends the listen with its error, even though the acknowledgement already
      // named it.
      auto inbox = co_await lookup_inbox(agent.queue(), address);
      if (!inbox) co_return Unexpected(to_mcp_error(std::move(inbox).error()));
      inboxes.push_back(std::move(*inbox));
    }
  }

  auto cancelled = until_cancelled(listen.token());
  auto inbox_updates = watch_inboxes(inboxes, listen, agent.shared_queue(), tools_wanted);
  // Without tools, the third branch is another cancel wait, so the three-way || always has three
  // awaitables.
  auto tool_list_updates =
      tools_wanted ? forward_tool_list_changes(*tool_changes, listen) : until_cancelled(listen.token());
  // The first branch to finish cancels the other two.
  co_await (std::move(cancelled) || std::move(inbox_updates) || std::move(tool_list_updates));
  // The result is the same whichever branch ended the listen.
  co_return listen_result(context.id());
}

}  // namespace tolvarine
