/*
 * Runs a receive as a claim, a seal and a send, each in its own write transaction, plus
 * catch_up_committed, which moves a subscription's stored position forward on its own. The claim
 * returns a ClaimOutcome holding the subscription id, handle, generation, label and any
 * acknowledgement result, and the caller passes that same value to seal and send. Seal and send
 * first call claimed_state to confirm that the claim still holds, and return a superseded outcome
 * instead of failing when it does not. Send loads the batch that seal reported as Sealed or
 * Pending, so seal must run first.
 */
#include "store/receive_steps.h"

#include <string>
#include <utility>

#include "api/timestamp.h"
#include "api/wire_size.h"
#include "store/batch_steps.h"
#include "store/transaction.h"
#include "store/try.h"

namespace tolvarine {
namespace {

// The subscription fields read again under a held claim: seal_next_batch needs both for its
// SealContext, while send_pending_batch uses only the label to load events.
struct ClaimedState {
  std::string label;
  std::int64_t committed_sequence;
};

// The subscription's state while the claim still holds; none when it was
// deleted or taken over since.
Result<std::optional<ClaimedState>> claimed_state(Database& db, const ClaimOutcome& claim) {
  // Matching on both id and handle means a reused row id now carrying another handle reads as not
  // found, just like a deleted row.
  TOLVARINE_ASSIGN(auto select, db.query("SELECT committed_sequence, owner_generation, label FROM "
                                         "subscriptions WHERE id = ?1 AND handle = ?2",
                                         claim.subscription_id, claim.handle));
  TOLVARINE_ASSIGN(const bool found, select.step());
  // A generation that differs from the claimed one means a takeover claim bumped owner_generation
  // after this claim; callers read the empty optional as superseded.
  if (!found || select.int64(1) != claim.owner_generation) {
    return std::optional<ClaimedState>();
  }
  return std::optional<ClaimedState>(ClaimedState{select.text(2), select.int64(0)});
}

}  // namespace

// The lookup, the optional acknowledgement and the activity stamp share one transaction, so an
// error from any step returns before the commit.
Result<ClaimOutcome> claim_receive(Database& db, std::string_view handle,
                                   std::optional<std::string_view> ack, bool takeover) {
  TOLVARINE_ASSIGN(auto transaction, WriteTransaction::begin(db));
  std::int64_t subscription_id = 0;
  std::int64_t stream_id = 0;
  std::string label;
  {
    TOLVARINE_ASSIGN(auto select, db.query("SELECT id, stream_id, label FROM subscriptions "
                                           "WHERE handle = ?1",
                                           handle));
    TOLVARINE_ASSIGN(const bool found, select.step());
    // An unknown handle fails here, before any acknowledgement is tried.
    if (!found) {
      return fail(ErrorCode::subscription_not_found,
                  "no subscription has that handle; recover it by stream and label");
    }
    subscription_id = select.int64(0);
    stream_id = select.int64(1);
    label = select.text(2);
  }

  std::optional<AckResult> ack_result;
  if (ack) {
    // The acknowledgement runs before the update, and its result rides inside the ClaimOutcome, so
    // seal and send can report it in their results and errors.
    TOLVARINE_ASSIGN(ack_result, ack_batch(db, subscription_id, *ack));
  }

  std::int64_t generation = 0;
  {
    // With takeover the generation rises, so an older receive between its steps then fails the
    // check in claimed_state: a claim holding 3 meets 4 and reports superseded. Without takeover
    // the current generation is only read back through RETURNING.
    TOLVARINE_ASSIGN(auto update,
                     db.query(takeover ? "UPDATE subscriptions SET owner_generation = "
                                         "owner_generation + 1, last_active_at = ?2 WHERE id = "
                                         "?1 RETURNING owner_generation"
                                       : "UPDATE subscriptions SET last_active_at = ?2 WHERE id "
                                         "= ?1 RETURNING owner_generation",
                              subscription_id, now_rfc3339()));
    // The row was found earlier in this same transaction, so step_row expects a returned row; run
    // then drives the UPDATE to completion.
    TOLVARINE_TRY(update.step_row());
    generation = update.int64(0);
    TOLVARINE_TRY(update.run());
  }
  TOLVARINE_TRY(transaction.commit());
  return ClaimOutcome{std::string(handle), std::move(ack_result), subscription_id, stream_id,
                      generation, std::move(label)};
}

// The order is fixed: superseded first, then any unacknowledged batch returned unchanged, and only
// then a new seal. The unique index batches_one_pending allows just one unacknowledged batch per
// subscription.
Result<SealOutcome> seal_next_batch(Database& db, const ClaimOutcome& claim,
                                    std::uint64_t max_events, std::uint64_t max_bytes,
                                    const RequestId& id, const UndeliverableRuns& known) {
  TOLVARINE_ASSIGN(auto transaction, WriteTransaction::begin(db));
  TOLVARINE_ASSIGN(auto state, claimed_state(db, claim));
  SealOutcome outcome;
  // A superseded claim is an outcome, not an error, and the empty transaction still commits.
  if (!state) {
    outcome.value = SealOutcome::Superseded{};
    TOLVARINE_TRY(transaction.commit());
    return outcome;
  }

  TOLVARINE_ASSIGN(auto pending, pending_batch_of(db, claim.subscription_id));
  if (pending) {
    outcome.value = SealOutcome::Pending{std::move(*pending)};
    TOLVARINE_TRY(transaction.commit());
    return outcome;
  }

  const SealContext context{claim.handle, std::move(state->label), claim.subscription_id,
                            claim.stream_id, state->committed_sequence, known};
  TOLVARINE_ASSIGN(auto sealing, seal_batch(db, context, max_events, max_bytes, id));
  // An oversized first event fails the whole step with its size and the receive's max_bytes, and
  // the claim's acknowledgement result goes into the error.
  if (sealing.oversized_first) {
    return fail(batch_exceeds_bounds_error(*sealing.oversized_first, max_bytes, claim.ack_result));
  }
  if (sealing.batch) {
    outcome.value = SealOutcome::Sealed{std::move(*sealing.batch)};
  } else {
    // When nothing was sealed, commit_through runs with the same context inside this transaction
    // before Empty is reported.
    TOLVARINE_TRY(commit_through(db, context));
    outcome.value = SealOutcome::Empty{};
  }
  TOLVARINE_TRY(transaction.commit());
  return outcome;
}

// The UPDATE changes the row only when it moves forward (stored value below through), stays at or
// below the stream's last_sequence, and no batch of the subscription is unacknowledged. For
// example, with stored 10, last_sequence 20 and no pending batch, through 15 gives 15 and true,
// while through 25 or 8 gives false.
Result<bool> catch_up_committed(Database& db, std::int64_t subscription_id,
                                std::string_view handle, std::int64_t through) {
  TOLVARINE_ASSIGN(auto transaction, WriteTransaction::begin(db));
  TOLVARINE_ASSIGN(auto update,
                   db.query("UPDATE subscriptions SET committed_sequence = ?3 WHERE id = ?1 AND "
                            "handle = ?2 AND committed_sequence < ?3 AND ?3 <= (SELECT "
                            "last_sequence FROM streams WHERE id = subscriptions.stream_id) AND "
                            "NOT EXISTS (SELECT 1 FROM batches WHERE subscription_id = ?1 AND "
                            "acked_at IS NULL) RETURNING committed_sequence",
                            subscription_id, handle, through));
  TOLVARINE_ASSIGN(const bool moved, update.step());
  // The RETURNING row exists only when the row changed, and only then is the statement driven to
  // completion.
  if (moved) TOLVARINE_TRY(update.run());
  TOLVARINE_TRY(transaction.commit());
  return moved;
}

Result<ReceiveResult> send_pending_batch(Database& db, const ClaimOutcome& claim,
                                         const PendingBatch& batch, WaitEnd ended_by,
                                         const NextReceiveSettings& next, const RequestId& id,
                                         bool with_result_type, const UndeliverableRuns& known) {
  TOLVARINE_ASSIGN(auto transaction, WriteTransaction::begin(db));
  TOLVARINE_ASSIGN(auto state, claimed_state(db, claim));
  if (!state) {
    TOLVARINE_TRY(transaction.commit());
    return ReceiveResult(ReceiveSuperseded{claim.ack_result, WaitReport{WaitEnd::superseded}});
  }

  TOLVARINE_ASSIGN(auto loaded, load_batch(db, claim.stream_id, state->label, batch.row_id, known));
  // A batch acknowledged between seal and send no longer loads, and this fails with
  // batch_no_longer_pending instead of sending events already acknowledged.
  if (!loaded) {
    return fail(ErrorCode::batch_no_longer_pending,
                "the batch was acknowledged by another call before it could be sent");
  }
  const std::uint64_t attempt = loaded->delivery_attempt;
  ReceiveResult result = ReceiveEvents{
      .batch_id = batch.batch_id,
      .delivery_attempt = attempt,
      .events = std::move(loaded->events),
      .has_more = loaded->has_more,
      .ack_result = claim.ack_result,
      .wait = WaitReport{ended_by},
      .ack_after_handling = batch.batch_id,
      .next_receive = NextReceive{claim.handle, next.max_events, next.max_bytes, next.wait},
  };
  // The size is that of the whole serialized tool result, request id and optional result type
  // included, and it is checked against next.max_bytes. Going over fails before set_attempts, so
  // the delivery attempt is not recorded.
  const std::uint64_t bytes = tool_result_wire_bytes(to_json(result), id, with_result_type);
  if (bytes > next.max_bytes) {
    return fail(batch_exceeds_bounds_error(bytes, next.max_bytes, claim.ack_result));
  }
  TOLVARINE_TRY(set_attempts(db, batch.row_id, attempt));
  TOLVARINE_TRY(transaction.commit());
  return result;
}

}  // namespace tolvarine
