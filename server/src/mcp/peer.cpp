/*
 * Writes a session notification and queues it on the session's shared event queue.
 */
#include "mcp/peer.h"

namespace tolvarine {

asio::awaitable<bool> Peer::notify(ServerNotification notification) const {
  auto written = write_notification(notification);
  if (!written) co_return false;
  co_return co_await queue_->push(std::move(*written));
}

}  // namespace tolvarine
