/*
 * Keeps three separately locked in-memory registries: per-stream commit watches with per-label
 * sub-channels and a short history of labelled commits, per-handle takeover watches, and
 * per-handle counts of waiting receives. A commit raise chooses, under the commit lock, the label
 * channels its commit is deliverable to and updates the sequence bookkeeping and recent labels.
 * Only after releasing that lock does it wake the stream watch and the chosen label watches.
 * LabelCommitReceiver and ReceiveWaitGuard hold a shared pointer back to the registry and undo
 * their registration in their destructors, so label channels and wait counts last exactly as long
 * as those objects. commits_without_any_for reads the recent history to tell a woken waiter that
 * every commit since its position was undeliverable to its label.
 */
#include "queue/signals.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/container/small_vector.hpp>

namespace tolvarine {

// The constructor is private, so every instance comes from here owned by a shared_ptr, which
// shared_from_this in the watch and wait methods requires.
std::shared_ptr<QueueSignals> QueueSignals::create() {
  return std::shared_ptr<QueueSignals>(new QueueSignals());
}

// try_emplace default-constructs a channel the first time a stream is seen, with its watch and
// newest at 0; every caller holds commit_mutex_.
QueueSignals::CommitChannel& QueueSignals::commit_channel(std::int64_t stream_id) {
  return commits_.try_emplace(stream_id).first->second;
}

std::vector<QuietRun> QueueSignals::raise_commit_signal(std::int64_t stream_id,
                                                       std::uint64_t sequence,
                                                       std::optional<CommittedLabels> labels) {
  Watch<std::uint64_t>* stream_watch = nullptr;
  boost::container::small_vector<CommitChannel::LabelChannel*, 4> raised;
  boost::container::small_vector<std::shared_ptr<Watch<std::uint64_t>>, 4> woken;
  std::vector<QuietRun> quiet;
  {
    std::lock_guard lock(commit_mutex_);
    auto& channel = commit_channel(stream_id);
    stream_watch = &channel.watch;
    // Without labels the commit could be deliverable to anyone, so every label channel is raised.
    if (!labels) {
      for (auto& [label, labelled] : channel.for_label) raised.push_back(&labelled);
    } else if (labels->recipient) {
      // Deliverable to its recipient alone, and not even to it when it sent
      // the message itself.
      auto entry = channel.for_label.find(*labels->recipient);
      if (entry != channel.for_label.end() &&
          is_deliverable_to(labels->sender, labels->recipient, entry->first)) {
        raised.push_back(&entry->second);
      }
    } else {
      for (auto& [label, labelled] : channel.for_label) {
        if (is_deliverable_to(labels->sender, labels->recipient, label)) {
          raised.push_back(&labelled);
        }
      }
    }
    // A commit raised without its labels, or after a gap (a sequence never
    // raised here), or out of order, leaves nothing before it told.
    if (!labels) {
      // Example: with newest 10, an unlabelled raise of 11 sets labelled_since to 11, so no later
      // sweep reports anything up to 11 as quiet.
      channel.labelled_since = std::max(channel.newest, sequence);
    } else if (sequence != channel.newest + 1) {
      // Example: with newest 10, a labelled raise of 14 sets labelled_since to 13, because 11 to
      // 13 were never raised here; a late labelled raise of 8 sets it to 10.
      channel.labelled_since = std::max(channel.newest, sequence - 1);
    }
    channel.newest = std::max(channel.newest, sequence);
    for (auto* labelled : raised) {
      // Each chosen channel records the stream's newest rather than this sequence, which differs
      // when a raise arrives out of order.
      labelled->raised_through = channel.newest;
      woken.push_back(labelled->watch);
    }
    // The sweep runs first when newest reaches kQuietSweepEvery, then again once newest passes the
    // new next_sweep.
    if (channel.newest >= channel.next_sweep) {
      channel.next_sweep = channel.newest + kQuietSweepEvery;
      for (const auto& [label, labelled] : channel.for_label) {
        // A quiet run starts after the later of the channel's last raise and labelled_since, so it
        // covers only commits raised here with labels and not deliverable to the label; each
        // holder of the channel gets its own QuietRun.
        const std::uint64_t from = std::max(labelled.raised_through, channel.labelled_since);
        if (from >= channel.newest) continue;
        const UndeliverableRun run{static_cast<std::int64_t>(from),
                                   static_cast<std::int64_t>(channel.newest)};
        for (const auto& [handle, holder] : labelled.holders) {
          quiet.push_back(QuietRun{handle, holder.subscription_id, run});
        }
      }
    }
    // The labels go in before the value moves: a waiter woken by the raise
    // finds them.
    if (!labels) {
      // An unlabelled commit breaks the labelled history, so commits_without_any_for cannot vouch
      // for any span that reaches past it.
      channel.recent.clear();
    } else if (sequence > channel.watch.value()) {
      channel.recent.push_back(RecentCommit{sequence, std::move(*labels)});
      // At most kRecentCommits entries are kept, the oldest dropped first.
      if (channel.recent.size() > kRecentCommits) channel.recent.pop_front();
    }
  }
  // Outside the registry lock, which every woken waiter takes at once to
  // read the labels. Stream channels are never removed, and map nodes stay
  // put; label channels are held here.
  stream_watch->send_if_greater(sequence);
  // The woken watches are shared_ptr copies, so a label channel released meanwhile stays alive
  // until its send here finishes.
  for (const auto& watch : woken) watch->send_if_greater(sequence);
  return quiet;
}

CommitReceiver QueueSignals::watch_commit_signal(std::int64_t stream_id) {
  std::lock_guard lock(commit_mutex_);
  return commit_channel(stream_id).watch.subscribe();
}

LabelCommitReceiver QueueSignals::watch_commits_for(std::int64_t stream_id, std::string_view label,
                                                    std::string_view handle,
                                                    std::int64_t subscription_id) {
  std::lock_guard lock(commit_mutex_);
  auto& channel = commit_channel(stream_id);
  auto entry = channel.for_label.find(label);
  if (entry == channel.for_label.end()) {
    // A new channel's raised_through starts at the stream's newest, so its quiet runs count only
    // commits raised after it was made.
    CommitChannel::LabelChannel made{
        .watch = std::make_shared<Watch<std::uint64_t>>(std::uint64_t{0}),
        .receivers = 0,
        .raised_through = channel.newest,
        .holders = {}};
    entry = channel.for_label.try_emplace(std::string(label), std::move(made)).first;
  }
  auto& labelled = entry->second;
  ++labelled.receivers;
  auto holder = labelled.holders.find(handle);
  if (holder == labelled.holders.end()) {
    holder = labelled.holders
                 .try_emplace(std::string(handle),
                              CommitChannel::LabelChannel::Holder{subscription_id, 0})
                 .first;
  }
  ++holder->second.receivers;
  // The receiver keeps the registry alive and copies the map keys, which release_label_channel
  // later uses to find the same entry.
  return LabelCommitReceiver(labelled.watch->subscribe(), shared_from_this(), stream_id,
                             entry->first, holder->first);
}

void QueueSignals::release_label_channel(std::int64_t stream_id, const std::string& label,
                                         const std::string& handle) {
  std::shared_ptr<Watch<std::uint64_t>> dropped;
  {
    std::lock_guard lock(commit_mutex_);
    auto stream = commits_.find(stream_id);
    if (stream == commits_.end()) return;
    auto& labelled = stream->second.for_label;
    auto entry = labelled.find(label);
    if (entry == labelled.end()) return;
    auto holder = entry->second.holders.find(handle);
    // A holder goes when its own count reaches zero; the whole channel goes only when its last
    // receiver does.
    if (holder != entry->second.holders.end() && --holder->second.receivers == 0) {
      entry->second.holders.erase(holder);
    }
    if (--entry->second.receivers > 0) return;
    dropped = std::move(entry->second.watch);
    labelled.erase(entry);
  }
  // Closed outside the lock, unless a raise still holds it.
}

LabelCommitReceiver::LabelCommitReceiver(CommitReceiver receiver,
                                         std::shared_ptr<QueueSignals> signals,
                                         std::int64_t stream_id, std::string label,
                                         std::string handle)
    : CommitReceiver(std::move(receiver)),
      signals_(std::move(signals)),
      stream_id_(stream_id),
      label_(std::move(label)),
      handle_(std::move(handle)) {}

// The moved-from receiver's signals_ is left empty, so only one destructor releases the channel.
LabelCommitReceiver::LabelCommitReceiver(LabelCommitReceiver&& other) noexcept
    : CommitReceiver(std::move(other)),
      signals_(std::move(other.signals_)),
      stream_id_(other.stream_id_),
      label_(std::move(other.label_)),
      handle_(std::move(other.handle_)) {}

LabelCommitReceiver::~LabelCommitReceiver() {
  if (signals_) signals_->release_label_channel(stream_id_, label_, handle_);
}

std::optional<std::uint64_t> QueueSignals::commits_without_any_for(std::int64_t stream_id,
                                                                   std::uint64_t after,
                                                                   std::string_view label) const {
  std::lock_guard lock(commit_mutex_);
  auto entry = commits_.find(stream_id);
  if (entry == commits_.end()) return std::nullopt;
  const auto& channel = entry->second;
  // A raise in progress may have put its labels in without moving the value
  // yet: they count, and its wake will find nothing new.
  std::uint64_t newest = channel.watch.value();
  // Example: watch value 20 while recent already ends at 21 from a raise in flight gives newest
  // 21.
  if (!channel.recent.empty()) newest = std::max(newest, channel.recent.back().sequence);
  // Nothing raised after `after`: it is returned as is, with nothing to rule out.
  if (newest <= after) return after;
  // Every sequence from after + 1 to the newest must be held, in order.
  std::uint64_t next = after + 1;
  // Example: after 17, recent holding 16 to 21 with none deliverable to label: 16 and 17 are
  // skipped, 18 to 21 match next in turn, next ends at 22 and 21 is returned; a missing 19 or a
  // deliverable commit gives nothing.
  for (const auto& commit : channel.recent) {
    if (commit.sequence < next) continue;
    if (commit.sequence != next) return std::nullopt;
    if (is_deliverable_to(commit.labels.sender, commit.labels.recipient, label)) {
      return std::nullopt;
    }
    ++next;
  }
  // The history stopped before newest, such as when an unlabelled raise cleared it.
  if (next != newest + 1) return std::nullopt;
  return newest;
}

Watch<std::int64_t>& QueueSignals::takeover_channel(std::string_view handle) {
  auto entry = takeovers_.find(handle);
  if (entry == takeovers_.end()) entry = takeovers_.emplace(std::string(handle), std::int64_t{0}).first;
  return entry->second;
}

void QueueSignals::raise_takeover_signal(std::string_view handle, std::int64_t owner_generation) {
  std::lock_guard lock(takeover_mutex_);
  // A generation no larger than the channel's current one wakes nobody, so a late raise from an
  // older claim changes nothing.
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
    // The watch leaves the map under the lock, so a later watch or raise of the handle makes a
    // fresh channel at 0 instead of reaching the retired one.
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
  // The entry is erased with its last waiter, so waiting_subscription_ids lists only handles whose
  // count is above zero.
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
  if (entry == commits_.end()) return 0;
  // Counts waiters on the stream's own watch plus those on every label channel.
  std::size_t count = entry->second.watch.waiter_count();
  for (const auto& [label, labelled] : entry->second.for_label) {
    count += labelled.watch->waiter_count();
  }
  return count;
}

std::size_t QueueSignals::label_channel_count(std::int64_t stream_id) const {
  std::lock_guard lock(commit_mutex_);
  auto entry = commits_.find(stream_id);
  return entry == commits_.end() ? 0 : entry->second.for_label.size();
}

}  // namespace tolvarine
