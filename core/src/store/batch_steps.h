// The steps that sealing, sending, inbox reads and publishing share, each run
// inside the caller's transaction.
//
// A message is deliverable to a subscription when it is on the
// subscription's stream, it was not sent under the subscription's own label
// (sender_label NULL or different), and it is for everyone or for that label
// (recipient_label NULL or equal). Sealing, batch reloads, has_more and
// scan_inbox all apply this one rule, through walk_deliverable.
//
// Every step that walks takes the runs that looks on the reader found to
// hold nothing deliverable (store/undeliverable_runs.h) and steps over them:
// on the writer, a walk then reads only what the last look did not, which is
// what committed since.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/error.h"
#include "api/response.h"
#include "api/results.h"
#include "store/database.h"
#include "store/records.h"
#include "store/statement.h"
#include "store/undeliverable_runs.h"

namespace tolvarine {

// What sealing knows of a subscription inside one transaction.
struct SealContext {
  std::string handle;
  std::string label;
  std::int64_t subscription_id;
  std::int64_t stream_id;
  std::int64_t committed_sequence;
  // What looks found to hold nothing deliverable.
  UndeliverableRuns known;
};

// The deliverable messages gathered for a batch, or, when the first of them
// alone does not fit the byte bound, the bytes it needs.
struct Gathered {
  std::vector<EventEnvelope> events;
  std::optional<std::uint64_t> oversized_first;
};

// A newly sealed batch (none when nothing is deliverable), or the bytes that
// the first deliverable message alone needs.
struct Sealing {
  std::optional<PendingBatch> batch;
  std::optional<std::uint64_t> oversized_first;
};

struct LoadedBatch {
  std::vector<EventEnvelope> events;
  std::uint64_t delivery_attempt;  // stored attempts + 1
  bool has_more;
};

Result<std::optional<PendingBatch>> pending_batch_of(Database& db, std::int64_t subscription_id);

// The longest prefix of the deliverable messages after `start_after` that
// holds at most `max_events` and whose receive result, measured with
// `batch_id`, the context's handle and `id`, stays within `max_bytes`. A
// message that does not fit is never skipped for a later one.
Result<Gathered> deliverable_events(Database& db, const SealContext& context,
                                    std::int64_t start_after, std::uint64_t max_events,
                                    std::uint64_t max_bytes, std::string_view batch_id,
                                    const RequestId& id);

// Seals the next deliverable messages into a new pending batch.
Result<Sealing> seal_batch(Database& db, const SealContext& context, std::uint64_t max_events,
                           std::uint64_t max_bytes, const RequestId& id);

// The batch's deliverable messages, attempt and has_more; none when the
// batch has been acknowledged.
Result<std::optional<LoadedBatch>> load_batch(Database& db, std::int64_t stream_id,
                                              std::string_view label, std::int64_t batch_row,
                                              const UndeliverableRuns& known);

// Whether a message past `after_sequence` is deliverable.
Result<bool> batch_has_more(Database& db, std::int64_t stream_id, std::int64_t after_sequence,
                            std::string_view label, const UndeliverableRuns& known);
Result<void> set_attempts(Database& db, std::int64_t batch_row, std::uint64_t attempts);

// Moves committed_sequence to the stream's end: called when nothing after it
// is deliverable, so none of those messages is looked at again.
Result<void> commit_through(Database& db, const SealContext& context);

// An events row (sequence, message_id, published_at, payload) as an
// envelope; a payload that is not JSON is internal "a stored payload is not
// JSON: {}".
Result<EventEnvelope> event_row(const Statement& row);

// Acknowledges a batch of the subscription by its current id or by an
// earlier id it had before an extension (an alias).
Result<AckResult> ack_batch(Database& db, std::int64_t subscription_id, std::string_view batch_id);

ApiError batch_exceeds_bounds_error(std::uint64_t required, std::uint64_t allowed,
                                    const std::optional<AckResult>& ack_result);

}  // namespace tolvarine
