/*
 * Implements the stream and subscription write operations on a Database. Each public operation
 * except ensure_subscription opens a WriteTransaction, resolves the stream id, checks for clashing
 * names or labels, writes rows and commits last, so an early return leaves nothing committed. A
 * subscription's start is stored as committed_sequence, the last sequence counted as already
 * consumed. ensure_subscription chains create_stream, create_subscription and
 * recover_subscription, and each of these commits on its own.
 */
#include "store/streams.h"

#include <utility>

#include "api/ids.h"
#include "api/timestamp.h"
#include "store/stored_json.h"
#include "store/stream_lookup.h"
#include "store/transaction.h"
#include "store/try.h"

namespace tolvarine {
namespace {

ApiError no_such_label(std::string_view stream, std::string_view label) {
  return new_api_error(ErrorCode::subscription_not_found, "stream " + std::string(stream) +
                                                              " has no subscription labelled " +
                                                              std::string(label));
}

// step() returns true when at least one row matches, so the result means the name exists.
Result<bool> stream_name_taken(Database& db, std::string_view name) {
  TOLVARINE_ASSIGN(auto select, db.query("SELECT 1 FROM streams WHERE name = ?1", name));
  return select.step();
}

// Collects every label on the stream into a set, so free_agent_label can search in memory.
Result<std::unordered_set<std::string>> stream_labels(Database& db, std::int64_t stream_id) {
  TOLVARINE_ASSIGN(auto select,
                   db.query("SELECT label FROM subscriptions WHERE stream_id = ?1", stream_id));
  std::unordered_set<std::string> labels;
  for (;;) {
    TOLVARINE_ASSIGN(const bool row, select.step());
    if (!row) return labels;
    labels.insert(select.text(0));
  }
}

Result<bool> label_taken(Database& db, std::int64_t stream_id, std::string_view label) {
  TOLVARINE_ASSIGN(auto select,
                   db.query("SELECT 1 FROM subscriptions WHERE stream_id = ?1 AND label = ?2",
                            stream_id, label));
  return select.step();
}

// Runs a query that takes the stream id as ?1 and must yield a row; a failure from step_row is
// returned unchanged.
Result<std::int64_t> single_integer(Database& db, std::string_view sql, std::int64_t stream_id) {
  TOLVARINE_ASSIGN(auto select, db.query(sql, stream_id));
  TOLVARINE_TRY(select.step_row());
  return select.int64(0);
}

// Absent metadata stays absent, which gives a NULL column. Otherwise the compact text is stored,
// and a serialisation failure becomes an internal error.
Result<std::optional<std::string>> metadata_text(const std::optional<Json>& metadata) {
  if (!metadata) return std::optional<std::string>();
  TOLVARINE_ASSIGN(std::string text, compact_for_storage(*metadata));
  return std::optional<std::string>(std::move(text));
}

// The handle of a subscription result of create or recover.
std::string handle_of(const SubscriptionResult& result) {
  // Any alternative other than created or recovered yields an empty string.
  if (const auto* created = std::get_if<SubscriptionCreated>(&result)) return created->handle;
  if (const auto* recovered = std::get_if<SubscriptionRecovered>(&result)) {
    return recovered->handle;
  }
  return std::string();
}

}  // namespace

// Counts up from 1 and returns the first unused name. For example, with taken = {agent-1, agent-3}
// it returns agent-2. The loop ends because the set is finite.
std::string free_agent_label(const std::unordered_set<std::string>& taken) {
  for (std::uint64_t n = 1;; ++n) {
    std::string label = "agent-" + std::to_string(n);
    if (!taken.contains(label)) return label;
  }
}

// Uses MIN(sequence) - 1 so that the oldest stored message is the first one delivered. For
// example, with events 5..9 this returns 4. With no events, the inner query gives NULL and
// COALESCE falls back to last_sequence. ?1 is bound once and used in both places.
Result<std::int64_t> earliest_start_sequence(Database& db, std::int64_t stream_id) {
  return single_integer(db,
                        "SELECT COALESCE((SELECT MIN(sequence) - 1 FROM events WHERE stream_id = "
                        "?1), last_sequence) FROM streams WHERE id = ?1",
                        stream_id);
}

// Starting at last_sequence means only messages published after creation are delivered.
Result<std::int64_t> latest_start_sequence(Database& db, std::int64_t stream_id) {
  return single_integer(db, "SELECT last_sequence FROM streams WHERE id = ?1", stream_id);
}

Result<StreamResult> create_stream(Database& db, std::string_view name) {
  TOLVARINE_ASSIGN(auto transaction, WriteTransaction::begin(db));
  // The check and the insert run inside the same write transaction, so no other writer can take
  // the name in between.
  TOLVARINE_ASSIGN(const bool taken, stream_name_taken(db, name));
  if (taken) {
    return fail(ErrorCode::stream_exists, "a stream named " + std::string(name) + " already exists");
  }
  TOLVARINE_TRY(db.execute("INSERT INTO streams (name, created_at) VALUES (?1, ?2)", name,
                           now_rfc3339()));
  TOLVARINE_TRY(transaction.commit());
  return StreamResult(StreamCreated{std::string(name)});
}

Result<SubscriptionResult> create_subscription(Database& db, std::string_view stream,
                                               std::optional<std::string_view> label,
                                               std::optional<StartAt> start_at,
                                               const std::optional<Json>& metadata) {
  TOLVARINE_ASSIGN(auto transaction, WriteTransaction::begin(db));
  TOLVARINE_ASSIGN(const std::int64_t stream_id, stream_id_by_name(db, stream));

  std::string chosen;
  if (label) {
    chosen = std::string(*label);
  } else {
    // Chosen inside the write transaction, so two creations never pick the
    // same label.
    TOLVARINE_ASSIGN(const auto taken, stream_labels(db, stream_id));
    chosen = free_agent_label(taken);
  }
  // Checked even for a generated label. For an explicit label this is the only guard against a
  // duplicate.
  TOLVARINE_ASSIGN(const bool exists, label_taken(db, stream_id, chosen));
  if (exists) {
    return fail(ErrorCode::subscription_exists,
                "stream " + std::string(stream) + " already has a subscription labelled " +
                    chosen + "; recover it only if this is your own earlier subscription");
  }

  // The default depends on whether the caller gave a label: a labelled subscription starts at the
  // earliest message, an unlabelled one at the latest.
  const StartAt start = start_at.value_or(label ? StartAt::earliest : StartAt::latest);
  TOLVARINE_ASSIGN(const std::int64_t committed,
                   start == StartAt::earliest ? earliest_start_sequence(db, stream_id)
                                              : latest_start_sequence(db, stream_id));
  TOLVARINE_ASSIGN(std::string handle, new_id(kSubscriptionIdPrefix));
  TOLVARINE_ASSIGN(const auto stored_metadata, metadata_text(metadata));
  // ?5 is bound once, so created_at and last_active_at get the same timestamp.
  TOLVARINE_TRY(db.execute(
      "INSERT INTO subscriptions (handle, stream_id, label, committed_sequence, created_at, "
      "last_active_at, metadata) VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6)",
      handle, stream_id, chosen, committed, now_rfc3339(), stored_metadata));
  TOLVARINE_TRY(transaction.commit());
  // The result echoes the metadata as passed in, not a re-read of the stored text.
  return SubscriptionResult(
      SubscriptionCreated{std::move(handle), std::string(stream), std::move(chosen), metadata});
}

Result<SubscriptionResult> recover_subscription(Database& db, std::string_view stream,
                                                std::string_view label,
                                                const std::optional<Json>& metadata) {
  TOLVARINE_ASSIGN(auto transaction, WriteTransaction::begin(db));
  TOLVARINE_ASSIGN(const std::int64_t stream_id, stream_id_by_name(db, stream));

  std::string handle;
  std::optional<std::string> stored;
  {
    // The block scope destroys the query object before the UPDATE statements below run.
    TOLVARINE_ASSIGN(auto select, db.query("SELECT handle, metadata FROM subscriptions WHERE "
                                           "stream_id = ?1 AND label = ?2",
                                           stream_id, label));
    TOLVARINE_ASSIGN(const bool found, select.step());
    if (!found) return fail(no_such_label(stream, label));
    handle = select.text(0);
    stored = select.optional_text(1);
  }

  std::optional<Json> result_metadata;
  // Given metadata overwrites the stored text and is returned. Without it, the stored text is
  // parsed for the result. A stored text that is not JSON fails the call after the UPDATE, so the
  // transaction is left uncommitted.
  if (metadata) {
    TOLVARINE_ASSIGN(const auto text, metadata_text(metadata));
    TOLVARINE_TRY(db.execute("UPDATE subscriptions SET last_active_at = ?3, metadata = ?4 WHERE "
                             "stream_id = ?1 AND label = ?2",
                             stream_id, label, now_rfc3339(), text));
    result_metadata = metadata;
  } else {
    TOLVARINE_TRY(db.execute(
        "UPDATE subscriptions SET last_active_at = ?3 WHERE stream_id = ?1 AND label = ?2",
        stream_id, label, now_rfc3339()));
    TOLVARINE_ASSIGN(result_metadata, parse_metadata(stored));
  }
  TOLVARINE_TRY(transaction.commit());
  return SubscriptionResult(SubscriptionRecovered{std::move(handle), std::string(stream),
                                                  std::string(label),
                                                  std::move(result_metadata)});
}

Result<DeletedSubscription> delete_subscription(Database& db, std::string_view stream,
                                                std::string_view label) {
  TOLVARINE_ASSIGN(auto transaction, WriteTransaction::begin(db));
  TOLVARINE_ASSIGN(const std::int64_t stream_id, stream_id_by_name(db, stream));

  std::int64_t id = 0;
  std::string handle;
  {
    // The row id is needed to delete dependent rows; the handle is returned to the caller.
    TOLVARINE_ASSIGN(auto select, db.query("SELECT id, handle FROM subscriptions WHERE stream_id "
                                           "= ?1 AND label = ?2",
                                           stream_id, label));
    TOLVARINE_ASSIGN(const bool found, select.step());
    if (!found) return fail(no_such_label(stream, label));
    id = select.int64(0);
    handle = select.text(1);
  }

  // Referencing rows go before the rows they reference.
  for (const char* sql :
       {"DELETE FROM batch_aliases WHERE batch_row IN (SELECT id FROM batches WHERE "
        "subscription_id = ?1)",
        "DELETE FROM batches WHERE subscription_id = ?1",
        "DELETE FROM agents WHERE subscription_id = ?1",
        "DELETE FROM agent_subscriptions WHERE subscription_id = ?1",
        "DELETE FROM subscriptions WHERE id = ?1"}) {
    // Every statement takes the subscription row id as ?1. The first one reaches batch_aliases
    // through the subscription's batches.
    TOLVARINE_TRY(db.execute(sql, id));
  }
  TOLVARINE_TRY(transaction.commit());
  // Returns the deleted row's id and handle alongside the API result.
  return DeletedSubscription{
      SubscriptionResult(SubscriptionDeleted{std::string(stream), std::string(label)}), id,
      std::move(handle)};
}

Result<std::string> follow_stream(Database& db, std::string_view agent, std::string_view stream) {
  TOLVARINE_ASSIGN(auto transaction, WriteTransaction::begin(db));
  // ON CONFLICT DO NOTHING makes the stream creation idempotent; the id is then looked up whether
  // the row is new or old.
  TOLVARINE_TRY(db.execute(
      "INSERT INTO streams (name, created_at) VALUES (?1, ?2) ON CONFLICT (name) DO NOTHING",
      stream, now_rfc3339()));
  TOLVARINE_ASSIGN(const std::int64_t stream_id, stream_id_by_name(db, stream));

  std::optional<std::int64_t> id;
  std::string handle;
  bool belongs = false;
  {
    // Looks for the subscription labelled with the agent's name. The EXISTS column reports whether
    // agent_subscriptions ties it to this same agent.
    TOLVARINE_ASSIGN(
        auto select,
        db.query("SELECT subscriptions.id, subscriptions.handle, EXISTS (SELECT 1 FROM "
                 "agent_subscriptions WHERE subscription_id = subscriptions.id AND agent = ?2) "
                 "FROM subscriptions WHERE subscriptions.stream_id = ?1 AND "
                 "subscriptions.label = ?2",
                 stream_id, agent));
    TOLVARINE_ASSIGN(const bool found, select.step());
    if (found) {
      id = select.int64(0);
      handle = select.text(1);
      belongs = select.int64(2) != 0;
    }
  }

  // A subscription with the agent's label that was not created by this agent is refused rather
  // than adopted.
  if (id && !belongs) {
    return fail(ErrorCode::subscription_exists,
                "stream " + std::string(stream) + " already has an unbound subscription labelled " +
                    std::string(agent) + "; choose another stream or agent endpoint");
  }
  if (id) {
    TOLVARINE_TRY(db.execute("UPDATE subscriptions SET last_active_at = ?2 WHERE id = ?1", *id,
                             now_rfc3339()));
  } else {
    // A new followed subscription always starts at the earliest stored message.
    TOLVARINE_ASSIGN(handle, new_id(kSubscriptionIdPrefix));
    TOLVARINE_ASSIGN(const std::int64_t committed, earliest_start_sequence(db, stream_id));
    TOLVARINE_TRY(db.execute(
        "INSERT INTO subscriptions (handle, stream_id, label, committed_sequence, created_at, "
        "last_active_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
        handle, stream_id, agent, committed, now_rfc3339()));
    // The rowid is read right after the subscription insert, before the inserts below replace it.
    id = db.last_insert_rowid();
  }

  // Keyed on subscription_id, so a subscription keeps the agent it was first bound to.
  TOLVARINE_TRY(db.execute("INSERT INTO agent_subscriptions (subscription_id, agent) VALUES (?1, "
                           "?2) ON CONFLICT (subscription_id) DO NOTHING",
                           *id, agent));
  // The agent's row is upserted, so agent_binding reports the stream it followed most recently.
  TOLVARINE_TRY(db.execute("INSERT INTO agents (name, subscription_id) VALUES (?1, ?2) ON "
                           "CONFLICT (name) DO UPDATE SET subscription_id = "
                           "excluded.subscription_id",
                           agent, *id));
  TOLVARINE_TRY(transaction.commit());
  return handle;
}

Result<std::string> ensure_subscription(Database& db, std::string_view stream,
                                        std::string_view label) {
  // A stream that already exists is accepted; any other failure stops the call.
  if (auto created = create_stream(db, stream);
      !created && created.error().code != ErrorCode::stream_exists) {
    return fail(std::move(created).error());
  }
  // An existing label turns into a recovery. For example, if both the stream and the label exist,
  // the first two calls fail with stream_exists and subscription_exists, and recover_subscription
  // refreshes last_active_at and returns the existing handle. A stream created here stays even if
  // a later step fails.
  auto subscription = create_subscription(db, stream, label, StartAt::earliest, std::nullopt);
  if (subscription) return handle_of(*subscription);
  if (subscription.error().code != ErrorCode::subscription_exists) {
    return fail(std::move(subscription).error());
  }
  TOLVARINE_ASSIGN(const auto recovered, recover_subscription(db, stream, label, std::nullopt));
  return handle_of(recovered);
}

}  // namespace tolvarine
