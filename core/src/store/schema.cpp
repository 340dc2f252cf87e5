/*
 * Holds the database schema as one SQL script, which the writer connection runs each time it
 * opens. A stream's last_sequence numbers its events, which are keyed by stream and sequence.
 * Publishes map an idempotency key to the sequence it produced and keep the request digest for
 * replay checks. Subscriptions keep a committed_sequence position and an owner_generation for
 * claims, and each stream and label pair is unique. Batches cover a sequence range per
 * subscription until acked_at is set.
 */
#include "store/schema.h"

namespace tolvarine {

// The partial unique index on batches counts only rows whose acked_at is NULL, so a subscription
// has at most one unacknowledged batch at any time.
const char* const kSchemaScript = R"sql(
CREATE TABLE IF NOT EXISTS streams (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  last_sequence INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
) STRICT;

CREATE TABLE IF NOT EXISTS events (
  stream_id INTEGER NOT NULL REFERENCES streams (id),
  sequence INTEGER NOT NULL,
  message_id TEXT NOT NULL UNIQUE,
  published_at TEXT NOT NULL,
  payload TEXT NOT NULL,
  sender_label TEXT,
  recipient_label TEXT,
  PRIMARY KEY (stream_id, sequence)
) STRICT, WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS publishes (
  stream_id INTEGER NOT NULL REFERENCES streams (id),
  idempotency_key TEXT NOT NULL,
  request_digest BLOB NOT NULL,
  sequence INTEGER NOT NULL,
  PRIMARY KEY (stream_id, idempotency_key)
) STRICT, WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS subscriptions (
  id INTEGER PRIMARY KEY,
  handle TEXT NOT NULL UNIQUE,
  stream_id INTEGER NOT NULL REFERENCES streams (id),
  label TEXT NOT NULL,
  committed_sequence INTEGER NOT NULL,
  owner_generation INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  last_active_at TEXT NOT NULL,
  metadata TEXT,
  UNIQUE (stream_id, label)
) STRICT;

CREATE TABLE IF NOT EXISTS batches (
  id INTEGER PRIMARY KEY,
  batch_id TEXT NOT NULL UNIQUE,
  subscription_id INTEGER NOT NULL REFERENCES subscriptions (id),
  first_sequence INTEGER NOT NULL,
  last_sequence INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  sealed_at TEXT NOT NULL,
  acked_at TEXT
) STRICT;

CREATE UNIQUE INDEX IF NOT EXISTS batches_one_pending
  ON batches (subscription_id) WHERE acked_at IS NULL;

CREATE TABLE IF NOT EXISTS batch_aliases (
  batch_id TEXT PRIMARY KEY,
  batch_row INTEGER NOT NULL REFERENCES batches (id),
  last_sequence INTEGER NOT NULL
) STRICT, WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS agents (
  name TEXT PRIMARY KEY,
  subscription_id INTEGER NOT NULL REFERENCES subscriptions (id)
) STRICT, WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS agent_subscriptions (
  subscription_id INTEGER PRIMARY KEY REFERENCES subscriptions (id),
  agent TEXT NOT NULL
) STRICT, WITHOUT ROWID;
)sql";

}  // namespace tolvarine
