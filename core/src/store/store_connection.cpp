/*
 * Opens the store's writer and reader SQLite connections and wraps each in a StoreConnection. The
 * writer gets WAL journaling, full sync and foreign keys, each setting read back where SQLite can
 * quietly keep another value. The connection is then checked with cut_back_log and the schema
 * script is run. The reader is opened read-only with no busy wait. Each StoreConnection method
 * hands its Database to the free store function of the same name and returns that result
 * unchanged. Setup failures are plain text that names the path, while the operations return Result
 * values.
 */
#include "store/store_connection.h"

#include <sqlite3.h>

#include "store/inbox.h"
#include "store/publish.h"
#include "store/reads.h"
#include "store/receive_steps.h"
#include "store/schema.h"
#include "store/storage_error.h"
#include "store/streams.h"
#include "store/write_ahead_log.h"

namespace tolvarine {
namespace {

// NOMUTEX turns off SQLite's locking on the connection itself, so one connection must never be
// used by two threads at once.
constexpr int kWriterFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// Without SQLITE_OPEN_CREATE, opening the reader on a file that does not exist fails instead of
// creating it.
constexpr int kReaderFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;

// The first column of the first row of a pragma query, as text; or SQLite's
// error text.
Expected<std::string, std::string> pragma_value(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Unexpected(std::string(sqlite3_errmsg(db)));
  }
  rc = sqlite3_step(stmt);
  if (rc != SQLITE_ROW) {
    std::string text = rc == SQLITE_DONE ? std::string(kNoRowsText) : sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    return Unexpected(std::move(text));
  }
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  std::string value = data != nullptr ? std::string(data, sqlite3_column_bytes(stmt, 0)) : "";
  sqlite3_finalize(stmt);
  return value;
}

// The mode is compared without regard to case, so "WAL" and "wal" pass, while any text not three
// letters long fails at once.
bool is_wal(std::string_view mode) {
  if (mode.size() != 3) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    char c = mode[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "wal"[i]) return false;
  }
  return true;
}

// Steps 2 to 6 of opening the writer; the text of the first failure.
Expected<void, std::string> prepare_writer(Database& db) {
  sqlite3* handle = db.handle();
  // A zero busy timeout makes a locked database fail at once with a busy code, which storage_error
  // maps to storage_busy, instead of waiting.
  if (sqlite3_busy_timeout(handle, 0) != SQLITE_OK) {
    return Unexpected(std::string(sqlite3_errmsg(handle)));
  }
  auto mode = pragma_value(handle, "PRAGMA journal_mode = WAL");
  if (!mode) return Unexpected(std::move(mode).error());
  if (!is_wal(*mode)) return Unexpected("SQLite kept journal mode " + *mode + " instead of WAL");

  // Setting synchronous returns no row, so it runs as a script and is then read back; FULL reads
  // as "2".
  if (auto set = db.execute_script("PRAGMA synchronous = FULL"); !set) return set;
  auto synchronous = pragma_value(handle, "PRAGMA synchronous");
  if (!synchronous) return Unexpected(std::move(synchronous).error());
  if (*synchronous != "2") {
    return Unexpected("SQLite kept synchronous=" + *synchronous + " instead of FULL (2)");
  }
  // Foreign keys are a setting of each connection, so the REFERENCES clauses in the schema are
  // enforced only from here on and only on this writer.
  if (auto set = db.execute_script("PRAGMA foreign_keys = ON"); !set) return set;
  // The schema script runs last, after the log mode and settings; since every statement in it is
  // IF NOT EXISTS, reopening an existing file leaves its tables unchanged.
  if (auto cut = cut_back_log(db); !cut) return cut;
  return db.execute_script(kSchemaScript);
}

}  // namespace

Expected<std::unique_ptr<StoreConnection>, std::string> open_writer(const std::string& path) {
  auto db = Database::open(path, kWriterFlags);
  if (!db) return Unexpected("cannot open " + path + ": " + db.error());
  // The message nests the step's text under the path, for example "cannot prepare <path>: SQLite
  // kept journal mode ... instead of WAL".
  if (auto prepared = prepare_writer(**db); !prepared) {
    return Unexpected("cannot prepare " + path + ": " + prepared.error());
  }
  return std::make_unique<StoreConnection>(std::move(*db));
}

Expected<std::unique_ptr<StoreConnection>, std::string> open_reader(const std::string& path) {
  auto db = Database::open(path, kReaderFlags);
  if (!db) return Unexpected("cannot open reader " + path + ": " + db.error());
  if (sqlite3_busy_timeout((*db)->handle(), 0) != SQLITE_OK) {
    return Unexpected("cannot configure reader " + path + ": " + sqlite3_errmsg((*db)->handle()));
  }
  return std::make_unique<StoreConnection>(std::move(*db));
}

// The tolvarine:: qualification is needed in each forwarder, because an unqualified call inside
// the class would find the member of the same name and call itself.
Result<StreamResult> StoreConnection::create_stream(std::string_view name) {
  return tolvarine::create_stream(*db_, name);
}

