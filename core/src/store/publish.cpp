/*
 * Publishes a message in one write transaction. The stream is looked up, an earlier publish with
 * the same idempotency key is found and its digest checked, and an optional acknowledgement is
 * resolved and applied. Only then is a new event appended or, on a replay, the stored event
 * reported. Every failure returns before transaction.commit(), so an invalid ack or a digest
 * conflict publishes nothing. A new event is written to events, streams and publishes together,
 * and only a new event sets the outcome's StreamCommit.
 */
#include "store/publish.h"

#include <algorithm>
#include <string>
#include <utility>

#include "api/ids.h"
#include "api/timestamp.h"
#include "store/batch_steps.h"
#include "store/stream_lookup.h"
#include "store/transaction.h"
#include "store/try.h"

namespace tolvarine {
namespace {

// The stream's row id and the sequence of its last event.
struct StreamRow {
  std::int64_t id;
  std::int64_t last_sequence;
};

// The subscription that owns an acknowledged batch.
struct Owner {
  std::int64_t id;
  std::string label;
  std::string handle;
};

// Both fields stay empty when there is no ack, or on a replay whose batch is gone. acked_handle is
// set only when the acknowledgement committed.
struct Acknowledged {
  std::optional<AckResult> ack_result;
  std::optional<std::string> acked_handle;
};

Result<std::optional<StreamRow>> stream_row(Database& db, std::string_view name) {
  TOLVARINE_ASSIGN(auto select,
                   db.query("SELECT id, last_sequence FROM streams WHERE name = ?1", name));
  TOLVARINE_ASSIGN(const bool found, select.step());
  if (!found) return std::optional<StreamRow>();
  return std::optional<StreamRow>(StreamRow{select.int64(0), select.int64(1)});
}

// The sequence an earlier publish with this key stored, when its digest
// matches; none for a new key.
Result<std::optional<std::int64_t>> earlier_publish(Database& db, std::int64_t stream_id,
                                                    const PublishRequest& request) {
  TOLVARINE_ASSIGN(auto select, db.query("SELECT request_digest, sequence FROM publishes WHERE "
                                         "stream_id = ?1 AND idempotency_key = ?2",
                                         stream_id, request.idempotency_key));
  TOLVARINE_ASSIGN(const bool found, select.step());
  if (!found) return std::optional<std::int64_t>();
  // The stored digest is a blob of chars, compared byte by byte with the request's unsigned bytes;
  // a difference in length alone counts as a conflict.
  const std::string_view stored = select.blob(0);
  const auto& digest = request.request_digest;
  if (!std::equal(stored.begin(), stored.end(), digest.begin(), digest.end(),
                  [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
    // The key was used with a different digest, so the request fails and nothing is published.
    return fail(ErrorCode::idempotency_conflict,
                "the idempotency key " + request.idempotency_key +
                    " was already used on stream " + request.stream + " for a different payload");
  }
  return std::optional<std::int64_t>(select.int64(1));
}

// The subscription of the stream that owns the batch id, directly or through
// an alias.
Result<std::optional<Owner>> batch_owner(Database& db, std::int64_t stream_id,
                                         std::string_view batch_id) {
  // COALESCE prefers the batch that holds the id now and falls back to one holding it as an alias.
  // The stream_id test turns a batch owned by another stream's subscription into not found.
  TOLVARINE_ASSIGN(
      auto select,
      db.query("SELECT s.id, s.label, s.handle FROM subscriptions s WHERE s.stream_id = ?1 AND "
               "s.id = COALESCE( (SELECT subscription_id FROM batches WHERE batch_id = ?2), "
               "(SELECT b.subscription_id FROM batch_aliases a JOIN batches b ON b.id = "
               "a.batch_row WHERE a.batch_id = ?2) )",
               stream_id, batch_id));
  TOLVARINE_ASSIGN(const bool found, select.step());
  if (!found) return std::optional<Owner>();
  return std::optional<Owner>(Owner{select.int64(0), select.text(1), select.text(2)});
}

Result<Acknowledged> acknowledge(Database& db, std::int64_t stream_id,
                                 const PublishRequest& request, bool replay) {
  const std::string& ack = *request.ack;
  TOLVARINE_ASSIGN(const auto owner, batch_owner(db, stream_id, ack));
  if (!owner) {
    // The first publish with this key resolved the batch; it can be gone only
    // because its subscription was deleted since. The message was published,
    // so the replay reports it, without an acknowledgement.
    if (replay) return Acknowledged{};
    return fail(ErrorCode::invalid_ack, ack + " is not a batch on stream " + request.stream +
                                            "; nothing was published or acknowledged");
  }
  // An ack that carries a sender label must come from the subscription that owns the batch, replay
  // or not. Without a sender label, any owner is accepted.
  if (request.sender_label && *request.sender_label != owner->label) {
    return fail(ErrorCode::invalid_ack, ack + " belongs to subscription " + owner->label +
                                            ", not sender " + *request.sender_label +
                                            "; nothing was published or acknowledged");
  }
  // Also runs on replays; the replay flag only excuses a batch that is gone.
  TOLVARINE_ASSIGN(AckResult result, ack_batch(db, owner->id, ack));
  TOLVARINE_TRY(db.execute("UPDATE subscriptions SET last_active_at = ?2 WHERE id = ?1", owner->id,
                           now_rfc3339()));
  Acknowledged acknowledged{result, std::nullopt};
  if (result.outcome == AckOutcome::committed) acknowledged.acked_handle = owner->handle;
  return acknowledged;
}

}  // namespace

Result<PublishOutcome> publish_event(Database& db, const PublishRequest& request) {
  TOLVARINE_ASSIGN(auto transaction, WriteTransaction::begin(db));
  TOLVARINE_ASSIGN(const auto stream, stream_row(db, request.stream));
  if (!stream) return fail(stream_not_found(request.stream));
  TOLVARINE_ASSIGN(const auto replayed, earlier_publish(db, stream->id, request));

  Acknowledged acknowledged;
  if (request.ack) {
    // The acknowledgement comes before the event is written, so a failing ack returns before
    // anything is inserted.
    TOLVARINE_ASSIGN(acknowledged, acknowledge(db, stream->id, request, replayed.has_value()));
  }

  PublishOutcome outcome{std::nullopt,
                         PublishResult{request.stream, {}, 0, {}, std::move(acknowledged.ack_result)},
                         std::move(acknowledged.acked_handle)};
  // A replay reports the stored event's id, time and sequence, and leaves outcome.commit unset.
  if (replayed) {
    TOLVARINE_ASSIGN(auto select, db.query("SELECT message_id, published_at FROM events WHERE "
                                           "stream_id = ?1 AND sequence = ?2",
                                           stream->id, *replayed));
    TOLVARINE_TRY(select.step_row());
    outcome.result.message_id = select.text(0);
    outcome.result.published_at = select.text(1);
    outcome.result.sequence = static_cast<std::uint64_t>(*replayed);
  } else {
    // last_sequence was read in this same transaction, so the new sequence is one past it (41
    // becomes 42) and is stored back just below.
    const std::int64_t sequence = stream->last_sequence + 1;
    TOLVARINE_ASSIGN(outcome.result.message_id, new_id(kMessageIdPrefix));
    outcome.result.published_at = now_rfc3339();
    outcome.result.sequence = static_cast<std::uint64_t>(sequence);
    TOLVARINE_TRY(db.execute(
        "INSERT INTO events (stream_id, sequence, message_id, published_at, payload, "
        "sender_label, recipient_label) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        stream->id, sequence, outcome.result.message_id, outcome.result.published_at,
        request.payload, request.sender_label, request.recipient_label));
    TOLVARINE_TRY(
        db.execute("UPDATE streams SET last_sequence = ?2 WHERE id = ?1", stream->id, sequence));
    // The digest is stored as raw bytes, which earlier_publish compares on a later publish with
    // the same key.
    TOLVARINE_TRY(db.execute("INSERT INTO publishes (stream_id, idempotency_key, request_digest, "
                             "sequence) VALUES (?1, ?2, ?3, ?4)",
                             stream->id, request.idempotency_key,
                             Blob{std::string_view(
                                 reinterpret_cast<const char*>(request.request_digest.data()),
                                 request.request_digest.size())},
                             sequence));
    outcome.commit = StreamCommit{stream->id, static_cast<std::uint64_t>(sequence)};
  }
  TOLVARINE_TRY(transaction.commit());
  return outcome;
}

}  // namespace tolvarine
