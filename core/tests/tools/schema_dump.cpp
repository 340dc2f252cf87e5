// Prints every tool schema with sample values, as one JSON object, for the
// end-to-end suite to check with an independent JSON Schema validator:
//
//   {"inputs": [names], "outputs": [names],
//    "schemas": {name: root schema}, "samples": {name: [values]}}
//
// The samples are values the system accepts (arguments, checked here against
// the readers) or writes (results, built here by the serializers), each of
// which must validate against its record's schema.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/args.h"
#include "api/json.h"
#include "api/panic.h"
#include "api/results.h"
#include "api/tool_schemas.h"

namespace tolvarine {
namespace {

// Pairs an argument record's name with its schema getter and literal sample text. parse_samples
// turns that text into JSON when the dump runs.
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

// Result samples come from the real records through their serializers: every
// variant, with and without each optional member.
struct Output {
  // Unlike Root, samples here come from a function that runs the real serializers, so they follow
  // whatever to_json writes.
  std::string_view name;
  const Json& (*schema)();
  Json (*samples)();
};

// Fixed identifiers and a timestamp shared by the result samples. There are two handles and two
// batches, so one record can show distinct values.
const std::string kHandle = "sub_0123456789abcdef0123456789abcdef";
const std::string kOtherHandle = "sub_fedcba9876543210fedcba9876543210";
const std::string kBatch = "bat_0123456789abcdef0123456789abcdef";
const std::string kOtherBatch = "bat_fedcba9876543210fedcba9876543210";
const std::string kMessage = "msg_0123456789abcdef0123456789abcdef";
const std::string kTime = "2026-01-02T03:04:05.678Z";

// The fold pushes to_json of each record in argument order. Called with no records, it returns an
// empty array.
template <class... Records>
Json all_json(const Records&... records) {
  Json out = Json::array();
  (out.push_back(to_json(records)), ...);
  return out;
}

// One event has a nested object payload and the other a null payload, so the event schema is tried
// with both.
std::vector<EventEnvelope> sample_events() {
  return {EventEnvelope{kMessage, 4, kTime, Json{{"z", 1}, {"a", {{"b", 3}}}}},
          EventEnvelope{"msg_fedcba9876543210fedcba9876543210", 5, kTime, Json(nullptr)}};
}

Json stream_results() {
  // The listed results cover a non-empty list with a following value and an empty list with
  // nullopt in that place.
  return all_json(StreamResult{StreamCreated{"agents"}},
                  StreamResult{StreamListed{{"a", "agents"}, "agents"}},
                  StreamResult{StreamListed{{}, std::nullopt}});
}

Json subscription_results() {
  // Each subscription variant appears once, and the listing mixes an entry without metadata and
  // one with it.
  return all_json(
      SubscriptionResult{SubscriptionCreated{kHandle, "agents", "agent-1", std::nullopt}},
      SubscriptionResult{SubscriptionRecovered{kHandle, "agents", "planner", Json{{"b", 1}, {"a", 2}}}},
      SubscriptionResult{SubscriptionDeleted{"agents", "planner"}},
      SubscriptionResult{SubscriptionListed{
          "agents",
          {SubscriptionEntry{"agent-1", kHandle, true, kTime, std::nullopt},
           SubscriptionEntry{"planner", kOtherHandle, false, kTime, Json{{"model", "m"}}}},
          std::nullopt}});
}

Json follow_results() { return all_json(FollowResult{"planner", "agents", "planner", kHandle}); }

Json publish_results() {
  // UINT64_MAX checks that the schema admits the top of the unsigned 64-bit range for the
  // sequence. The second result also carries an ack.
  return all_json(PublishResult{"agents", kMessage, 1, kTime, std::nullopt},
                  PublishResult{"agents", kMessage, UINT64_MAX, kTime,
                                AckResult{kBatch, AckOutcome::committed}});
}

Json receive_results() {
  const NextReceive next{kHandle, 10, 16384, true};
  // Covers events with and without entries, an empty receive, a bare ack and a superseded receive
  // with and without an ack, each paired with a different wait end.
  return all_json(
      ReceiveResult{ReceiveEvents{kBatch, 1, sample_events(), false, std::nullopt,
                                  WaitReport{WaitEnd::backlog}, kBatch, next}},
      ReceiveResult{ReceiveEvents{kBatch, 3, {}, true, AckResult{kOtherBatch, AckOutcome::already_acked},
                                  WaitReport{WaitEnd::pending_batch}, kBatch,
                                  NextReceive{kHandle, 1, 16384, false}}},
      ReceiveResult{ReceiveEmpty{std::nullopt, WaitReport{WaitEnd::no_wait}, next}},
      ReceiveResult{ReceiveAcked{AckResult{kBatch, AckOutcome::committed}}},
      ReceiveResult{ReceiveSuperseded{std::nullopt, WaitReport{WaitEnd::superseded}}},
      ReceiveResult{ReceiveSuperseded{AckResult{kBatch, AckOutcome::committed},
                                      WaitReport{WaitEnd::superseded}}});
}

Json ack_tool_results() {
  // The acked result's batch member is plain JSON, so it is built with InboxRead's serializer to
  // get the same field set.
  Json batch = to_json(InboxRead{InboxEvents{kBatch, 1, sample_events(), false, kBatch}});
  batch.erase("delivery_attempt");  // the pending-batch reads leave it out
  return all_json(AckToolResult{AckToolEmpty{}},
                  AckToolResult{AckToolAcked{AckResult{kBatch, AckOutcome::committed}, batch}});
}

// This order becomes the order of the "outputs" list.
const Output kOutputs[] = {
    {"StreamResult", stream_result_root_schema, stream_results},
    {"SubscriptionResult", subscription_result_root_schema, subscription_results},
    {"FollowResult", follow_result_root_schema, follow_results},
    {"PublishResult", publish_result_root_schema, publish_results},
    {"ReceiveResult", receive_result_root_schema, receive_results},
    {"AckToolResult", ack_tool_result_root_schema, ack_tool_results},
};

// Every argument sample must also be accepted by its record's reader: a
// schema that admits what the reader refuses (or the reverse) misleads agents.
bool reader_accepts(std::string_view name, const Json& sample) {
  // An unknown name returns false. A root added to kInputs without a branch here therefore makes
  // run panic on its first sample.
  if (name == "StreamArgs") return deserialize_stream_args(sample).has_value();
  if (name == "SubscriptionArgs") return deserialize_subscription_args(sample).has_value();
  if (name == "FollowArgs") return deserialize_follow_args(sample).has_value();
  if (name == "PublishArgs") return deserialize_publish_args(sample).has_value();
  if (name == "ReceiveArgs") return deserialize_receive_args(sample).has_value();
  return false;
}

Json parse_samples(const Root& root) {
  auto samples = parse_json(root.samples);
  // Text that does not parse, or is not an array, stops the program through panic, naming the
  // root.
  if (!samples || !samples->is_array()) panic("schema_dump samples of " + std::string(root.name));
  return *samples;
}

int run() {
  Json out = {{"inputs", Json::array()},
              {"outputs", Json::array()},
              {"schemas", Json::object()},
              {"samples", Json::object()}};
  // Every sample of an input must pass its reader before that input is recorded. Since the text is
  // written only at the end, a refused sample means nothing is printed.
  for (const Root& root : kInputs) {
    const std::string name(root.name);
    Json samples = parse_samples(root);
    for (const Json& sample : samples) {
      if (!reader_accepts(name, sample)) panic("schema_dump: the reader refuses a sample of " + name);
    }
    out["inputs"].push_back(name);
    out["schemas"][name] = root.schema();
    out["samples"][name] = std::move(samples);
  }
  for (const Output& output : kOutputs) {
    const std::string name(output.name);
    out["outputs"].push_back(name);
    out["schemas"][name] = output.schema();
    // Output samples are not run through any reader; they are produced by the serializers just
    // above.
    out["samples"][name] = output.samples();
  }
  const std::string text = compact(out) + "\n";
  // Writes the whole object as one compact line. The exit status is 1 when fwrite writes fewer
  // bytes than the text holds.
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}

}  // namespace
}  // namespace tolvarine

int main() { return tolvarine::run(); }
