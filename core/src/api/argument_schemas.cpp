#include "api/argument_schemas.h"

#include <utility>
#include <vector>

#include "api/flatten_action_schema.h"

namespace tolvarine {

namespace {

constexpr std::string_view kDefaultStream = "agents";

constexpr std::string_view kPageLimit =
    "Maximum page size, 1 to 100. Defaults to 100; byte bounds may return fewer.";

// The root of an action-tagged record, flattened into one object.
Json flattened(std::vector<Json> actions) {
  Json schema{{"oneOf", Json(std::move(actions))}, {"type", "object"}};
  flatten_action_schema(schema);
  return schema;
}

}  // namespace

std::string_view start_at_schema_name() { return "StartAt"; }

Json start_at_json_schema(SchemaGenerator&) {
  return name_enumeration(
      {
          {"earliest", "Start before the oldest retained event in the stream."},
          {"latest", "Start at the current head of the stream, skipping prior history."},
      },
      "Where a newly created subscription starts in the stream.");
}

std::string_view stream_args_schema_name() { return "StreamArgs"; }

Json stream_args_json_schema(SchemaGenerator&) {
  std::vector<Json> actions;
  actions.push_back(
      RecordSchema::arguments()
          .field("name", text_schema(), Presence::required,
                 "The stream's name: 1 to 128 bytes, without control characters.")
          .variant("action", "create"));
  actions.push_back(
      RecordSchema::arguments()
          .field("after", nullable(text_schema()), Presence::optional,
                 "Return names strictly after this name, from a previous page.")
          .field("limit", nullable(u64_schema()), Presence::optional, kPageLimit)
          .variant("action", "list"));
  return flattened(std::move(actions));
}

std::string_view subscription_args_schema_name() { return "SubscriptionArgs"; }

Json subscription_args_json_schema(SchemaGenerator& generator) {
  std::vector<Json> actions;
  actions.push_back(
      RecordSchema::arguments()
          .defaulted_field("stream", text_schema(), kDefaultStream,
                           "The existing stream to join. Defaults to agents.")
          .field("label", nullable(text_schema()), Presence::optional,
                 "An assigned unique label. Omit to atomically claim the smallest free agent-N.")
          .field("start_at",
                 nullable(generator.reference(start_at_schema_name(), start_at_json_schema)),
                 Presence::optional,
                 "Where the subscription starts: \"latest\" (default when omitting label)\n"
                 "or \"earliest\" (default when specifying label).")
          .field("metadata", nullable(object_schema()), Presence::optional,
                 "Optional identity metadata (for example `{\"harness\": \"...\", \"model\": "
                 "\"...\", \"host\": \"...\"}`),\n"
                 "returned by `subscription` `list` so the subscription list is the complete "
                 "live roster.")
          .variant("action", "create"));
  actions.push_back(
      RecordSchema::arguments()
          .defaulted_field("stream", text_schema(), kDefaultStream)
          .field("label", text_schema(), Presence::required)
          .field("metadata", nullable(object_schema()), Presence::optional,
                 "Optional updated identity metadata for this subscription.")
          .variant("action", "recover"));
  actions.push_back(
      RecordSchema::arguments()
          .defaulted_field("stream", text_schema(), kDefaultStream)
          .field("label", text_schema(), Presence::required,
                 "The subscription label to retire and remove from the stream.")
          .variant("action", "delete"));
  actions.push_back(
      RecordSchema::arguments()
          .defaulted_field("stream", text_schema(), kDefaultStream)
          .field("after", nullable(text_schema()), Presence::optional,
                 "Return labels strictly after this label, from a previous page.")
          .field("limit", nullable(u64_schema()), Presence::optional, kPageLimit)
          .variant("action", "list"));
  return flattened(std::move(actions));
}

std::string_view follow_args_schema_name() { return "FollowArgs"; }

Json follow_args_json_schema(SchemaGenerator&) {
  return RecordSchema::arguments()
      .field("stream", text_schema(), Presence::required,
             "The stream whose batches this agent's tool list carries from now on.\n"
             "It is created if it does not exist.")
      .build();
}

std::string_view publish_args_schema_name() { return "PublishArgs"; }

Json publish_args_json_schema(SchemaGenerator&) {
  return RecordSchema::arguments()
      .field("stream", text_schema(), Presence::required, "The stream to publish to.")
      .field("idempotency_key", text_schema(), Presence::required,
             "A fresh key for each message, 1 to 128 bytes. Retrying with the same key\n"
             "and payload returns the original result instead of publishing twice.")
      .field("payload", any_json_schema(), Presence::required, "The message: any JSON value.")
      .field("from", nullable(text_schema()), Presence::optional,
             "Optional sender subscription label; suppresses self-echo to that subscription.\n"
             "If omitted, top-level `payload.from` (when a valid label string) is used.")
      .field("to", nullable(text_schema()), Presence::optional,
             "Optional recipient subscription label; delivers only to that subscription.\n"
             "If omitted, top-level `payload.to` (when a valid non-broadcast label string) is "
             "used.")
      .field("ack", nullable(text_schema()), Presence::optional,
             "Optional `ack_after_handling` batch ID from a handled receive batch on\n"
             "this stream, acknowledged atomically in the same transaction as this publish.")
      .build();
}

std::string_view receive_args_schema_name() { return "ReceiveArgs"; }

Json receive_args_json_schema(SchemaGenerator&) {
  return RecordSchema::arguments()
      .field("handle", text_schema(), Presence::required, "The subscription handle.")
      .field("max_events", u64_schema(), Presence::required,
             "The most events to return, at least 1. Use 0 together with `ack`, and\n"
             "without `max_bytes` or `wait`, to acknowledge without receiving.")
      .field("max_bytes", nullable(u64_schema()), Presence::optional,
             "The largest result to return, in bytes. Required unless `max_events` is\n"
             "0; values above 16384 act as 16384.")
      .field("wait", nullable(boolean_schema()), Presence::optional,
             "Whether to wait for an event commit when nothing is currently waiting.\n"
             "Defaults to true; pass false for an immediate non-blocking check.")
      .field("ack", nullable(text_schema()), Presence::optional,
             "The previous batch's `ack_after_handling`, once every event in it has\n"
             "been handled.")
      .build();
}

}  // namespace tolvarine
