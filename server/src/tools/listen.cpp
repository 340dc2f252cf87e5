#include "tools/listen.h"

namespace tolvarine {

asio::awaitable<HandlerAnswer> listen_subscriptions(const Agent&, Json, RequestContext&) {
  co_return Unexpected(rpc_error(kInternalError, "subscriptions/listen is not served yet"));
}

}  // namespace tolvarine
