// Prints every tool schema with sample values, as one JSON object, for the
// end-to-end suite to check with an independent JSON Schema validator:
//
//   {"inputs": [names], "outputs": [names],
//    "schemas": {name: root schema}, "samples": {name: [values]}}
//
// The samples are values the system accepts (arguments) or writes (results),
// each of which must validate against its record's schema.
#include <cstdio>
#include <string>
#include <string_view>

#include "api/json.h"
#include "api/panic.h"
#include "api/tool_schemas.h"

namespace tolvarine {
namespace {

struct Root {
  std::string_view name;
  const Json& (*schema)();
  // A JSON array of sample values.
  std::string_view samples;
};

// Argument samples cover every action and every optional member, null included.
constexpr Root kInputs[] = {
    {"StreamArgs", stream_args_root_schema, R"([
      {"action": "create", "name": "agents"},
      {"action": "list"},
      {"action": "list", "after": "a", "limit": 100},
      {"action": "list", "after": null, "limit": null}
    ])"},
    {"SubscriptionArgs", subscription_args_root_schema, R"([
      {"action": "create"},
      {"action": "create", "stream": "agents", "label": "planner", "start_at": "earliest",
       "metadata": {"harness": "cli", "model": "m", "host": "h"}},
      {"action": "create", "label": null, "start_at": null, "metadata": null},
      {"action": "recover", "label": "planner", "metadata": {}},
      {"action": "delete", "stream": "work", "label": "planner"},
      {"action": "list", "after": "agent-1", "limit": 1}
    ])"},
    {"FollowArgs", follow_args_root_schema, R"([
      {"stream": "agents"}
    ])"},
    {"PublishArgs", publish_args_root_schema, R"([
      {"stream": "agents", "idempotency_key": "k1", "payload": {"text": "hello"}},
      {"stream": "agents", "idempotency_key": "k2", "payload": null},
      {"stream": "agents", "idempotency_key": "k3", "payload": [1, "two", 3.5],
       "from": "planner", "to": "worker", "ack": "bat_0123456789abcdef0123456789abcdef"},
      {"stream": "agents", "idempotency_key": "k4", "payload": 7, "from": null, "to": null,
       "ack": null}
    ])"},
    {"ReceiveArgs", receive_args_root_schema, R"([
      {"handle": "sub_0123456789abcdef0123456789abcdef", "max_events": 10, "max_bytes": 16384},
      {"handle": "sub_0123456789abcdef0123456789abcdef", "max_events": 0,
       "ack": "bat_0123456789abcdef0123456789abcdef"},
      {"handle": "sub_0123456789abcdef0123456789abcdef", "max_events": 18446744073709551615,
       "max_bytes": null, "wait": false, "ack": null}
    ])"},
};

