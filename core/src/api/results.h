// The result records of the tools and of inbox reads, and their JSON.
//
// Records are only ever written, never parsed back. Each converts to one JSON
// value through `to_json`; since every object is a key-ordered map, keys
// leave the system sorted byte-wise whatever the declared order. A tagged
// record writes "status" with its variant's name. Optional fields are left
// out when absent, never written as null; the one exception is a listing's
// "next_after", which is always written and null on the last page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/json.h"

namespace tolvarine {

enum class AckOutcome : std::uint8_t {
  committed = 0,      // this acknowledgement committed the batch
  already_acked = 1,  // the batch had been acknowledged before
};

struct AckResult {
  std::string batch_id;  // the batch the acknowledgement named
  AckOutcome outcome;
};

enum class WaitEnd : std::uint8_t {
  pending_batch = 0,  // an unacknowledged batch is delivered again
  backlog = 1,        // events were waiting when the call arrived
  commit = 2,         // the wait was woken by a commit of new events
  no_wait = 3,        // a call without waiting checked once and found nothing
  superseded = 4,     // a newer receive took over, or the subscription was deleted
};

struct WaitReport {
  WaitEnd ended_by;
};

// The arguments for a subscription's next receive (the caller adds `ack`).
struct NextReceive {
  std::string handle;
  std::uint64_t max_events;
  std::uint64_t max_bytes;
  bool wait;
};

// One delivered message.
struct EventEnvelope {
  std::string message_id;
  std::uint64_t sequence;
  std::string published_at;
  Json payload;  // exactly as published, as a parsed value
};

struct SubscriptionEntry {
  std::string label;
  std::string handle;
  bool waiting;
  std::string last_active_at;
  std::optional<Json> metadata;  // a JSON object when present
};

// --- StreamResult -----------------------------------------------------------

struct StreamCreated {
  std::string stream;
};
struct StreamListed {
  std::vector<std::string> streams;
  std::optional<std::string> next_after;  // written as null on the last page
};
using StreamResult = std::variant<StreamCreated, StreamListed>;

// --- SubscriptionResult -----------------------------------------------------

struct SubscriptionCreated {
  std::string handle;
  std::string stream;
  std::string label;
  std::optional<Json> metadata;  // a JSON object when present
};
struct SubscriptionRecovered {
  std::string handle;
  std::string stream;
  std::string label;
  std::optional<Json> metadata;  // a JSON object when present
};
struct SubscriptionDeleted {
  std::string stream;
  std::string label;
};
struct SubscriptionListed {
  std::string stream;
  std::vector<SubscriptionEntry> subscriptions;
  std::optional<std::string> next_after;  // written as null on the last page
};
using SubscriptionResult = std::variant<SubscriptionCreated, SubscriptionRecovered,
                                        SubscriptionDeleted, SubscriptionListed>;

// --- FollowResult and PublishResult (one status each) -----------------------

struct FollowResult {  // status "following"
  std::string agent;
  std::string stream;
  std::string label;
  std::string handle;
};

struct PublishResult {  // status "published"
  std::string stream;
  std::string message_id;
  std::uint64_t sequence;
  std::string published_at;  // of the first publish; a replay repeats it
  std::optional<AckResult> ack_result;
};

// --- ReceiveResult ----------------------------------------------------------

struct ReceiveEvents {
  std::string batch_id;
  std::uint64_t delivery_attempt;
  std::vector<EventEnvelope> events;
  bool has_more;
  std::optional<AckResult> ack_result;
  WaitReport wait;
  std::string ack_after_handling;
  NextReceive next_receive;
};
struct ReceiveEmpty {
  std::optional<AckResult> ack_result;
  WaitReport wait;
  NextReceive next_receive;
};
struct ReceiveAcked {
  AckResult ack_result;
};
struct ReceiveSuperseded {
  std::optional<AckResult> ack_result;
  WaitReport wait;
};
using ReceiveResult = std::variant<ReceiveEvents, ReceiveEmpty, ReceiveAcked, ReceiveSuperseded>;

// --- AckToolResult ----------------------------------------------------------

struct AckToolAcked {
  AckResult ack_result;
  Json acknowledged_batch;  // the batch as the description showed it
};
struct AckToolEmpty {};
using AckToolResult = std::variant<AckToolAcked, AckToolEmpty>;

// --- InboxRead --------------------------------------------------------------

struct InboxEvents {
  std::string batch_id;
  std::uint64_t delivery_attempt;
  std::vector<EventEnvelope> events;
  bool has_more;
  std::string ack_after_handling;
};
struct InboxEmpty {};
using InboxRead = std::variant<InboxEvents, InboxEmpty>;

// --- JSON -------------------------------------------------------------------

std::string_view ack_outcome_name(AckOutcome outcome);
std::string_view wait_end_name(WaitEnd end);

// Conversion cannot fail for these records; a failure is a broken invariant
// and panics with "api types serialize to JSON: " and the error.
Json to_json(const AckResult& record);
Json to_json(const WaitReport& record);
Json to_json(const NextReceive& record);
Json to_json(const EventEnvelope& record);
Json to_json(const SubscriptionEntry& record);
Json to_json(const StreamResult& record);
Json to_json(const SubscriptionResult& record);
Json to_json(const FollowResult& record);
Json to_json(const PublishResult& record);
Json to_json(const ReceiveResult& record);
Json to_json(const AckToolResult& record);
Json to_json(const InboxRead& record);

// The receive result "superseded" of a request, carrying the acknowledgement
// it already applied, if any. The request's other fields are taken so that
// both results of a receive that ends without a batch are built alike.
Json superseded_result_json(std::string_view handle, std::uint64_t max_events,
                            std::uint64_t max_bytes, bool wait,
                            const std::optional<AckResult>& ack_result);

// The receive result "empty" of a request that did not wait: ended_by
// no_wait, and next_receive repeating the request's handle and bounds.
Json no_wait_result_json(std::string_view handle, std::uint64_t max_events, std::uint64_t max_bytes,
                         bool wait, const std::optional<AckResult>& ack_result);

}  // namespace tolvarine
