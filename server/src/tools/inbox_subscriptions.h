// The registry of inbox-resource subscriptions: one watcher per (MCP session,
// inbox address), shared by every session of both routes.
//
// Entry ids come from a counter (0, 1, 2, ... in the order subscribes take
// them) so that a watcher that ends can tell its own entry from a newer one
// that replaced it. The lock is held for one map operation; tokens of taken
// out entries are cancelled after it is released. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "runtime/cancellation.h"

namespace tolvarine {

// (MCP session id, inbox address exactly as the client sent it).
using InboxSubscriptionKey = std::pair<std::string, std::string>;

struct InboxSubscriptionEntry {
  std::uint64_t id;
  CancellationToken token;
};

class InboxSubscriptions {
 public:
  // Registers a new entry under `key`; an entry already there is taken out
  // and its watcher cancelled.
  InboxSubscriptionEntry insert(const InboxSubscriptionKey& key);
  // Takes out the entry under `key`, if any, and cancels its watcher.
  void remove(const InboxSubscriptionKey& key);
  // A watcher that ended takes out its own entry: only when the entry under
  // `key` still carries `id`. Cancels nothing.
  void release(const InboxSubscriptionKey& key, std::uint64_t id);

  std::size_t size() const;

 private:
  std::atomic<std::uint64_t> next_id_{0};
  mutable std::mutex mutex_;
  std::map<InboxSubscriptionKey, InboxSubscriptionEntry> entries_;
};

}  // namespace tolvarine
