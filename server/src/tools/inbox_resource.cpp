#include "tools/inbox_resource.h"

#include <utility>

namespace tolvarine {

ServerResult inbox_resource_templates(bool newest_protocol) {
  ServerResult result = ServerResult::object();
  result[kResultTypeKey] = kResultTypeComplete;
  result["resourceTemplates"] = OrderedJson::array();
  if (newest_protocol) {
    result["ttlMs"] = 0;
    result["cacheScope"] = "private";
  }
  return result;
}

asio::awaitable<HandlerAnswer> read_inbox(const Agent&, std::string, RequestContext&) {
  co_return Unexpected(rpc_error(kInternalError, "inbox reads are not served yet"));
}

asio::awaitable<HandlerAnswer> subscribe_inbox(const Agent&, std::string, RequestContext&) {
  co_return Unexpected(rpc_error(kInternalError, "inbox subscriptions are not served yet"));
}

asio::awaitable<HandlerAnswer> unsubscribe_inbox(const Agent&, std::string, RequestContext&) {
  co_return Unexpected(rpc_error(kInternalError, "inbox subscriptions are not served yet"));
}

}  // namespace tolvarine
