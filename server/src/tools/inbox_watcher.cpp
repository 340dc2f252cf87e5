/*
 * Runs one subscribe watcher as a detached coroutine. It races a wait on either cancellation token
 * against watch_inbox_commits, whose callback sends resources/updated to the session's peer. Once
 * the race ends, it releases its registry entry by id. The notification builder here is shared
 * with subscriptions/listen.
 */
#include "tools/inbox_watcher.h"

#include <exception>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "queue/inbox_watch.h"
#include "runtime/runtime.h"

namespace tolvarine {
namespace {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> either_cancelled(CancellationToken first, CancellationToken second) {
  co_await first_ready(first, second);
}

asio::awaitable<void> inbox_watch_task(InboxWatcher watcher) {
  InboxUpdateCallback notify = [peer = watcher.peer, address = watcher.inbox.address] {
    return notify_resource_updated(peer, address);
  };
  // stopped finishes as soon as either the entry's token or the session's token is cancelled.
  auto stopped = either_cancelled(watcher.entry.token, watcher.session_gone);
  auto watching = watch_inbox_commits(watcher.queue, watcher.inbox, std::move(notify));
  try {
    // The || operator finishes with whichever side completes first and cancels the other, so a
    // cancellation stops the watch, and a watch that ends on its own (session closed) stops the
    // wait.
    co_await (std::move(stopped) || std::move(watching));
  } catch (const std::exception&) {
    // A watcher that fails (out of memory) ends like one whose client went
    // away: nobody is waiting for it, and its entry must not stay behind.
  }
  // Runs on every way out, including the caught exception. It erases nothing if a newer subscribe
  // has replaced this entry.
  watcher.registry->release(watcher.key, watcher.entry.id);
}

}  // namespace

void spawn_inbox_watcher(const asio::any_io_executor& executor, InboxWatcher watcher) {
  spawn_detached(executor, inbox_watch_task(std::move(watcher)));
}

ServerNotification resource_updated_notification(std::string address) {
  OrderedJson params = OrderedJson::object();
  params["uri"] = std::move(address);
  return ServerNotification{"notifications/resources/updated", std::move(params)};
}

asio::awaitable<bool> notify_resource_updated(Peer peer, std::string address) {
  auto sending = peer.notify(resource_updated_notification(std::move(address)));
  co_return co_await std::move(sending);
}

}  // namespace tolvarine
