// The one class that owns a SQLite connection to the database file and
// implements both store interfaces on it.
//
// open_writer makes the read-write instance (the queue's StoreWriter): it
// creates a missing file, insists on journal mode WAL and synchronous FULL
// (both read back), enforces foreign keys, cuts back a write-ahead log left
// large and lays down the schema.
// open_reader makes the read-only instance (the StoreReader), opened after
// the writer on the file that now exists. Both use a zero busy timeout: a lock
// held by another process is reported at once as storage_busy.
//
// A connection is used by one thread at a time (it has no SQLite mutex).
#pragma once

#include <memory>
#include <string>

#include "api/expected.h"
#include "store/database.h"
#include "store/store_reader.h"
#include "store/store_writer.h"

namespace tolvarine {

class StoreConnection final : public StoreWriter, public StoreReader {
 public:
  explicit StoreConnection(std::unique_ptr<Database> db) : db_(std::move(db)) {}

  Result<StreamResult> create_stream(std::string_view name) override;
  Result<SubscriptionResult> create_subscription(std::string_view stream,
                                                 std::optional<std::string_view> label,
                                                 std::optional<StartAt> start_at,
                                                 const std::optional<Json>& metadata) override;
  Result<SubscriptionResult> recover_subscription(std::string_view stream, std::string_view label,
                                                  const std::optional<Json>& metadata) override;
  Result<DeletedSubscription> delete_subscription(std::string_view stream,
                                                  std::string_view label) override;
  Result<std::string> follow_stream(std::string_view agent, std::string_view stream) override;
  Result<std::string> ensure_subscription(std::string_view stream,
                                          std::string_view label) override;
  Result<PublishOutcome> publish_event(const PublishRequest& request) override;
  Result<ClaimOutcome> claim_receive(std::string_view handle, std::optional<std::string_view> ack,
                                     bool takeover) override;
  Result<SealOutcome> seal_next_batch(const ClaimOutcome& claim, std::uint64_t max_events,
                                      std::uint64_t max_bytes, const RequestId& id,
                                      const UndeliverableRuns& known) override;
  Result<ReceiveResult> send_pending_batch(const ClaimOutcome& claim, const PendingBatch& batch,
                                           WaitEnd ended_by, const NextReceiveSettings& next,
                                           const RequestId& id, bool with_result_type,
                                           const UndeliverableRuns& known) override;
  Result<bool> catch_up_committed(std::int64_t subscription_id, std::string_view handle,
                                  std::int64_t through) override;
  Result<ServerResult> read_inbox(std::string_view handle, std::string_view address,
                                  const RequestId& id, bool with_result_type,
                                  const UndeliverableRuns& known) override;
  Result<Json> read_inbox_bounded(std::string_view handle, const RequestId& id,
                                  std::uint64_t max_bytes, bool extend,
                                  const UndeliverableRuns& known) override;
  Result<Json> read_inbox_pending(std::string_view handle,
                                  const UndeliverableRuns& known) override;
  std::uint64_t log_size() override;
  Result<void> checkpoint_log() override;
  Result<bool> restart_log() override;

  Result<StreamRows> list_streams(std::optional<std::string_view> after,
                                  std::uint64_t limit) override;
  Result<SubscriptionRows> list_subscriptions(
      std::string_view stream, std::optional<std::string_view> after, std::uint64_t limit,
      const HandleSet& waiting) override;
  Result<std::optional<AgentBinding>> agent_binding(std::string_view agent) override;
  Result<InboxScan> scan_inbox(std::string_view handle, std::int64_t examined_through,
                               const UndeliverableRuns& known, std::uint64_t look_ahead,
                               std::optional<std::int64_t> resume_after) override;
  Result<SubscriptionRef> subscription_by_handle(std::string_view handle) override;

  // The connection underneath, for tests and benchmarks that look at the
  // file through the same handle.
  Database& database() { return *db_; }

 private:
  std::unique_ptr<Database> db_;
};

// On failure, the text to report; nothing stays open. Messages:
// "cannot open {path}: {why}", "cannot prepare {path}: {why}" (busy timeout,
// pragmas, schema; why is for example "SQLite kept journal mode memory
// instead of WAL"), "cannot open reader {path}: {why}", "cannot configure
// reader {path}: {why}".
Expected<std::unique_ptr<StoreConnection>, std::string> open_writer(const std::string& path);
Expected<std::unique_ptr<StoreConnection>, std::string> open_reader(const std::string& path);

}  // namespace tolvarine