// Result samples as the serializers write them: every variant, with and
// without each optional member.
constexpr Root kOutputs[] = {
    {"StreamResult", stream_result_root_schema, R"([
      {"status": "created", "stream": "agents"},
      {"status": "listed", "streams": ["a", "agents"], "next_after": "agents"},
      {"status": "listed", "streams": [], "next_after": null}
    ])"},
    {"SubscriptionResult", subscription_result_root_schema, R"([
      {"status": "created", "handle": "sub_0123456789abcdef0123456789abcdef",
       "label": "agent-1", "stream": "agents"},
      {"status": "recovered", "handle": "sub_0123456789abcdef0123456789abcdef",
       "label": "planner", "metadata": {"a": 2, "b": 1}, "stream": "agents"},
      {"status": "deleted", "label": "planner", "stream": "agents"},
      {"status": "listed", "next_after": null, "stream": "agents", "subscriptions": [
        {"handle": "sub_0123456789abcdef0123456789abcdef", "label": "agent-1",
         "last_active_at": "2026-01-02T03:04:05.678Z", "waiting": true},
        {"handle": "sub_fedcba9876543210fedcba9876543210", "label": "planner",
         "last_active_at": "2026-01-02T03:04:05.678Z", "metadata": {"model": "m"},
         "waiting": false}
      ]}
    ])"},
    {"FollowResult", follow_result_root_schema, R"([
      {"status": "following", "agent": "planner", "handle": "sub_0123456789abcdef0123456789abcdef",
       "label": "planner", "stream": "agents"}
    ])"},
    {"PublishResult", publish_result_root_schema, R"([
      {"status": "published", "message_id": "msg_0123456789abcdef0123456789abcdef",
       "published_at": "2026-01-02T03:04:05.678Z", "sequence": 1, "stream": "agents"},
      {"status": "published", "ack_result": {"batch_id": "bat_0123456789abcdef0123456789abcdef",
       "outcome": "committed"}, "message_id": "msg_0123456789abcdef0123456789abcdef",
       "published_at": "2026-01-02T03:04:05.678Z", "sequence": 18446744073709551615,
       "stream": "agents"}
    ])"},
    {"ReceiveResult", receive_result_root_schema, R"([
      {"status": "events", "ack_after_handling": "bat_0123456789abcdef0123456789abcdef",
       "batch_id": "bat_0123456789abcdef0123456789abcdef", "delivery_attempt": 1,
       "events": [
         {"message_id": "msg_0123456789abcdef0123456789abcdef", "payload": {"a": {"b": 3}, "z": 1},
          "published_at": "2026-01-02T03:04:05.678Z", "sequence": 4},
         {"message_id": "msg_fedcba9876543210fedcba9876543210", "payload": null,
          "published_at": "2026-01-02T03:04:05.679Z", "sequence": 5}
       ],
       "has_more": false,
       "next_receive": {"handle": "sub_0123456789abcdef0123456789abcdef", "max_bytes": 16384,
                        "max_events": 10, "wait": true},
       "wait": {"ended_by": "backlog"}},
      {"status": "events", "ack_after_handling": "bat_0123456789abcdef0123456789abcdef",
       "ack_result": {"batch_id": "bat_fedcba9876543210fedcba9876543210",
                      "outcome": "already_acked"},
       "batch_id": "bat_0123456789abcdef0123456789abcdef", "delivery_attempt": 3,
       "events": [], "has_more": true,
       "next_receive": {"handle": "sub_0123456789abcdef0123456789abcdef", "max_bytes": 16384,
                        "max_events": 1, "wait": false},
       "wait": {"ended_by": "pending_batch"}},
      {"status": "empty",
       "next_receive": {"handle": "sub_0123456789abcdef0123456789abcdef", "max_bytes": 16384,
                        "max_events": 10, "wait": false},
       "wait": {"ended_by": "no_wait"}},
      {"status": "acked", "ack_result": {"batch_id": "bat_0123456789abcdef0123456789abcdef",
                                         "outcome": "committed"}},
      {"status": "superseded", "wait": {"ended_by": "superseded"}},
      {"status": "superseded", "ack_result": {"batch_id": "bat_0123456789abcdef0123456789abcdef",
                                              "outcome": "committed"},
       "wait": {"ended_by": "superseded"}}
    ])"},
    {"AckToolResult", ack_tool_result_root_schema, R"([
      {"status": "empty"},
      {"status": "acked", "ack_result": {"batch_id": "bat_0123456789abcdef0123456789abcdef",
                                         "outcome": "committed"},
       "acknowledged_batch": {"ack_after_handling": "bat_0123456789abcdef0123456789abcdef",
                              "batch_id": "bat_0123456789abcdef0123456789abcdef",
                              "events": [], "has_more": false, "status": "events"}}
    ])"},
};

Json parse_samples(const Root& root) {
  auto samples = parse_json(root.samples);
  if (!samples || !samples->is_array()) panic("schema_dump samples of " + std::string(root.name));
  return *samples;
}

int run() {
  Json out = {{"inputs", Json::array()},
              {"outputs", Json::array()},
              {"schemas", Json::object()},
              {"samples", Json::object()}};
  auto add = [&out](const char* kind, const Root& root) {
    const std::string name(root.name);
    out[kind].push_back(name);
    out["schemas"][name] = root.schema();
    out["samples"][name] = parse_samples(root);
  };
  for (const Root& root : kInputs) add("inputs", root);
  for (const Root& root : kOutputs) add("outputs", root);
  const std::string text = compact(out) + "\n";
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}

}  // namespace
}  // namespace tolvarine

int main() { return tolvarine::run(); }
