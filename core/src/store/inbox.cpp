/*
 * Serves inbox reads of a subscription's pending batch, each inside one write transaction. Every
 * read resolves the subscription by handle, finds its pending batch or seals a new one, loads that
 * batch's events and shapes them as an InboxRead. read_inbox wraps the read in a size-checked
 * resource result, while read_inbox_batch returns the JSON without the attempt count. Writes
 * happen inside the transaction: sealing, extension, the counted attempt, and the commit_through
 * step when there is nothing to seal. Each path that writes commits last, after every check that
 * can fail.
 */
#include "store/inbox.h"

#include <optional>
#include <string>
#include <utility>

#include "api/ids.h"
#include "api/panic.h"
#include "api/results.h"
#include "api/wire_size.h"
#include "store/batch_steps.h"
#include "store/reads.h"
#include "store/transaction.h"
#include "store/try.h"

namespace tolvarine {
namespace {

// Fails with inbox_not_found when no subscription has the handle. Otherwise the context is built
// from the row's label, id, stream id and committed sequence, together with the caller's known
// runs.
Result<SealContext> inbox_context(Database& db, std::string_view handle,
                                  const UndeliverableRuns& known) {
  TOLVARINE_ASSIGN(auto select, db.query("SELECT id, stream_id, committed_sequence, label FROM "
                                         "subscriptions WHERE handle = ?1",
                                         handle));
  TOLVARINE_ASSIGN(const bool found, select.step());
  if (!found) return fail(inbox_not_found());
  return SealContext{std::string(handle), select.text(3), select.int64(0), select.int64(1),
                     select.int64(2), known};
}

// Used when load_batch finds no row for a batch that was just found or sealed in the same
// transaction.
ApiError vanished() { return internal_error("the pending batch vanished inside its transaction"); }

// ack_after_handling names the same id as batch_id: the id the batch stands under now, which is
// the new one after an extension.
InboxRead inbox_events(const PendingBatch& batch, LoadedBatch loaded) {
  return InboxEvents{
      .batch_id = batch.batch_id,
      .delivery_attempt = loaded.delivery_attempt,
      .events = std::move(loaded.events),
      .has_more = loaded.has_more,
      .ack_after_handling = batch.batch_id,
  };
}

// An InboxRead that does not serialize as a JSON object is a program error, so this panics instead
// of returning a failure.
Json without_attempt(const InboxRead& read) {
  Json json = to_json(read);
  if (!json.is_object()) panic("InboxRead serializes as an object");
  json.erase("delivery_attempt");
  return json;
}

// Adds the deliverable messages after the batch's end to the pending batch,
// as far as the byte bound allows, under a new id; the old id stays valid
// for the part it covered.
Result<void> extend_batch(Database& db, const SealContext& context, PendingBatch& batch,
                          const RequestId& id, std::uint64_t max_bytes) {
  std::int64_t first = 0;
  std::int64_t last = 0;
  {
    TOLVARINE_ASSIGN(auto select, db.query("SELECT first_sequence, last_sequence FROM batches "
                                           "WHERE id = ?1",
                                           batch.row_id));
    TOLVARINE_TRY(select.step_row());
    first = select.int64(0);
    last = select.int64(1);
  }
  TOLVARINE_ASSIGN(std::string new_batch_id, new_id(kBatchIdPrefix));
  // Gathering starts just before the batch's first message, so the byte bound covers the old and
  // new messages together, and the events carry the new id. Example: a batch over 10..12 gathers
  // from 9; if the bound stops at 12, nothing is extended.
  TOLVARINE_ASSIGN(auto gathered, deliverable_events(db, context, first - 1, kNoEventBound,
                                                     max_bytes, new_batch_id, id));
  if (gathered.oversized_first) {
    return fail(batch_exceeds_bounds_error(*gathered.oversized_first, max_bytes, std::nullopt));
  }
  if (gathered.events.empty()) return {};
  const auto new_last = static_cast<std::int64_t>(gathered.events.back().sequence);
  // No message past the old last sequence fitted, so the batch keeps its id and the new id is
  // dropped.
  if (new_last <= last) return {};
  // The alias keeps the old id resolving to this row, along with the last sequence it covered.
  TOLVARINE_TRY(db.execute(
      "INSERT INTO batch_aliases (batch_id, batch_row, last_sequence) VALUES (?1, ?2, ?3)",
      batch.batch_id, batch.row_id, last));
  TOLVARINE_TRY(db.execute("UPDATE batches SET batch_id = ?2, last_sequence = ?3 WHERE id = ?1",
                           batch.row_id, new_batch_id, new_last));
  // The caller's batch now carries the new id, and the InboxRead reports that id.
  batch.batch_id = std::move(new_batch_id);
  return {};
}

}  // namespace

// Builds the result and measures the whole response, including the request id and result type,
// against kResultByteLimit.
Result<ServerResult> inbox_read_within_limit(std::string_view address, const RequestId& id,
                                             bool with_result_type, const Json& inbox_read) {
  ServerResult result = inbox_resource_result(address, inbox_read, with_result_type);
  const std::uint64_t bytes = resource_result_wire_bytes(result, id, with_result_type);
  if (bytes > kResultByteLimit) {
    return fail(batch_exceeds_bounds_error(bytes, kResultByteLimit, std::nullopt));
  }
  return result;
}

Result<ServerResult> read_inbox(Database& db, std::string_view handle, std::string_view address,
                                const RequestId& id, bool with_result_type,
                                const UndeliverableRuns& known) {
  TOLVARINE_ASSIGN(auto transaction, WriteTransaction::begin(db));
  TOLVARINE_ASSIGN(const auto context, inbox_context(db, handle, known));
  TOLVARINE_ASSIGN(auto pending, pending_batch_of(db, context.subscription_id));
  if (!pending) {
    // A freshly sealed batch is bounded by the result byte limit, the same bound its response must
    // meet.
    TOLVARINE_ASSIGN(auto sealing,
                     seal_batch(db, context, kNoEventBound, kResultByteLimit, id));
    if (sealing.oversized_first) {
      return fail(
          batch_exceeds_bounds_error(*sealing.oversized_first, kResultByteLimit, std::nullopt));
    }
    if (!sealing.batch) {
      // There is no batch to seal, so commit_through runs in the same transaction before the empty
      // read is returned.
      TOLVARINE_TRY(commit_through(db, context));
      TOLVARINE_ASSIGN(auto result, inbox_read_within_limit(address, id, with_result_type,
                                                            to_json(InboxRead{InboxEmpty{}})));
      TOLVARINE_TRY(transaction.commit());
      return result;
    }
    pending = std::move(sealing.batch);
  }

  TOLVARINE_ASSIGN(auto loaded, load_batch(db, context.stream_id, context.label,
                                            pending->row_id, context.known));
  if (!loaded) return fail(vanished());
  // Copied before loaded is moved into the InboxRead below.
  const std::uint64_t attempt = loaded->delivery_attempt;
  TOLVARINE_ASSIGN(auto result,
                   inbox_read_within_limit(address, id, with_result_type,
                                           to_json(inbox_events(*pending, std::move(*loaded)))));
  // Counted only after the result fits, so a read refused as too large returns before the attempt
  // is counted or anything is committed.
  TOLVARINE_TRY(set_attempts(db, pending->row_id, attempt));
  TOLVARINE_TRY(transaction.commit());
  return result;
}

Result<Json> read_inbox_batch(Database& db, std::string_view handle, const RequestId& id,
                              InboxReadMode mode, std::uint64_t max_bytes,
                              const UndeliverableRuns& known) {
  TOLVARINE_ASSIGN(auto transaction, WriteTransaction::begin(db));
  TOLVARINE_ASSIGN(const auto context, inbox_context(db, handle, known));
  TOLVARINE_ASSIGN(auto pending, pending_batch_of(db, context.subscription_id));
  if (!pending) {
    // as_is writes nothing, so it returns before sealing and never commits the transaction it
    // began.
    if (mode == InboxReadMode::as_is) return without_attempt(InboxRead{InboxEmpty{}});
    TOLVARINE_ASSIGN(auto sealing, seal_batch(db, context, kNoEventBound, max_bytes, id));
    if (sealing.oversized_first) {
      return fail(batch_exceeds_bounds_error(*sealing.oversized_first, max_bytes, std::nullopt));
    }
    if (!sealing.batch) {
      TOLVARINE_TRY(commit_through(db, context));
      TOLVARINE_TRY(transaction.commit());
      return without_attempt(InboxRead{InboxEmpty{}});
    }
    pending = std::move(sealing.batch);
  } else if (mode == InboxReadMode::extend) {
    TOLVARINE_TRY(extend_batch(db, context, *pending, id, max_bytes));
  }

  TOLVARINE_ASSIGN(auto loaded, load_batch(db, context.stream_id, context.label,
                                            pending->row_id, context.known));
  if (!loaded) return fail(vanished());
  const std::uint64_t attempt = loaded->delivery_attempt;
  Json read = without_attempt(inbox_events(*pending, std::move(*loaded)));
  // as_is also returns the pending batch without counting the attempt or committing.
  if (mode == InboxReadMode::as_is) return read;
  TOLVARINE_TRY(set_attempts(db, pending->row_id, attempt));
  TOLVARINE_TRY(transaction.commit());
  return read;
}

Result<Json> read_inbox_bounded(Database& db, std::string_view handle, const RequestId& id,
                                std::uint64_t max_bytes, bool extend,
                                const UndeliverableRuns& known) {
  return read_inbox_batch(db, handle, id, extend ? InboxReadMode::extend : InboxReadMode::seal,
                          max_bytes, known);
}

Result<Json> read_inbox_pending(Database& db, std::string_view handle,
                                const UndeliverableRuns& known) {
  // as_is never seals or extends, so the zero request id and the byte bound passed here go unused.
  return read_inbox_batch(db, handle, RequestId(std::uint64_t{0}), InboxReadMode::as_is,
                          kResultByteLimit, known);
}

}  // namespace tolvarine
