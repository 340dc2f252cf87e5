/*
 * Wraps another store object, inner_, and passes each call on with the same arguments, returning
 * that call's result untouched. It adds no state, checks or call-order rules of its own, so
 * errors, defaults and sequencing are exactly those of the wrapped store. inner_ is dereferenced
 * on every call, so it must point to a live store for as long as this object is used.
 */
#include "support/delegating_store.h"

namespace tolvarine::testing {

Result<StreamResult> DelegatingStore::create_stream(std::string_view name) {
  return inner_->create_stream(name);
}

// The optional label, start position and metadata pass through as given, so any defaulting happens
// in inner_.
Result<SubscriptionResult> DelegatingStore::create_subscription(
    std::string_view stream, std::optional<std::string_view> label, std::optional<StartAt> start_at,
    const std::optional<Json>& metadata) {
  return inner_->create_subscription(stream, label, start_at, metadata);
}

Result<SubscriptionResult> DelegatingStore::recover_subscription(
    std::string_view stream, std::string_view label, const std::optional<Json>& metadata) {
  return inner_->recover_subscription(stream, label, metadata);
}

Result<DeletedSubscription> DelegatingStore::delete_subscription(std::string_view stream,
                                                                 std::string_view label) {
  return inner_->delete_subscription(stream, label);
}

// The agent comes first and the stream second, matching follow_stream on inner_.
Result<std::string> DelegatingStore::follow_stream(std::string_view agent,
                                                   std::string_view stream) {
  return inner_->follow_stream(agent, stream);
}

Result<std::string> DelegatingStore::ensure_subscription(std::string_view stream,
                                                         std::string_view label) {
  return inner_->ensure_subscription(stream, label);
}

Result<PublishOutcome> DelegatingStore::publish_event(const PublishRequest& request) {
  return inner_->publish_event(request);
}

// The returned ClaimOutcome is what seal_next_batch and send_pending_batch take, so callers obtain
// a claim before sealing or sending a batch.
Result<ClaimOutcome> DelegatingStore::claim_receive(std::string_view handle,
                                                    std::optional<std::string_view> ack,
                                                    bool takeover) {
  return inner_->claim_receive(handle, ack, takeover);
}

// The caller's known undeliverable runs pass through by const reference, like those handed to the
// inbox reads and to scan_inbox below.
Result<SealOutcome> DelegatingStore::seal_next_batch(const ClaimOutcome& claim,
                                                     std::uint64_t max_events,
                                                     std::uint64_t max_bytes, const RequestId& id,
                                                     const UndeliverableRuns& known) {
  return inner_->seal_next_batch(claim, max_events, max_bytes, id, known);
}

// The subscription id and handle go to inner_ together; no consistency between them is checked
// here.
Result<bool> DelegatingStore::catch_up_committed(std::int64_t subscription_id,
                                                 std::string_view handle, std::int64_t through) {
  return inner_->catch_up_committed(subscription_id, handle, through);
}

Result<ReceiveResult> DelegatingStore::send_pending_batch(
    const ClaimOutcome& claim, const PendingBatch& batch, WaitEnd ended_by,
    const NextReceiveSettings& next, const RequestId& id, bool with_result_type,
    const UndeliverableRuns& known) {
  return inner_->send_pending_batch(claim, batch, ended_by, next, id, with_result_type, known);
}

Result<ServerResult> DelegatingStore::read_inbox(std::string_view handle, std::string_view address,
                                                 const RequestId& id, bool with_result_type,
                                                 const UndeliverableRuns& known) {
  return inner_->read_inbox(handle, address, id, with_result_type, known);
}

Result<Json> DelegatingStore::read_inbox_bounded(std::string_view handle, const RequestId& id,
                                                 std::uint64_t max_bytes, bool extend,
                                                 const UndeliverableRuns& known) {
  return inner_->read_inbox_bounded(handle, id, max_bytes, extend, known);
}

Result<Json> DelegatingStore::read_inbox_pending(std::string_view handle,
                                                 const UndeliverableRuns& known) {
  return inner_->read_inbox_pending(handle, known);
}

// Returns a plain value, not a Result, so inner_ reports no error through this call.
std::uint64_t DelegatingStore::log_size() { return inner_->log_size(); }

Result<void> DelegatingStore::checkpoint_log() { return inner_->checkpoint_log(); }

Result<bool> DelegatingStore::restart_log() { return inner_->restart_log(); }

// after and limit are handed over unchanged, so paging behaviour is whatever inner_ applies.
Result<StreamRows> DelegatingStore::list_streams(std::optional<std::string_view> after,
                                                 std::uint64_t limit) {
  return inner_->list_streams(after, limit);
}

Result<SubscriptionRows> DelegatingStore::list_subscriptions(
    std::string_view stream, std::optional<std::string_view> after, std::uint64_t limit,
    const HandleSet& waiting) {
  return inner_->list_subscriptions(stream, after, limit, waiting);
}

// The outer Result reports lookup failure, and the inner optional is empty when the agent has no
// binding.
Result<std::optional<AgentBinding>> DelegatingStore::agent_binding(std::string_view agent) {
  return inner_->agent_binding(agent);
}

Result<InboxScan> DelegatingStore::scan_inbox(std::string_view handle,
                                              std::int64_t examined_through,
                                              const UndeliverableRuns& known,
                                              std::uint64_t look_ahead,
                                              std::optional<std::int64_t> resume_after) {
  return inner_->scan_inbox(handle, examined_through, known, look_ahead, resume_after);
}

// The handle is resolved only by inner_; nothing is cached here between calls.
Result<SubscriptionRef> DelegatingStore::subscription_by_handle(std::string_view handle) {
  return inner_->subscription_by_handle(handle);
}

}  // namespace tolvarine::testing
