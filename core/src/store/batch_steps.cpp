/*
 * Runs the batch steps against the batches, batch_aliases, subscriptions and streams tables,
 * leaving the transaction to the caller. Sealing walks deliverable events after
 * committed_sequence, sizes each with BatchMeasure, and stores only the first and last sequence of
 * what fits. load_batch walks that stored range again and asks batch_has_more about anything past
 * it. Acknowledging by a current id stamps acked_at and moves committed_sequence to the batch's
 * last sequence. Acknowledging by an alias commits through the alias's end and moves the batch's
 * first_sequence past it.
 */
#include "store/batch_steps.h"

#include <utility>

#include "api/ids.h"
#include "api/panic.h"
#include "api/timestamp.h"
#include "store/batch_measure.h"
#include "store/deliverable_walk.h"
#include "store/stored_json.h"
#include "store/try.h"

namespace tolvarine {
namespace {

// Sequences and counts are bound as SQLite's signed 64-bit integers.
std::int64_t as_stored(std::uint64_t count) { return static_cast<std::int64_t>(count); }

}  // namespace

// Reads only the first row whose acked_at is NULL; none when the subscription has no
// unacknowledged batch.
Result<std::optional<PendingBatch>> pending_batch_of(Database& db, std::int64_t subscription_id) {
  TOLVARINE_ASSIGN(auto select, db.query("SELECT id, batch_id FROM batches WHERE subscription_id "
                                         "= ?1 AND acked_at IS NULL",
                                         subscription_id));
  TOLVARINE_ASSIGN(const bool found, select.step());
  if (!found) return std::optional<PendingBatch>();
  return std::optional<PendingBatch>(PendingBatch{select.int64(0), select.text(1)});
}

// Columns are read by position, so any statement handed here must select sequence, message_id,
// published_at and payload in that order.
Result<EventEnvelope> event_row(const Statement& row) {
  auto payload = parse_stored_json(row.blob(3));
  if (!payload) return fail(internal_error("a stored payload is not JSON: " + payload.error()));
  return EventEnvelope{
      .message_id = row.text(1),
      .sequence = static_cast<std::uint64_t>(row.int64(0)),
      .published_at = row.text(2),
      .payload = std::move(*payload),
  };
}

Result<Gathered> deliverable_events(Database& db, const SealContext& context,
                                    std::int64_t start_after, std::uint64_t max_events,
                                    std::uint64_t max_bytes, std::string_view batch_id,
                                    const RequestId& id) {
  // The walk stops at the first bound, so a long backlog costs only what
  // ends up in the batch plus one.
  Gathered gathered;
  // Nothing is walked or measured when no events are asked for.
  if (max_events == 0) return gathered;
  // The measure is sized with the real batch id, handle and request id, because their lengths are
  // part of the wire size.
  BatchMeasure measure(batch_id, context.handle, id);
  auto gather = [&](const Statement& row) -> Result<bool> {
    TOLVARINE_ASSIGN(auto event, event_row(row));
    // The event is measured before it is kept, so `bytes` is the size of the result as if this
    // event were included.
    const std::uint64_t bytes = measure.add(event);
    // The first event that overflows ends the walk and is not kept; no smaller event after it is
    // tried.
    if (bytes > max_bytes) {
      // Reported only when nothing fits. With an empty measure of 150 and a first event adding 300
      // against max_bytes 400, the walk stops with no events and oversized_first 450.
      if (gathered.events.empty()) gathered.oversized_first = bytes;
      return false;
    }
    gathered.events.push_back(std::move(event));
    // With max_events 3, this returns false right after the third push and the walk stops.
    return gathered.events.size() < max_events;
  };
  TOLVARINE_TRY(walk_deliverable(
      db, WalkRange{.stream_id = context.stream_id, .label = context.label, .after = start_after},
      context.known, gather));
  return gathered;
}

Result<Sealing> seal_batch(Database& db, const SealContext& context, std::uint64_t max_events,
                           std::uint64_t max_bytes, const RequestId& id) {
  // An empty list would read as "nothing deliverable" and commit through
  // messages that were merely not asked for.
  if (max_events == 0) panic("a sealed batch holds at least one event");
  // The id is made before gathering because the byte measure depends on its length.
  TOLVARINE_ASSIGN(std::string batch_id, new_id(kBatchIdPrefix));
  TOLVARINE_ASSIGN(auto gathered, deliverable_events(db, context, context.committed_sequence,
                                                     max_events, max_bytes, batch_id, id));
  // No row is written; the caller gets the size the lone first event would need.
  if (gathered.oversized_first) return Sealing{std::nullopt, gathered.oversized_first};
  // Nothing is deliverable, so no batch row is written.
  if (gathered.events.empty()) return Sealing{};
  // Only the sequence range is stored. load_batch rebuilds the events by walking that range with
  // the same deliverability rule.
  TOLVARINE_TRY(db.execute("INSERT INTO batches (batch_id, subscription_id, first_sequence, "
                           "last_sequence, sealed_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                           batch_id, context.subscription_id,
                           as_stored(gathered.events.front().sequence),
                           as_stored(gathered.events.back().sequence), now_rfc3339()));
  // last_insert_rowid is read straight after the insert, so it is this batch's row.
  return Sealing{PendingBatch{db.last_insert_rowid(), std::move(batch_id)}, std::nullopt};
}

Result<bool> batch_has_more(Database& db, std::int64_t stream_id, std::int64_t after_sequence,
                            std::string_view label, const UndeliverableRuns& known) {
  bool found = false;
  // Returning false stops the walk at the first deliverable row, so the check reads at most one
  // match.
  auto first = [&found](const Statement&) -> Result<bool> {
    found = true;
    return false;
  };
  TOLVARINE_TRY(walk_deliverable(
      db, WalkRange{.stream_id = stream_id, .label = label, .after = after_sequence}, known, first));
  return found;
}

Result<std::optional<LoadedBatch>> load_batch(Database& db, std::int64_t stream_id,
                                              std::string_view label, std::int64_t batch_row,
                                              const UndeliverableRuns& known) {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t attempts = 0;
  {
    TOLVARINE_ASSIGN(auto select, db.query("SELECT first_sequence, last_sequence, attempts, "
                                           "acked_at FROM batches WHERE id = ?1",
                                           batch_row));
    TOLVARINE_TRY(select.step_row());
    // An acknowledged batch yields none rather than its events.
    if (!select.is_null(3)) return std::optional<LoadedBatch>();
    first = select.int64(0);
    last = select.int64(1);
    attempts = select.int64(2);
  }
  // delivery_attempt is the stored attempts plus one: two earlier attempts make this the third.
  // has_more is filled in after the walk.
  LoadedBatch batch{{}, static_cast<std::uint64_t>(attempts) + 1, false};
  // Every row in the range is kept without bounds, since the range was fixed when the batch was
  // sealed.
  auto keep = [&batch](const Statement& row) -> Result<bool> {
    TOLVARINE_ASSIGN(auto event, event_row(row));
    batch.events.push_back(std::move(event));
    return true;
  };
  // `after` is exclusive, so first - 1 includes the first sequence: first 10 and last 14 walk 10
  // through 14.
  TOLVARINE_TRY(walk_deliverable(
      db, WalkRange{.stream_id = stream_id, .label = label, .after = first - 1, .through = last},
      known, keep));
  // has_more looks only past the batch's last sequence.
  TOLVARINE_ASSIGN(batch.has_more, batch_has_more(db, stream_id, last, label, known));
  return std::optional<LoadedBatch>(std::move(batch));
}

Result<void> set_attempts(Database& db, std::int64_t batch_row, std::uint64_t attempts) {
  return db.execute("UPDATE batches SET attempts = ?2 WHERE id = ?1", batch_row,
                    as_stored(attempts));
}

Result<void> commit_through(Database& db, const SealContext& context) {
  std::int64_t end = 0;
  {
    TOLVARINE_ASSIGN(auto select, db.query("SELECT last_sequence FROM streams WHERE id = ?1",
                                           context.stream_id));
    TOLVARINE_TRY(select.step_row());
    end = select.int64(0);
  }
  // committed_sequence never moves backward: at or past the stream's end, nothing is written.
  if (context.committed_sequence >= end) return {};
  return db.execute("UPDATE subscriptions SET committed_sequence = ?2 WHERE id = ?1",
                    context.subscription_id, end);
}

Result<AckResult> ack_batch(Database& db, std::int64_t subscription_id,
                            std::string_view batch_id) {
  // Both outcomes carry the id exactly as the caller gave it, alias or current.
  const AckResult committed{std::string(batch_id), AckOutcome::committed};
  const AckResult already{std::string(batch_id), AckOutcome::already_acked};

  std::optional<std::int64_t> row;
  std::int64_t last = 0;
  bool acked = false;
  {
    TOLVARINE_ASSIGN(auto select, db.query("SELECT id, last_sequence, acked_at FROM batches WHERE "
                                           "batch_id = ?1 AND subscription_id = ?2",
                                           batch_id, subscription_id));
    TOLVARINE_ASSIGN(const bool found, select.step());
    if (found) {
      row = select.int64(0);
      last = select.int64(1);
      acked = !select.is_null(2);
    }
  }
  if (row) {
    // A repeated ack of the same batch changes nothing and reports already_acked.
    if (acked) return already;
    TOLVARINE_TRY(db.execute("UPDATE batches SET acked_at = ?2 WHERE id = ?1", *row,
                             now_rfc3339()));
    // Both updates run in the caller's transaction, so the ack and the commit point land together.
    TOLVARINE_TRY(db.execute("UPDATE subscriptions SET committed_sequence = ?2 WHERE id = ?1",
                             subscription_id, last));
    return committed;
  }

  // An earlier id of a batch that was extended: it settles the part of the
  // batch it covered, and the batch stays pending under its current id.
  std::int64_t alias_last = 0;
  std::int64_t committed_sequence = 0;
  {
    // The joins require the aliased batch to belong to this subscription, and they fetch its
    // committed_sequence in the same read.
    TOLVARINE_ASSIGN(
        auto select,
        db.query("SELECT a.batch_row, a.last_sequence, s.committed_sequence FROM batch_aliases a "
                 "JOIN batches b ON b.id = a.batch_row JOIN subscriptions s ON s.id = "
                 "b.subscription_id WHERE a.batch_id = ?1 AND b.subscription_id = ?2",
                 batch_id, subscription_id));
    TOLVARINE_ASSIGN(const bool found, select.step());
    // The id matches neither a current batch nor an alias of this subscription, so nothing is
    // changed.
    if (!found) {
      return fail(ErrorCode::invalid_ack, std::string(batch_id) +
                                              " is not a batch of this subscription; nothing "
                                              "was acknowledged");
    }
    row = select.int64(0);
    alias_last = select.int64(1);
    committed_sequence = select.int64(2);
  }
  // The alias's range is already committed. For example, alias last 20 with committed 25 reports
  // already_acked and writes nothing.
  if (alias_last <= committed_sequence) return already;
  // The pending batch now starts after the alias's end. An alias ending at 20 moves first_sequence
  // to 21 and committed_sequence to 20.
  TOLVARINE_TRY(db.execute("UPDATE batches SET first_sequence = ?2 WHERE id = ?1", *row,
                           alias_last + 1));
  TOLVARINE_TRY(db.execute("UPDATE subscriptions SET committed_sequence = ?2 WHERE id = ?1",
                           subscription_id, alias_last));
  return committed;
}

ApiError batch_exceeds_bounds_error(std::uint64_t required, std::uint64_t allowed,
                                    const std::optional<AckResult>& ack_result) {
  // The details repeat the numbers and, when present, the ack that this same receive performed, so
  // that ack is not lost with the error.
  Json details = Json::object();
  details["max_bytes"] = allowed;
  details["required_bytes"] = required;
  if (ack_result) details["ack_result"] = to_json(*ack_result);
  return with_details(
      new_api_error(ErrorCode::batch_exceeds_bounds,
                    "the next batch needs " + std::to_string(required) +
                        " bytes but this receive allows " + std::to_string(allowed) +
                        "; nothing was delivered or acknowledged beyond any ack_result shown"),
      std::move(details));
}

}  // namespace tolvarine
