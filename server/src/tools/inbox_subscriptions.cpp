/*
 * Keeps the map from (session, address) to entry under one mutex and hands out ids from an atomic
 * counter outside it. insert and remove cancel a displaced token only after the lock scope ends,
 * so whatever cancel() triggers runs without the registry lock held.
 */
#include "tools/inbox_subscriptions.h"

#include <optional>

namespace tolvarine {

InboxSubscriptionEntry InboxSubscriptions::insert(const InboxSubscriptionKey& key) {
  InboxSubscriptionEntry entry{next_id_.fetch_add(1, std::memory_order_relaxed), CancellationToken()};
  std::optional<InboxSubscriptionEntry> replaced;
  {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = entries_.try_emplace(key, entry);
    if (!inserted) {
      replaced = std::move(it->second);
      it->second = entry;
    }
  }
  if (replaced) replaced->token.cancel();
  return entry;
}

void InboxSubscriptions::remove(const InboxSubscriptionKey& key) {
  std::optional<InboxSubscriptionEntry> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    removed = std::move(it->second);
    entries_.erase(it);
  }
  removed->token.cancel();
}

void InboxSubscriptions::release(const InboxSubscriptionKey& key, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  // A watcher whose key now holds a newer id leaves that entry alone.
  if (it != entries_.end() && it->second.id == id) entries_.erase(it);
}

std::size_t InboxSubscriptions::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace tolvarine
