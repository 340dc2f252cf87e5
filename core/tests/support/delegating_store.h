// A store that hands every operation to a real connection; tests derive from
// it to count, hold back or break single operations.
#pragma once

#include <memory>

#include "store/store_connection.h"

namespace tolvarine::testing {

// Implements both the writer and the reader interface over one owned connection. A test that swaps
// the queue's stores through replace_queue can wrap open_writer_connection() in one instance and
// open_reader_connection() in another, then override only the operation it wants to watch or
// disturb.
class DelegatingStore : public StoreWriter, public StoreReader {
 public:
  // Takes sole ownership of the connection, which is destroyed with this store. Nothing here
  // checks for null, and inner() dereferences the pointer, so a real connection must be passed.
  explicit DelegatingStore(std::unique_ptr<StoreConnection> inner) : inner_(std::move(inner)) {}

  // Each operation below overrides the matching interface member with the same signature. A
  // derived test store changes one of them and reaches the wrapped connection through inner() for
  // the real work.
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
  // seal_next_batch and send_pending_batch both take a ClaimOutcome, the type claim_receive
  // returns. An override that alters or holds back claim_receive therefore shapes what those two
  // operations later receive.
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
  // Unlike its neighbours, this returns a plain size rather than a Result, so an override can
  // change the reported size but cannot signal a failure through it.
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

 protected:
  // Protected, so only derived test stores reach the wrapped connection. Callers outside see only
  // the interface operations.
  StoreConnection& inner() { return *inner_; }

 private:
  // Sole owner of the wrapped connection; nothing in this class replaces it after construction.
  std::unique_ptr<StoreConnection> inner_;
};

}  // namespace tolvarine::testing
