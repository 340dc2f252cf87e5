// The watcher that resources/subscribe starts for one (MCP session, inbox
// address).
//
// It sends notifications/resources/updated {"uri": address} to the session's
// peer whenever the inbox may hold something: once at the start, then after
// each commit on the subscription's stream (see watch_inbox_commits). It ends
// when its registry entry's token is cancelled (unsubscribe, or a subscribe
// that replaced it), when a notification cannot be handed to the session
// (the session was closed), or when the session's Agent goes; a watcher of
// a deleted session would otherwise linger until the stream's next
// deliverable commit. Whichever way it ends, it releases its own entry, never
// a newer one under the same key.
//
// The task holds the queue and the registry by shared_ptr and a copy of the
// session's peer, never the Agent.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "mcp/peer.h"
#include "queue/inbox.h"
#include "queue/queue.h"
#include "runtime/cancellation.h"
#include "tools/inbox_subscriptions.h"

namespace tolvarine {

struct InboxWatcher {
  InboxTarget inbox;
  InboxSubscriptionKey key;
  InboxSubscriptionEntry entry;
  // The session Agent's token: cancelled when the session's Agent goes.
  CancellationToken session_gone;
  Peer peer;
  std::shared_ptr<Queue> queue;
  std::shared_ptr<InboxSubscriptions> registry;
};

// Starts the watcher as a detached task; nobody waits for it.
void spawn_inbox_watcher(const asio::any_io_executor& executor, InboxWatcher watcher);

// notifications/resources/updated {"uri": address}, nothing in `_meta`, as
// both the watchers and subscriptions/listen send it.
ServerNotification resource_updated_notification(std::string address);

// Sends that notification to the session; true once the session took it,
// false when it could not (session closed).
asio::awaitable<bool> notify_resource_updated(Peer peer, std::string address);

}  // namespace tolvarine
