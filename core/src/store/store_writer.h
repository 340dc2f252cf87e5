// The write side of the store: fourteen operations on the read-write
// connection. Each is one "BEGIN IMMEDIATE" transaction, committed at its end
// and rolled back when it fails, except ensure_subscription, which runs up to
// three of the others in a row. Names, labels and bounds arrive checked.
// Three more calls look after the write-ahead log, outside any transaction.
//
// The calls are synchronous and not thread-safe: the queue runs them on its
// writer lane, one at a time, under the writer connection's mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/args.h"
#include "api/error.h"
#include "api/json.h"
#include "api/response.h"
#include "api/results.h"
#include "store/records.h"
#include "store/undeliverable_runs.h"

namespace tolvarine {

class StoreWriter {
 public:
  virtual ~StoreWriter() = default;

  // Status created; stream_exists when the name is taken.
  virtual Result<StreamResult> create_stream(std::string_view name) = 0;
  // Status created. Without a label the smallest free "agent-N" is taken;
  // without start_at a labelled subscription starts at the earliest message,
  // an unlabelled one at the latest.
  virtual Result<SubscriptionResult> create_subscription(std::string_view stream,
                                                         std::optional<std::string_view> label,
                                                         std::optional<StartAt> start_at,
                                                         const std::optional<Json>& metadata) = 0;
  // Status recovered; given metadata replaces the stored one.
  virtual Result<SubscriptionResult> recover_subscription(std::string_view stream,
                                                          std::string_view label,
                                                          const std::optional<Json>& metadata) = 0;
  // Status deleted, with the id of the deleted subscription; its batches,
  // aliases and agent rows go with it.
  virtual Result<DeletedSubscription> delete_subscription(std::string_view stream,
                                                          std::string_view label) = 0;
  // Binds the agent to its own subscription (labelled with its name) on the
  // stream, creating the stream and the subscription as needed; the handle.
  virtual Result<std::string> follow_stream(std::string_view agent, std::string_view stream) = 0;
  // The handle of the subscription, creating stream and subscription when
  // missing: three transactions, none undone by a later one.
  virtual Result<std::string> ensure_subscription(std::string_view stream,
                                                  std::string_view label) = 0;

  // Appends one message, idempotently per (stream, key), acknowledging
  // `ack` in the same transaction.
  virtual Result<PublishOutcome> publish_event(const PublishRequest& request) = 0;

  // The three steps of a receive, each its own transaction: claim (with an
  // optional acknowledgement; `takeover` raises the owner generation), seal
  // the next batch, send the pending batch.
  //
  // Every operation that walks the stream's messages for a subscription
  // takes `known`, the runs that looks on the reader found to hold nothing
  // deliverable to it, and reads none of them (store/undeliverable_runs.h).
  // What it returns is the same whatever runs it gets, as long as they are
  // true of the subscription.
  virtual Result<ClaimOutcome> claim_receive(std::string_view handle,
                                             std::optional<std::string_view> ack,
                                             bool takeover) = 0;
  virtual Result<SealOutcome> seal_next_batch(const ClaimOutcome& claim, std::uint64_t max_events,
                                              std::uint64_t max_bytes, const RequestId& id,
                                              const UndeliverableRuns& known) = 0;
  // Status events, or superseded when the subscription changed hands.
  virtual Result<ReceiveResult> send_pending_batch(const ClaimOutcome& claim,
                                                   const PendingBatch& batch, WaitEnd ended_by,
                                                   const NextReceiveSettings& next,
                                                   const RequestId& id, bool with_result_type,
                                                   const UndeliverableRuns& known) = 0;

  // Moves committed_sequence forward to `through`, which a look found
  // nothing deliverable up to: only forward, never past the stream's end,
  // and only while the subscription (this row id with this handle) has no
  // pending batch. Whether it moved.
  virtual Result<bool> catch_up_committed(std::int64_t subscription_id, std::string_view handle,
                                          std::int64_t through) = 0;

  // Inbox reads; none acknowledges or takes the subscription over.
  // The resource result for `address`, delivering (sealing if needed) the
  // pending batch and counting the attempt; at most 16384 bytes.
  virtual Result<ServerResult> read_inbox(std::string_view handle, std::string_view address,
                                          const RequestId& id, bool with_result_type,
                                          const UndeliverableRuns& known) = 0;
  // The pending batch (sealed if needed, extended with newer messages when
  // `extend`) as InboxRead JSON without "delivery_attempt"; counts the attempt.
  virtual Result<Json> read_inbox_bounded(std::string_view handle, const RequestId& id,
                                          std::uint64_t max_bytes, bool extend,
                                          const UndeliverableRuns& known) = 0;
  // The pending batch as it stands, sealing and counting nothing.
  virtual Result<Json> read_inbox_pending(std::string_view handle,
                                          const UndeliverableRuns& known) = 0;

  // The write-ahead log (see store/write_ahead_log.h): its file's size in
  // bytes, a checkpoint that never waits, and one after which the next write
  // restarts the log (false while a read transaction uses it).
  virtual std::uint64_t log_size() = 0;
  virtual Result<void> checkpoint_log() = 0;
  virtual Result<bool> restart_log() = 0;
};

}  // namespace tolvarine
