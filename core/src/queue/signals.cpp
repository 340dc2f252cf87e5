#include "queue/signals.h"

#include <optional>
#include <utility>

namespace tolvarine {

std::shared_ptr<QueueSignals> QueueSignals::create() {
  return std::shared_ptr<QueueSignals>(new QueueSignals());
}

void QueueSignals::raise_commit_signal(std::int64_t stream_id, std::uint64_t sequence) {
  std::lock_guard lock(commit_mutex_);
  commits_.try_emplace(stream_id, std::uint64_t{0}).first->second.send_if_greater(sequence);
}

CommitReceiver QueueSignals::watch_commit_signal(std::int64_t stream_id) {
  std::lock_guard lock(commit_mutex_);
  return commits_.try_emplace(stream_id, std::uint64_t{0}).first->second.subscribe();
}

Watch<std::int64_t>& QueueSignals::takeover_channel(std::string_view handle) {
  auto entry = takeovers_.find(handle);
  if (entry == takeovers_.end()) entry = takeovers_.emplace(std::string(handle), std::int64_t{0}).first;
  return entry->second;
}

void QueueSignals::raise_takeover_signal(std::string_view handle, std::int64_t owner_generation) {
  std::lock_guard lock(takeover_mutex_);
  takeover_channel(handle).send_if_greater(owner_generation);
}

TakeoverReceiver QueueSignals::watch_takeover_signal(std::string_view handle) {
  std::lock_guard lock(takeover_mutex_);
  return takeover_channel(handle).subscribe();
}

void QueueSignals::retire_takeover_signal(std::string_view handle) {
  std::optional<Watch<std::int64_t>> retired;
  {
    std::lock_guard lock(takeover_mutex_);
    auto entry = takeovers_.find(handle);
    if (entry == takeovers_.end()) return;
    retired.emplace(std::move(entry->second));
    takeovers_.erase(entry);
  }
  // Outside the registry lock: the final value, then the close (on destruction).
  retired->send_if_greater(kRetiredGeneration);
}

ReceiveWaitGuard QueueSignals::enter_receive_wait(std::string_view handle) {
  std::string key(handle);
  {
    std::lock_guard lock(waiting_mutex_);
    ++waiting_[key];
  }
  return ReceiveWaitGuard(shared_from_this(), std::move(key));
}

void QueueSignals::leave_receive_wait(const std::string& handle) {
  std::lock_guard lock(waiting_mutex_);
  auto entry = waiting_.find(handle);
  if (entry == waiting_.end()) return;
  if (entry->second > 1) {
    --entry->second;
  } else {
    waiting_.erase(entry);
  }
}

HandleSet QueueSignals::waiting_subscription_ids() const {
  std::lock_guard lock(waiting_mutex_);
  HandleSet handles;
  handles.reserve(waiting_.size());
  for (const auto& entry : waiting_) handles.insert(entry.first);
  return handles;
}

std::size_t QueueSignals::commit_waiter_count(std::int64_t stream_id) const {
  std::lock_guard lock(commit_mutex_);
  auto entry = commits_.find(stream_id);
  return entry == commits_.end() ? 0 : entry->second.waiter_count();
}

}  // namespace tolvarine
