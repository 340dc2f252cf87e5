// The inbox watch loop: tells a client when a subscription's inbox may have
// something for it, without a timer.
//
// It subscribes to the stream's commit signal, then checks on the reader
// whether the subscription has a pending batch or a deliverable message; when
// it has (or the check fails: the client then meets the error when it reads
// the inbox) it runs the callback, and ends when the callback yields false.
// Then it waits for the next commit on the stream and checks again. Commits
// that land during a check or a callback coalesce into one further check.
// Every commit that leaves something in the inbox announces again, even when
// nothing changed for this subscription. It ends by itself only through the
// callback (commit channels live as long as the queue); its owner stops it
// by dropping it (racing it against a cancellation).
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "queue/inbox.h"
#include "queue/queue.h"

namespace tolvarine {

// Announces an update of the inbox; yields false to stop watching (sending
// failed).
using InboxUpdateCallback = std::function<asio::awaitable<bool>()>;

asio::awaitable<void> watch_inbox_commits(std::shared_ptr<Queue> queue, InboxTarget target,
                                          InboxUpdateCallback callback);

}  // namespace tolvarine
