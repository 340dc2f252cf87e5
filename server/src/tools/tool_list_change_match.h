// What decides, for the announcer and for subscriptions/listen alike, whether
// a tool-list change concerns a session: the matching rule against the bound
// subscription, and the re-read of the subscription an agent follows.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "queue/queue.h"
#include "tools/agent.h"
#include "tools/bound_subscription.h"

namespace tolvarine {

// Nothing bound: never concerned. Published: same stream, not sent by the
// bound label, and addressed to everyone or to the bound label. BatchAcked:
// the bound handle. Rebound: never (the caller compares it with its own agent
// name). Texts compare byte for byte.
bool concerns_subscription(const ToolListChange& change, const std::optional<BoundSubscription>& bound);

// The subscription `agent` follows, or none when it follows nothing. A failed
// read is reported on standard error ("cannot read what agent {} follows:
// {}") and gives none: the caller goes on unbound until a later re-read.
// `queue` and `agent` must outlive the call.
asio::awaitable<std::optional<BoundSubscription>> followed_subscription_or_log(const Queue& queue,
                                                                               std::string_view agent);

}  // namespace tolvarine
