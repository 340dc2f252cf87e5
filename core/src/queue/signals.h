// The in-memory meeting point between the operations that change the
// database and those that wait for the changes. Nothing here is persisted:
// after a restart every signal starts again from zero.
//
// - Commit signals, one per stream: the highest committed sequence announced
//   for the stream. Raised by a publish that stored a new message, after its
//   transaction committed; watched by waiting receives and inbox watchers.
//   Never removed. Each keeps the labels of its last few commits, so that a
//   woken waiter can tell without a read that they brought it nothing, and
//   has a channel per label that only commits deliverable to that label raise
//   (and raises without labels), so that a message for one of many waiting
//   receives wakes that one alone. A label's channel lives while a receiver
//   of it does (LabelCommitReceiver): a label nobody waits on or watches
//   costs a raise nothing. Now and then a raise reports, for each label
//   channel, the commits since it was last raised, none of which is
//   deliverable to its subscriptions (QuietRun).
// - Takeover signals, one per subscription: the highest owner generation
//   announced for it. Raised by every receive that takes the subscription
//   over; retired when the subscription is deleted, which first raises the
//   value to the largest int64 and then closes the channel.
// - Receive-wait counts, one per subscription, held through ReceiveWaitGuard:
//   the source of a listed subscription's `waiting` flag.
//
// Subscriptions are known here by their handles, never by row ids: SQLite
// gives a deleted subscription's row id to the next one created, and a late
// raise or retirement must not reach that successor.
//
// Values only rise: a raise to an equal or smaller value wakes nobody. Every
// operation is short, never fails and may be called from any thread; the three
// registries have independent locks and no operation holds two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/watch.h"
#include "store/records.h"
#include "store/undeliverable_runs.h"

namespace tolvarine {

using CommitReceiver = Watch<std::uint64_t>::Receiver;
using TakeoverReceiver = Watch<std::int64_t>::Receiver;

// The labels a committed message was stored with.
struct CommittedLabels {
  std::optional<std::string> sender;
  std::optional<std::string> recipient;
};

// A subscription one of whose receivers holds its label's commit channel,
// and a run of the stream's commits none of which was deliverable to it.
struct QuietRun {
  std::string handle;
  std::int64_t subscription_id;
  UndeliverableRun run;
};

// How often, in commits of a stream, a raise reports the quiet runs.
inline constexpr std::uint64_t kQuietSweepEvery = 1000;

// The takeover value of a deleted subscription.
inline constexpr std::int64_t kRetiredGeneration = std::numeric_limits<std::int64_t>::max();

class ReceiveWaitGuard;
class LabelCommitReceiver;

class QueueSignals : public std::enable_shared_from_this<QueueSignals> {
 public:
  static std::shared_ptr<QueueSignals> create();

  // The message's labels as stored; a raise without them leaves its commit
  // unknown here, and waiters then look in the store. Once every
  // kQuietSweepEvery sequences of the stream, the quiet runs of its label
  // channels: for each subscription holding one, the commits since the
  // channel was last raised (or made), as far as every one of them was raised
  // here with its labels. Empty otherwise. Raises come in the order their
  // commits were made.
  std::vector<QuietRun> raise_commit_signal(std::int64_t stream_id, std::uint64_t sequence,
                                            std::optional<CommittedLabels> labels = std::nullopt);
  // A receiver that has seen the current value: only later raises wake it.
  CommitReceiver watch_commit_signal(std::int64_t stream_id);
  // The same for one subscription's label: only later raises whose commit is
  // deliverable to `label`, or whose labels are unknown, wake it. Its value
  // may stay behind the stream's. The label's channel goes with the last of
  // its receivers. The receiver holds the channel for the subscription with
  // `handle` and `subscription_id`, which its quiet runs then name.
  LabelCommitReceiver watch_commits_for(std::int64_t stream_id, std::string_view label,
                                        std::string_view handle, std::int64_t subscription_id);
  // When every commit raised after `after` is still held here with its labels
  // and none is deliverable to `label`: the sequence of the newest raised
  // (`after` itself when none came since). Nothing when that cannot be told
  // without a look in the store.
  std::optional<std::uint64_t> commits_without_any_for(std::int64_t stream_id, std::uint64_t after,
                                                       std::string_view label) const;

  void raise_takeover_signal(std::string_view handle, std::int64_t owner_generation);
  TakeoverReceiver watch_takeover_signal(std::string_view handle);
  // Receivers of the old channel see kRetiredGeneration, then a closed
  // channel; a later watch or raise of the handle starts a new channel at 0.
  void retire_takeover_signal(std::string_view handle);

