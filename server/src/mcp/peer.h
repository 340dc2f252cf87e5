// A session's peer: the handle through which a handler sends notifications
// that are not tied to a request (tool-list changes, inbox updates). They go
// to the session's standalone event stream (the client's GET); while no
// stream is open, up to the queue's capacity wait for one, and further sends
// wait for room. Copies share the session's queue.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "mcp/event_queue.h"
#include "mcp/jsonrpc.h"

namespace tolvarine {

class Peer {
 public:
  explicit Peer(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}

  // True once the notification is handed to the session; false when the
  // session is closed (deleted), or it has no stream at all (a transient
  // session), or the notification cannot be written.
  asio::awaitable<bool> notify(ServerNotification notification) const;

  // The closed-connection test: the session is gone, so no send can succeed.
  bool is_closed() const { return queue_->is_closed(); }

 private:
  std::shared_ptr<EventQueue> queue_;
};

}  // namespace tolvarine
