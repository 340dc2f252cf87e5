/*
 * Parses, prints, intersects and applies the listen filter. parse_subscription_filter checks the
 * client's notifications object, and intersect and supported_filter narrow it.
 * subscription_filter_json writes the honoured part for the acknowledgement, and filter_admits
 * decides per notification. Throughout, an address list is either unset or non-empty: an empty
 * list is stored as unset and means no addresses.
 */
#include "tools/listen_filter.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace tolvarine {
namespace {

constexpr std::string_view kToolsListChanged = "toolsListChanged";
constexpr std::string_view kPromptsListChanged = "promptsListChanged";
constexpr std::string_view kResourcesListChanged = "resourcesListChanged";
constexpr std::string_view kResourceSubscriptions = "resourceSubscriptions";

// An absent or null member is unset.
Expected<bool, std::string> read_flag(const Json& filter, std::string_view name) {
  auto it = filter.find(name);
  // Absent and null both read as false, so {"toolsListChanged": null} equals leaving it out, while
  // the string "true" is an error.
  if (it == filter.end() || it->is_null()) return false;
  if (!it->is_boolean()) return Unexpected(std::string(name) + " must be a boolean");
  return it->get<bool>();
}

bool declares_true(const OrderedJson& capabilities, std::string_view capability, std::string_view member) {
  auto it = capabilities.find(capability);
  if (it == capabilities.end() || !it->is_object()) return false;
  auto flag = it->find(member);
  // Only a boolean true counts: "listChanged": "yes" or a capability that is not an object reads
  // as undeclared.
  return flag != it->end() && flag->is_boolean() && flag->get<bool>();
}

}  // namespace

Expected<SubscriptionFilter, std::string> parse_subscription_filter(const Json& value, std::size_t max_addresses) {
  if (!value.is_object()) return Unexpected(std::string("notifications must be an object"));
  SubscriptionFilter filter;
  // The three flags are read in this fixed order, and the first malformed one's message is
  // returned.
  for (auto [name, flag] : {std::pair{kToolsListChanged, &filter.tools_list_changed},
                            std::pair{kPromptsListChanged, &filter.prompts_list_changed},
                            std::pair{kResourcesListChanged, &filter.resources_list_changed}}) {
    auto read = read_flag(value, name);
    if (!read) return Unexpected(std::move(read).error());
    *flag = *read;
  }
  auto list = value.find(kResourceSubscriptions);
  // A null list is treated like an absent one.
  if (list != value.end() && !list->is_null()) {
    if (!list->is_array()) return Unexpected(std::string(kResourceSubscriptions) + " must be an array of strings");
    std::vector<std::string> addresses;
    // The reservation is capped at max_addresses, so a huge array never reserves more than the
    // kept list can use.
    addresses.reserve(std::min(list->size(), max_addresses));
    // Every element is type-checked, even past the cap. With a cap of 256, a non-string at
    // position 300 still fails the parse, though only the first 256 strings are kept.
    for (const Json& address : *list) {
      if (!address.is_string()) {
        return Unexpected(std::string(kResourceSubscriptions) + " must be an array of strings");
      }
      if (addresses.size() < max_addresses) addresses.push_back(address.get<std::string>());
    }
    // An empty array leaves the list unset, the same as no array.
    if (!addresses.empty()) filter.resource_subscriptions = std::move(addresses);
  }
  return filter;
}

OrderedJson subscription_filter_json(const SubscriptionFilter& filter) {
  OrderedJson json = OrderedJson::object();
  if (filter.tools_list_changed) json[kToolsListChanged] = true;
  if (filter.prompts_list_changed) json[kPromptsListChanged] = true;
  if (filter.resources_list_changed) json[kResourcesListChanged] = true;
  // Unset flags are left out, so an empty filter prints as {}.
  if (filter.resource_subscriptions) json[kResourceSubscriptions] = *filter.resource_subscriptions;
  return json;
}

SubscriptionFilter intersect(const SubscriptionFilter& left, const SubscriptionFilter& right) {
  SubscriptionFilter both;
  both.tools_list_changed = left.tools_list_changed && right.tools_list_changed;
  both.prompts_list_changed = left.prompts_list_changed && right.prompts_list_changed;
  both.resources_list_changed = left.resources_list_changed && right.resources_list_changed;
  // If either side has no list, the result has none.
  if (left.resource_subscriptions && right.resource_subscriptions) {
    const auto& allowed = *right.resource_subscriptions;
    std::vector<std::string> kept;
    for (const std::string& address : *left.resource_subscriptions) {
      // Keeps the left order and its duplicates: left [a, b, a] with right [a] gives [a, a].
      if (std::find(allowed.begin(), allowed.end(), address) != allowed.end()) kept.push_back(address);
    }
    if (!kept.empty()) both.resource_subscriptions = std::move(kept);
  }
  return both;
}

SubscriptionFilter supported_filter(const SubscriptionFilter& requested, const OrderedJson& capabilities) {
  SubscriptionFilter supported;
  // The requested addresses are copied whole when resources.subscribe is declared; no single
  // address is checked here.
  if (declares_true(capabilities, "resources", "subscribe")) {
    supported.resource_subscriptions = requested.resource_subscriptions;
  }
  supported.tools_list_changed = requested.tools_list_changed && declares_true(capabilities, "tools", "listChanged");
  supported.prompts_list_changed =
      requested.prompts_list_changed && declares_true(capabilities, "prompts", "listChanged");
  supported.resources_list_changed =
      requested.resources_list_changed && declares_true(capabilities, "resources", "listChanged");
  return supported;
}

bool filter_admits(const SubscriptionFilter& filter, const ServerNotification& notification) {
  const std::string& method = notification.method;
  // List-change notifications depend only on their flag.
  if (method == "notifications/tools/list_changed") return filter.tools_list_changed;
  if (method == "notifications/prompts/list_changed") return filter.prompts_list_changed;
  if (method == "notifications/resources/list_changed") return filter.resources_list_changed;
  // Any other method is refused, as is resources/updated when no address list is honoured.
  if (method != "notifications/resources/updated" || !filter.resource_subscriptions) return false;
  if (!notification.params || !notification.params->is_object()) return false;
  auto uri = notification.params->find("uri");
  // A missing uri, or one that is not a string, is refused.
  if (uri == notification.params->end() || !uri->is_string()) return false;
  const auto& addresses = *filter.resource_subscriptions;
  // The uri must equal an honoured address exactly, byte for byte.
  return std::find(addresses.begin(), addresses.end(), uri->get_ref<const std::string&>()) != addresses.end();
}

}  // namespace tolvarine
