// The subscription filter of subscriptions/listen: which notifications a
// listen asks for, and which of them it is honoured.
//
// A flag counts only when present and true; an absent and an empty address
// list are the same, and a filter built here never holds an empty list.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "api/expected.h"
#include "api/json.h"
#include "api/response.h"
#include "mcp/jsonrpc.h"

namespace tolvarine {

struct SubscriptionFilter {
  // Inbox addresses exactly as the client wrote them, in its order,
  // duplicates kept; none rather than empty.
  std::optional<std::vector<std::string>> resource_subscriptions;
  bool tools_list_changed = false;
  bool prompts_list_changed = false;
  bool resources_list_changed = false;

  friend bool operator==(const SubscriptionFilter&, const SubscriptionFilter&) = default;
};

// The filter record of a listen request's "notifications" member, keeping
// only the first `max_addresses` addresses (every one is type-checked).
// Unknown members are ignored; a member of the wrong type is refused with a
// text that names it.
Expected<SubscriptionFilter, std::string> parse_subscription_filter(const Json& value, std::size_t max_addresses);

// Only the flags that are set, and the list when there is one.
OrderedJson subscription_filter_json(const SubscriptionFilter& filter);

// A flag is kept when set on both sides; addresses of `left`, in its order,
// that occur in `right`'s list.
SubscriptionFilter intersect(const SubscriptionFilter& left, const SubscriptionFilter& right);

// What of `requested` the advertised server capabilities support: the
// addresses when resources advertise "subscribe", each list-change flag when
// its capability declares "listChanged" true.
SubscriptionFilter supported_filter(const SubscriptionFilter& requested, const OrderedJson& capabilities);

// Whether a listen with this filter may carry the notification: the three
// list changes by their flags, resources/updated when its "uri" is one of
// the filter's addresses; nothing else ever.
bool filter_admits(const SubscriptionFilter& filter, const ServerNotification& notification);

}  // namespace tolvarine
