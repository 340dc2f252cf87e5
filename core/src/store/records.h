// The records passed between the queue and the store operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "api/results.h"
#include "store/undeliverable_runs.h"

namespace tolvarine {

// What publish_event stores. Names and labels are checked by the caller.
struct PublishRequest {
  std::string stream;
  std::string idempotency_key;
  std::string payload;  // the message's compact JSON text, stored unchanged
  std::vector<std::uint8_t> request_digest;  // compared byte for byte on a replay
  std::optional<std::string> sender_label{};
  std::optional<std::string> recipient_label{};
  std::optional<std::string> ack{};  // a batch id to acknowledge in the same transaction
};

// The values the stream's commit signal is raised with.
struct StreamCommit {
  std::int64_t stream_id;
  std::uint64_t sequence;
};

// The deliverability rule on a message's labels: not sent under the
// subscription's own label, and for everyone or for that label. The store's
// queries apply the same rule in SQL; a test holds the two together.
inline bool is_deliverable_to(const std::optional<std::string>& sender,
                              const std::optional<std::string>& recipient,
                              std::string_view label) {
  return (!sender || *sender != label) && (!recipient || *recipient == label);
}

struct PublishOutcome {
  std::optional<StreamCommit> commit;  // only when a new message was stored
  PublishResult result;
  // The subscription whose pending batch the acknowledgement committed;
  // absent without ack and when the batch was already acknowledged.
  std::optional<std::string> acked_handle;
};

struct DeletedSubscription {
  SubscriptionResult result;  // status deleted
  std::int64_t subscription_id;
  std::string handle;
};

// A receive's hold on a subscription, the input of its later steps.
struct ClaimOutcome {
  std::string handle;
  std::optional<AckResult> ack_result;
  std::int64_t subscription_id;
  std::int64_t stream_id;
  std::int64_t owner_generation;  // after the claim
  std::string label;
};

struct PendingBatch {
  std::int64_t row_id;
  std::string batch_id;
};

struct SealOutcome {
  struct Superseded {};  // the subscription is gone or owned by a newer receive
  struct Pending {       // an unacknowledged batch already exists
    PendingBatch batch;
  };
  struct Sealed {  // a new batch was sealed
    PendingBatch batch;
  };
  struct Empty {};  // nothing is deliverable
  std::variant<Superseded, Pending, Sealed, Empty> value;
};

// The arguments shown as a receive result's next_receive.
struct NextReceiveSettings {
  std::uint64_t max_events;
  std::uint64_t max_bytes;
  bool wait;
};

struct AgentBinding {
  std::string stream;
  std::string label;
  std::string handle;
};

// Hashes handles as text, so that sets and maps keyed by them are searched
// with a string_view.
struct HandleHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view handle) const noexcept {
    return std::hash<std::string_view>{}(handle);
  }
};

// Subscription handles. Unlike row ids, which SQLite hands out again after a
// delete, a handle names one subscription for good.
using HandleSet = std::unordered_set<std::string, HandleHash, std::equal_to<>>;

// The rows read for one listing page, before the byte cut
// (store/listing_page.h): up to limit + 1 in key order, a row past the limit
// telling that more follow.
struct StreamRows {
  std::vector<std::string> names;
  std::uint64_t limit;
};
struct SubscriptionRows {
  std::string stream;
  std::vector<SubscriptionEntry> entries;
  std::uint64_t limit;
};

// What a look on the reader finds in a subscription's inbox. A message's
// sender and recipient labels never change, so one found not deliverable
// stays so: what the look found is kept (`gaps`), and the next look, like
// every walk on the writer, steps over it.
struct InboxScan {
  // Some subscription has the handle.
  bool found = false;
  std::int64_t subscription_id = 0;
  bool pending_batch = false;
  // Without a pending batch, the first deliverable message past both the
  // examined position and the stored committed_sequence; with one, the first
  // past the batch, when the look went that far.
  std::optional<std::int64_t> first_deliverable;
  // Nothing after the stored committed_sequence and at or before this
  // sequence is deliverable: the position to pass to the next look.
  std::int64_t examined_through = 0;
  // The stored committed_sequence, when found.
  std::int64_t committed_sequence = 0;
  std::string label;  // the subscription's, when found
  // Runs the look found, or stepped over, that hold nothing deliverable.
  std::vector<UndeliverableRun> gaps;
  // The look stopped at its span before it found the first deliverable
  // message it looks for: it goes on past this position in another read.
  std::optional<std::int64_t> resume_after;

  bool has_events() const { return found && (pending_batch || first_deliverable.has_value()); }
  // Found, with nothing pending and nothing deliverable as far as the stream
  // went.
  bool quiet() const { return found && !has_events() && !resume_after; }
};

struct SubscriptionRef {
  std::int64_t subscription_id;
  std::int64_t stream_id;
  std::string label;
};

}  // namespace tolvarine
