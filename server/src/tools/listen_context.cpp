/*
 * Implements the send path of a listen: it checks the token and the filter, stamps the
 * subscription id into _meta, and hands the notification to the request's own notify.
 */
#include "tools/listen_context.h"

#include <utility>

#include "tools/inbox_watcher.h"

namespace tolvarine {

void tag_with_subscription_id(ServerNotification& notification, const RequestId& id) {
  // Params that are absent or not an object become {}. Other _meta members are kept, and a _meta
  // that is not an object is replaced.
  if (!notification.params || !notification.params->is_object()) notification.params = OrderedJson::object();
  OrderedJson& meta = (*notification.params)["_meta"];
  if (!meta.is_object()) meta = OrderedJson::object();
  meta[kSubscriptionIdMetaKey] = OrderedJson(request_id_json(id));
}

asio::awaitable<bool> ListenContext::notify(ServerNotification notification) const {
  // A cancelled listen or a refused method sends nothing and reports false, the same as a closed
  // stream.
  if (token_.is_cancelled() || !filter_admits(*filter_, notification)) co_return false;
  tag_with_subscription_id(notification, id());
  auto sending = request_->notify(std::move(notification));
  co_return co_await std::move(sending);
}

asio::awaitable<bool> notify_listener_resource_updated(ListenContext listen, std::string address) {
  auto sending = listen.notify(resource_updated_notification(std::move(address)));
  co_return co_await std::move(sending);
}

}  // namespace tolvarine
