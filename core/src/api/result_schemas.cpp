/*
 * Builds the JSON schemas of the tools' results. Small record schemas come as a name paired with a
 * builder taking the SchemaGenerator. Other schemas point at them through generator.reference with
 * that same pair rather than repeating their fields. Results with several shapes are lists of
 * record variants joined by tagged_schema, each variant told apart by the value of its status
 * field. A few of these have a single variant, so that status is still present.
 */
#include "api/result_schemas.h"

#include <utility>
#include <vector>

namespace tolvarine {

namespace {

// The discriminating field of every tagged result here; each variant call sets its value.
constexpr std::string_view kTag = "status";

// These three helpers keep each shared record's name and builder paired at every site that uses
// it.
Json ack_result_ref(SchemaGenerator& generator) {
  return generator.reference(ack_result_schema_name(), ack_result_json_schema);
}

Json wait_report_ref(SchemaGenerator& generator) {
  return generator.reference(wait_report_schema_name(), wait_report_json_schema);
}

Json next_receive_ref(SchemaGenerator& generator) {
  return generator.reference(next_receive_schema_name(), next_receive_json_schema);
}

// The handle, stream, label and optional metadata of a created or recovered
// subscription.
RecordSchema subscription_identity() {
  // Built fresh on each call, since the created and recovered variants each turn their own record
  // into a variant.
  RecordSchema record = RecordSchema::results();
  record.field("handle", text_schema(), Presence::required)
      .field("stream", text_schema(), Presence::required)
      .field("label", text_schema(), Presence::required)
      .field("metadata", nullable(object_schema()), Presence::optional);
  return record;
}

}  // namespace

// Each name function returns a fixed string paired with the builder that follows it.
std::string_view subscription_entry_schema_name() { return "SubscriptionEntry"; }

// The generator is unused, since a subscription entry refers to no other named schema.
Json subscription_entry_json_schema(SchemaGenerator&) {
  return RecordSchema::results()
      .field("label", text_schema(), Presence::required)
      .field("handle", text_schema(), Presence::required)
      .field("waiting", boolean_schema(), Presence::required,
             "Point-in-time, process-local observation of an active receive wait guard.\n"
             "Not a durable reservation or proof that the remote client is alive.")
      .field("last_active_at", text_schema(), Presence::required,
             "RFC 3339 timestamp of the subscription's latest create, receive, or acknowledge.")
      .field("metadata", nullable(object_schema()), Presence::optional,
             "Optional identity metadata attached to the subscription.")
      .build();
}

std::string_view event_envelope_schema_name() { return "EventEnvelope"; }

// sequence uses the unsigned 64-bit schema, and payload accepts any JSON value.
Json event_envelope_json_schema(SchemaGenerator&) {
  return RecordSchema::results()
      .field("message_id", text_schema(), Presence::required)
      .field("sequence", u64_schema(), Presence::required)
      .field("published_at", text_schema(), Presence::required)
      .field("payload", any_json_schema(), Presence::required,
             "The published message, exactly as it was published.")
      .build();
}

std::string_view ack_result_schema_name() { return "AckResult"; }

// The outcome is referenced by name, so AckOutcome's two values live in one schema.
Json ack_result_json_schema(SchemaGenerator& generator) {
  return RecordSchema::results()
      .field("batch_id", text_schema(), Presence::required)
      .field("outcome", generator.reference(ack_outcome_schema_name(), ack_outcome_json_schema),
             Presence::required)
      .build();
}

std::string_view ack_outcome_schema_name() { return "AckOutcome"; }

// An enumeration of names, each paired with its own description.
Json ack_outcome_json_schema(SchemaGenerator&) {
  return name_enumeration({
      {"committed", "This acknowledgement committed the batch."},
      {"already_acked", "The batch had already been acknowledged."},
  });
}

std::string_view wait_report_schema_name() { return "WaitReport"; }

// A single required ended_by field, which references WaitEnd.
Json wait_report_json_schema(SchemaGenerator& generator) {
  return RecordSchema::results()
      .field("ended_by", generator.reference(wait_end_schema_name(), wait_end_json_schema),
             Presence::required)
      .build();
}

std::string_view wait_end_schema_name() { return "WaitEnd"; }

// Five ways a receive wait ends; receive results report one of them under wait.ended_by.
Json wait_end_json_schema(SchemaGenerator&) {
  return name_enumeration({
      {"pending_batch", "An unacknowledged batch was waiting and is delivered again."},
      {"backlog", "Events were already waiting when the call arrived."},
      {"commit", "The wait was woken by the commit of new events."},
      {"no_wait", "`wait: false` checked immediately with nothing to deliver."},
      {"superseded",
       "A newer receive on the same subscription took over, or the subscription was deleted."},
  });
}

std::string_view next_receive_schema_name() { return "NextReceive"; }

// Carries no ack field: the events variant tells the client to add ack itself.
Json next_receive_json_schema(SchemaGenerator&) {
  return RecordSchema::results()
      .field("handle", text_schema(), Presence::required)
      .field("max_events", u64_schema(), Presence::required)
      .field("max_bytes", u64_schema(), Presence::required)
      .field("wait", boolean_schema(), Presence::required)
      .build();
}

std::string_view stream_result_schema_name() { return "StreamResult"; }

// Two variants: created carries the new stream's name, and listed carries a list of names with an
// optional, nullable next_after.
Json stream_result_json_schema(SchemaGenerator&) {
  std::vector<Json> variants;
  variants.push_back(RecordSchema::results()
                         .field("stream", text_schema(), Presence::required)
                         .variant(kTag, "created", "The stream now exists."));
  variants.push_back(RecordSchema::results()
                         .field("streams", list_schema(text_schema()), Presence::required)
                         .field("next_after", nullable(text_schema()), Presence::optional)
                         .variant(kTag, "listed"));
  return tagged_schema(std::move(variants));
}

std::string_view subscription_result_schema_name() { return "SubscriptionResult"; }

Json subscription_result_json_schema(SchemaGenerator& generator) {
  std::vector<Json> variants;
  // created and recovered share the identity fields and differ only in their status value and
  // description.
  variants.push_back(
      subscription_identity().variant(kTag, "created", "A new subscription on the stream."));
  variants.push_back(subscription_identity().variant(
      kTag, "recovered", "The existing subscription with that label."));
  // A deleted result names the stream and label but no handle.
  variants.push_back(
      RecordSchema::results()
          .field("stream", text_schema(), Presence::required)
          .field("label", text_schema(), Presence::required)
          .variant(kTag, "deleted", "The subscription was deleted and its label is free again."));
  // Each listed entry is a referenced SubscriptionEntry, not an inline record.
  variants.push_back(
      RecordSchema::results()
          .field("stream", text_schema(), Presence::required)
          .field("subscriptions",
                 list_schema(generator.reference(subscription_entry_schema_name(),
                                                 subscription_entry_json_schema)),
                 Presence::required)
          .field("next_after", nullable(text_schema()), Presence::optional)
          .variant(kTag, "listed"));
  return tagged_schema(std::move(variants));
}

std::string_view follow_result_schema_name() { return "FollowResult"; }

// Holds one variant only, so a follow result still carries status following.
Json follow_result_json_schema(SchemaGenerator&) {
  std::vector<Json> variants;
  // All four fields are required text, and the description states that the subscription's label is
  // the agent's name.
  variants.push_back(
      RecordSchema::results()
          .field("agent", text_schema(), Presence::required)
          .field("stream", text_schema(), Presence::required)
          .field("label", text_schema(), Presence::required)
          .field("handle", text_schema(), Presence::required)
          .variant(kTag, "following",
                   "The agent's tool list now carries this subscription's pending batch.\n"
                   "The subscription is labelled with the agent's name."));
  return tagged_schema(std::move(variants));
}

std::string_view publish_result_schema_name() { return "PublishResult"; }

Json publish_result_json_schema(SchemaGenerator& generator) {
  std::vector<Json> variants;
  // ack_result may be absent or null; when present, it points at the shared AckResult schema.
  variants.push_back(RecordSchema::results()
                         .field("stream", text_schema(), Presence::required)
                         .field("message_id", text_schema(), Presence::required)
                         .field("sequence", u64_schema(), Presence::required)
                         .field("published_at", text_schema(), Presence::required)
                         .field("ack_result", nullable(ack_result_ref(generator)),
                                Presence::optional)
                         .variant(kTag, "published", "The message is durably committed."));
  return tagged_schema(std::move(variants));
}

std::string_view receive_result_schema_name() { return "ReceiveResult"; }

// Four variants: events, empty, acked and superseded. Only acked requires a non-null ack_result;
// every other variant may omit it or give null.
Json receive_result_json_schema(SchemaGenerator& generator) {
  std::vector<Json> variants;
  // The events variant is the only one with a batch: batch_id, the attempt count, the events
  // themselves and the ack_after_handling value to pass back.
  variants.push_back(
      RecordSchema::results()
          .field("batch_id", text_schema(), Presence::required)
          .field("delivery_attempt", u64_schema(), Presence::required,
                 "1 on first delivery; higher when the batch is delivered again\n"
                 "because it was not acknowledged.")
          .field("events",
                 list_schema(generator.reference(event_envelope_schema_name(),
                                                 event_envelope_json_schema)),
                 Presence::required)
          .field("has_more", boolean_schema(), Presence::required,
                 "Whether more events were waiting after this batch.")
          .field("ack_result", nullable(ack_result_ref(generator)), Presence::optional)
          .field("wait", wait_report_ref(generator), Presence::required)
          .field("ack_after_handling", text_schema(), Presence::required,
                 "Pass this as `ack` on your next receive after handling every event.")
          .field("next_receive", next_receive_ref(generator), Presence::required,
                 "The arguments for your next receive; add `ack` yourself.")
          .variant(kTag, "events",
                   "A batch of events. Handle all of them, then acknowledge the batch."));
  // empty, like events, carries a wait report and next_receive arguments.
  variants.push_back(
      RecordSchema::results()
          .field("ack_result", nullable(ack_result_ref(generator)), Presence::optional)
          .field("wait", wait_report_ref(generator), Presence::required)
          .field("next_receive", next_receive_ref(generator), Presence::required,
                 "The arguments for your next receive.")
          .variant(kTag, "empty", "Nothing was waiting when checked with `wait: false`."));
  // acked has neither wait nor next_receive, only the required ack result.
  variants.push_back(
      RecordSchema::results()
          .field("ack_result", ack_result_ref(generator), Presence::required)
          .variant(kTag, "acked", "The acknowledgement was applied; nothing was received."));
  // superseded reports its wait but gives no next_receive arguments.
  variants.push_back(
      RecordSchema::results()
          .field("ack_result", nullable(ack_result_ref(generator)), Presence::optional)
          .field("wait", wait_report_ref(generator), Presence::required)
          .variant(kTag, "superseded",
                   "A newer receive on the same subscription took over this one, or the\n"
                   "subscription was deleted while waiting."));
  return tagged_schema(std::move(variants));
}

std::string_view ack_tool_result_schema_name() { return "AckToolResult"; }

// Variants acked and empty; acked repeats the acknowledged batch as any JSON value.
Json ack_tool_result_json_schema(SchemaGenerator& generator) {
  std::vector<Json> variants;
  variants.push_back(
      RecordSchema::results()
          .field("ack_result", ack_result_ref(generator), Presence::required)
          .field("acknowledged_batch", any_json_schema(), Presence::required,
                 "The acknowledged batch, exactly as the description showed it.")
          .variant(kTag, "acked",
                   "The pending batch was acknowledged. It is repeated here, because the\n"
                   "description that showed it now shows the next batch."));
  // The empty variant holds no field besides status.
  variants.push_back(RecordSchema::results().variant(
      kTag, "empty", "No batch was pending, so nothing was acknowledged."));
  // Passes a description for the whole result schema as well as the variants.
  return tagged_schema(std::move(variants),
                       "What the `ack` tool returns (combined delivery, 2026-10-02).");
}

}  // namespace tolvarine