  // Counts one more waiting receive on the subscription until the guard goes.
  ReceiveWaitGuard enter_receive_wait(std::string_view handle);
  // A snapshot of the handles of the subscriptions with at least one waiting
  // receive.
  HandleSet waiting_subscription_ids() const;

  // Tasks parked on a stream's commit channel right now (for tests and
  // benchmarks, which wait for a waiter to be parked before they publish).
  std::size_t commit_waiter_count(std::int64_t stream_id) const;
  // The stream's label channels that exist right now (for tests).
  std::size_t label_channel_count(std::int64_t stream_id) const;

 private:
  QueueSignals() = default;
  friend class ReceiveWaitGuard;
  friend class LabelCommitReceiver;
  void leave_receive_wait(const std::string& handle);
  void release_label_channel(std::int64_t stream_id, const std::string& label,
                             const std::string& handle);
  // The handle's channel, made at 0 when it has none; the caller holds
  // takeover_mutex_.
  Watch<std::int64_t>& takeover_channel(std::string_view handle);

  template <class T>
  using ByHandle = std::unordered_map<std::string, T, HandleHash, std::equal_to<>>;

  struct RecentCommit {
    std::uint64_t sequence;
    CommittedLabels labels;
  };
  struct CommitChannel {
    Watch<std::uint64_t> watch{0};
    // The newest commits with known labels, oldest first, at most
    // kRecentCommits; cleared by a raise without labels.
    std::deque<RecentCommit> recent;
    // The highest sequence raised, and the run below it whose every sequence
    // was raised here with its labels: (labelled_since, newest].
    std::uint64_t newest = 0;
    std::uint64_t labelled_since = 0;
    std::uint64_t next_sweep = kQuietSweepEvery;
    // Made by the first receiver of a label, dropped with its last. Shared,
    // so that a raise can wake them outside the lock even as one is dropped.
    struct LabelChannel {
      std::shared_ptr<Watch<std::uint64_t>> watch;
      std::size_t receivers = 0;
      // The newest sequence that raised it, or the stream's newest when it
      // was made: no later commit raised here was deliverable to the label.
      std::uint64_t raised_through = 0;
      struct Holder {
        std::int64_t subscription_id;
        std::size_t receivers;
      };
      ByHandle<Holder> holders;
    };
    ByHandle<LabelChannel> for_label;
  };
  static constexpr std::size_t kRecentCommits = 16;
  CommitChannel& commit_channel(std::int64_t stream_id);

  // Streams are never deleted, so their row ids are never reused.
  mutable std::mutex commit_mutex_;
  std::unordered_map<std::int64_t, CommitChannel> commits_;
  mutable std::mutex takeover_mutex_;
  ByHandle<Watch<std::int64_t>> takeovers_;
  mutable std::mutex waiting_mutex_;
  ByHandle<std::uint64_t> waiting_;
};

// A receiver of one label's commit channel (see watch_commits_for), usable
// as a CommitReceiver; the channel lives while one of these does. Copies of
// the receiver it is must not outlive it: once the channel is dropped they
// see it closed.
class LabelCommitReceiver : public CommitReceiver {
 public:
  ~LabelCommitReceiver();
  LabelCommitReceiver(LabelCommitReceiver&& other) noexcept;
  LabelCommitReceiver& operator=(LabelCommitReceiver&&) = delete;
  LabelCommitReceiver(const LabelCommitReceiver&) = delete;
  LabelCommitReceiver& operator=(const LabelCommitReceiver&) = delete;

 private:
  friend class QueueSignals;
  LabelCommitReceiver(CommitReceiver receiver, std::shared_ptr<QueueSignals> signals,
                      std::int64_t stream_id, std::string label, std::string handle);

  std::shared_ptr<QueueSignals> signals_;  // none once moved from
  std::int64_t stream_id_;
  std::string label_;
  std::string handle_;
};

// One waiting receive, counted from enter_receive_wait until destruction,
// whichever way the wait ends (a result, an error, or the waiting task being
// dropped).
class ReceiveWaitGuard {
 public:
  ~ReceiveWaitGuard() { signals_->leave_receive_wait(handle_); }
  ReceiveWaitGuard(const ReceiveWaitGuard&) = delete;
  ReceiveWaitGuard& operator=(const ReceiveWaitGuard&) = delete;
  ReceiveWaitGuard(ReceiveWaitGuard&&) = delete;
  ReceiveWaitGuard& operator=(ReceiveWaitGuard&&) = delete;

  const std::string& handle() const { return handle_; }

 private:
  friend class QueueSignals;
  ReceiveWaitGuard(std::shared_ptr<QueueSignals> signals, std::string handle)
      : signals_(std::move(signals)), handle_(std::move(handle)) {}

  std::shared_ptr<QueueSignals> signals_;
  std::string handle_;
};

}  // namespace tolvarine
