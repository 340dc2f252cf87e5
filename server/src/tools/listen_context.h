// What every sender of one subscriptions/listen request carries: the
// request (whose own event stream takes the notifications), the honoured
// filter, the listen's cancellation token and the request's id.
//
// notify() is the one rule for every notification after the acknowledgement:
// nothing once the listen is cancelled, nothing the filter does not admit,
// and each one tagged with the listen's id in `_meta`. Copies share the
// request, the filter and the token; the request must outlive them all
// (everything a listen runs ends before its request is answered).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "mcp/jsonrpc.h"
#include "mcp/request_context.h"
#include "runtime/cancellation.h"
#include "tools/listen_filter.h"

namespace tolvarine {

inline constexpr std::string_view kSubscriptionIdMetaKey = "io.modelcontextprotocol/subscriptionId";
inline constexpr std::string_view kServerInfoMetaKey = "io.modelcontextprotocol/serverInfo";

// Sets params._meta[subscriptionId] to `id`, making params an object when
// it is absent.
void tag_with_subscription_id(ServerNotification& notification, const RequestId& id);

class ListenContext {
 public:
  ListenContext(const RequestContext& request, std::shared_ptr<const SubscriptionFilter> filter,
                CancellationToken token)
      : request_(&request), filter_(std::move(filter)), token_(std::move(token)) {}

  const RequestId& id() const { return request_->id(); }
  const SubscriptionFilter& filter() const { return *filter_; }
  const CancellationToken& token() const { return token_; }

  // True once the notification is on the listen's stream; false when the
  // listen is cancelled, the filter does not admit it, or the stream is gone.
  asio::awaitable<bool> notify(ServerNotification notification) const;

 private:
  const RequestContext* request_;
  std::shared_ptr<const SubscriptionFilter> filter_;
  CancellationToken token_;
};

// The notify step of one inbox watcher of a listen:
// notifications/resources/updated {"uri": address}.
asio::awaitable<bool> notify_listener_resource_updated(ListenContext listen, std::string address);

}  // namespace tolvarine