Result<SubscriptionResult> StoreConnection::create_subscription(
    std::string_view stream, std::optional<std::string_view> label,
    std::optional<StartAt> start_at, const std::optional<Json>& metadata) {
  return tolvarine::create_subscription(*db_, stream, label, start_at, metadata);
}

Result<SubscriptionResult> StoreConnection::recover_subscription(
    std::string_view stream, std::string_view label, const std::optional<Json>& metadata) {
  return tolvarine::recover_subscription(*db_, stream, label, metadata);
}

Result<DeletedSubscription> StoreConnection::delete_subscription(std::string_view stream,
                                                                 std::string_view label) {
  return tolvarine::delete_subscription(*db_, stream, label);
}

Result<std::string> StoreConnection::follow_stream(std::string_view agent,
                                                   std::string_view stream) {
  return tolvarine::follow_stream(*db_, agent, stream);
}

Result<std::string> StoreConnection::ensure_subscription(std::string_view stream,
                                                         std::string_view label) {
  return tolvarine::ensure_subscription(*db_, stream, label);
}

Result<PublishOutcome> StoreConnection::publish_event(const PublishRequest& request) {
  return tolvarine::publish_event(*db_, request);
}

Result<ClaimOutcome> StoreConnection::claim_receive(std::string_view handle,
                                                    std::optional<std::string_view> ack,
                                                    bool takeover) {
  return tolvarine::claim_receive(*db_, handle, ack, takeover);
}

Result<SealOutcome> StoreConnection::seal_next_batch(const ClaimOutcome& claim,
                                                     std::uint64_t max_events,
                                                     std::uint64_t max_bytes,
                                                     const RequestId& id,
                                                     const UndeliverableRuns& known) {
  return tolvarine::seal_next_batch(*db_, claim, max_events, max_bytes, id, known);
}

// Which connection a method is called on is up to the caller, but catch_up_committed begins a
// write transaction, so it needs the writer.
Result<bool> StoreConnection::catch_up_committed(std::int64_t subscription_id,
                                                 std::string_view handle, std::int64_t through) {
  return tolvarine::catch_up_committed(*db_, subscription_id, handle, through);
}

Result<ReceiveResult> StoreConnection::send_pending_batch(const ClaimOutcome& claim,
                                                          const PendingBatch& batch,
                                                          WaitEnd ended_by,
                                                          const NextReceiveSettings& next,
                                                          const RequestId& id,
                                                          bool with_result_type,
                                                          const UndeliverableRuns& known) {
  return tolvarine::send_pending_batch(*db_, claim, batch, ended_by, next, id, with_result_type,
                                       known);
}

// The inbox reads receive the caller's known undeliverable runs unchanged and return what the
// store function built.
Result<ServerResult> StoreConnection::read_inbox(std::string_view handle,
                                                 std::string_view address, const RequestId& id,
                                                 bool with_result_type,
                                                 const UndeliverableRuns& known) {
  return tolvarine::read_inbox(*db_, handle, address, id, with_result_type, known);
}

Result<Json> StoreConnection::read_inbox_bounded(std::string_view handle, const RequestId& id,
                                                 std::uint64_t max_bytes, bool extend,
                                                 const UndeliverableRuns& known) {
  return tolvarine::read_inbox_bounded(*db_, handle, id, max_bytes, extend, known);
}

Result<Json> StoreConnection::read_inbox_pending(std::string_view handle,
                                                 const UndeliverableRuns& known) {
  return tolvarine::read_inbox_pending(*db_, handle, known);
}

// The log size comes back as a plain number with no Result, so a failure cannot be told apart from
// a size.
std::uint64_t StoreConnection::log_size() { return log_file_size(*db_); }

Result<void> StoreConnection::checkpoint_log() { return tolvarine::checkpoint_log(*db_); }

// restart_log returns a bool on success, passed through unchanged from the store function.
Result<bool> StoreConnection::restart_log() { return tolvarine::restart_log(*db_); }

Result<StreamRows> StoreConnection::list_streams(std::optional<std::string_view> after,
                                                 std::uint64_t limit) {
  return tolvarine::list_streams(*db_, after, limit);
}

Result<SubscriptionRows> StoreConnection::list_subscriptions(
    std::string_view stream, std::optional<std::string_view> after, std::uint64_t limit,
    const HandleSet& waiting) {
  return tolvarine::list_subscriptions(*db_, stream, after, limit, waiting);
}

Result<std::optional<AgentBinding>> StoreConnection::agent_binding(std::string_view agent) {
  return tolvarine::agent_binding(*db_, agent);
}

// examined_through and resume_after are both passed straight through, so a walk cut off at
// kLookSpan goes on from the position the previous InboxScan returned.
Result<InboxScan> StoreConnection::scan_inbox(std::string_view handle,
                                              std::int64_t examined_through,
                                              const UndeliverableRuns& known,
                                              std::uint64_t look_ahead,
                                              std::optional<std::int64_t> resume_after) {
  return tolvarine::scan_inbox(*db_, handle, examined_through, known, look_ahead, resume_after);
}

// An unknown handle is reported by the store function, not by this forwarder.
Result<SubscriptionRef> StoreConnection::subscription_by_handle(std::string_view handle) {
  return tolvarine::subscription_by_handle(*db_, handle);
}

}  // namespace tolvarine
