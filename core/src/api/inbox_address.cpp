/*
 * Recognizes an inbox address and yields its subscription handle as a view into the caller's
 * string, which must outlive the result.
 */
#include "api/inbox_address.h"

#include "api/ids.h"

namespace tolvarine {

std::optional<std::string_view> parse_inbox_uri(std::string_view uri) {
  if (!uri.starts_with(kInboxUriPrefix)) return std::nullopt;
  const std::string_view handle = uri.substr(kInboxUriPrefix.size());
  if (!handle.starts_with(kSubscriptionIdPrefix)) return std::nullopt;
  if (handle.find('/') != std::string_view::npos) return std::nullopt;
  return handle;
}

}  // namespace tolvarine
