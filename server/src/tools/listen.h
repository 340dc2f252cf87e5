// subscriptions/listen (newest protocol): one long-lived request that carries
// the notifications its filter asked for, each tagged with the request's id,
// until the request is cancelled or forwarding stops.
//
// The requested filter is reduced to what this endpoint honours: inbox
// addresses of existing subscriptions (at most kMaxListenAddresses of the
// requested ones are examined, the rest are not honoured), toolsListChanged
// only where the tool list can carry a pending batch, never prompt or
// resource list changes. The honoured filter goes out first, in
// notifications/subscriptions/acknowledged; then resources/updated for each
// inbox whenever it may hold something (at once and after each commit on its
// stream) and tools/list_changed for each change of the bound subscription's
// pending batch. The listen answers {"resultType":"complete","_meta":{
// subscriptionId, serverInfo}} when it is cancelled, when every inbox watcher
// has ended and no tool changes were asked for, or when a tool-list
// notification cannot be sent.
#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "api/json.h"
#include "mcp/handler.h"
#include "tools/agent.h"
#include "tools/listen_filter.h"

namespace tolvarine {

// Each honoured address costs a store lookup on the request's own thread and
// a watcher that checks the store after every commit on its stream.
inline constexpr std::size_t kMaxListenAddresses = 256;

// `params` are the request's params as posted: {"notifications": filter}.
// A malformed filter is -32602.
asio::awaitable<HandlerAnswer> listen_subscriptions(const Agent& agent, Json params, RequestContext& context);

// The filter this endpoint can serve: the addresses for which inbox_exists
// holds, checked in place on the calling worker, in order, duplicates kept;
// toolsListChanged where the endpoint can hold a pending batch.
asio::awaitable<SubscriptionFilter> reduce_listen_uris(const Agent& agent, const SubscriptionFilter& requested);

}  // namespace tolvarine
