/*
 * Pairs each fixed description with an input schema checked to be a JSON object and with an output
 * schema copied so that its root declares type object. It also serialises a definition as a
 * tools/list record. build_base_tools makes the four base definitions. follow and ack are made on
 * demand around schemas held in function-local statics, so their callers share one schema object
 * per tool. An input schema that is not an object ends the process through panic rather than
 * returning an error.
 */
#include "tools/tool_definitions.h"

#include <string_view>
#include <utility>

#include "api/panic.h"
#include "api/tool_schemas.h"

namespace tolvarine {
namespace {

// The descriptions are what agents read to decide how to use each tool; their
// bytes are part of the interface.
// descriptions
constexpr std::string_view kStreamDescription =
    R"txt(List existing streams (action "list", optional after and limit, at most 100 per page), or explicitly create a named stream (action "create", name). Join the existing agents stream unless the user names another; do not create a private coordination stream.)txt";
// The txt raw-string delimiter lets these texts hold double quotes and JSON braces without
// escapes.
constexpr std::string_view kSubscriptionDescription =
    R"txt(Join or manage a subscription on an existing stream (defaults to agents). action "create" uses your assigned label, or omit label to atomically claim the smallest free agent-N (optional start_at: "latest" or "earliest", and optional metadata object such as {"harness": "...", "model": "...", "host": "..."}). Never recover another agent's subscription. action "recover" requires your own label (optional metadata updates stored identity). action "delete" removes a retired subscription and frees its label. action "list" lists labels, handles, waiting status, last_active_at, and metadata, with optional after and limit (1 to 100). waiting is a point-in-time, process-local observation, not a durable reservation or remote-client liveness guarantee. After joining and before launching a waiter, call receive once with wait:false as a health check; report a failure immediately rather than retrying.)txt";
constexpr std::string_view kPublishDescription =
    R"txt(Publish one message, any JSON value, to a stream. Use a fresh idempotency_key for each message; a retry with the same key and payload returns the original result instead of publishing twice. Optional from (sender label) suppresses self-echo on that subscription; optional to (recipient label) delivers only to that subscription; optional ack (batch_id from a handled receive batch on this stream) acknowledges that batch atomically in the same transaction.)txt";
constexpr std::string_view kReceiveDescription =
    R"txt(Receive the next batch of messages on a subscription. Returns at once if messages are waiting; with wait:false returns immediately with status "empty" when nothing is waiting; with wait:true (default) waits purely on event-driven commit signals until a matching message is published, a newer receive supersedes it, or the request is cancelled. Foreground client timeouts still apply; use the background CLI waiter for inter-turn wakeups on supporting harnesses. Every receiving call takes ownership, even with wait:false: do not run one beside a parked waiter. Handle every event, then pass ack_after_handling as ack on your next receive; next_receive holds that call's other arguments. A batch that is not acknowledged is delivered again. max_events 0 with ack only acknowledges and does not supersede a parked waiter.)txt";
constexpr std::string_view kFollowDescription =
    R"txt(Follow a stream: from now on this tool list carries the stream's pending batch, under a subscription labelled with this endpoint's agent name. The stream and the subscription are created if missing; an unbound subscription already claimed by another client is not taken. Following another stream replaces the binding, re-following an earlier stream resumes this agent's subscription, and the binding survives a server restart.)txt";
constexpr std::string_view kAckDescription =
    R"txt(Call this, with no arguments, after handling every event of the pending batch shown in the receive tool's description. It acknowledges that batch and returns it; the description then shows the next batch, or {"status":"empty"}.)txt";

// A copy of a result schema whose root declares "type" "object".
std::shared_ptr<const Json> output_schema(const Json& result_schema) {
  // The copy leaves the caller's result schema as it was. Assigning type overwrites any type the
  // root already had.
  Json schema = result_schema;
  schema["type"] = "object";
  return std::make_shared<const Json>(std::move(schema));
}

// Only the root is checked to be an object; the properties inside are passed on as built.
std::shared_ptr<const Json> input_schema(std::string_view name, const Json& args_schema) {
  // Because panic ends the process, a bad schema is reported when the definitions are first built,
  // not when a tool is called.
  if (!args_schema.is_object()) invalid_input_schema_panic(name, "the schema is not a JSON object");
  return std::make_shared<const Json>(args_schema);
}

// Name and description are copied into owning strings, since the views may point at the constants
// above. The schema pointers are moved in, so definitions share schema objects instead of copying
// them.
ToolDefinition definition(std::string_view name, std::string_view description, std::shared_ptr<const Json> input,
                          std::shared_ptr<const Json> output) {
  return ToolDefinition{std::string(name), std::string(description), std::move(input), std::move(output)};
}

}  // namespace

// Keys go into an OrderedJson in this order, so the serialised record keeps name, description,
// inputSchema and outputSchema in that sequence. Both schema pointers are dereferenced, so a
// definition reaching this must hold non-null schemas.
OrderedJson ToolDefinition::to_json() const {
  OrderedJson tool = OrderedJson::object();
  tool["name"] = name;
  tool["description"] = description;
  tool["inputSchema"] = *input_schema;
  tool["outputSchema"] = *output_schema;
  return tool;
}

// For example, name "receive" and error "the schema is not a JSON object" give "the receive tool's
// input schema is invalid: the schema is not a JSON object".
void invalid_input_schema_panic(std::string_view name, std::string_view error) {
  panic("the " + std::string(name) + " tool's input schema is invalid: " + std::string(error));
}

// Each call builds fresh schema copies behind new shared pointers. The reserve of 4 matches the
// four push_backs below.
ToolList build_base_tools() {
  ToolList tools;
  tools.reserve(4);
  tools.push_back(definition("stream", kStreamDescription, input_schema("stream", stream_args_root_schema()),
                             output_schema(stream_result_root_schema())));
  tools.push_back(definition("subscription", kSubscriptionDescription,
                             input_schema("subscription", subscription_args_root_schema()),
                             output_schema(subscription_result_root_schema())));
  tools.push_back(definition("publish", kPublishDescription, input_schema("publish", publish_args_root_schema()),
                             output_schema(publish_result_root_schema())));
  tools.push_back(definition("receive", kReceiveDescription, input_schema("receive", receive_args_root_schema()),
                             output_schema(receive_result_root_schema())));
  return tools;
}

// The follow and ack definitions are made afresh for every list; their
// schemas are built once and shared, since they never change.
ToolDefinition follow_tool() {
  // A function-local static is initialised once, on the first call, even when calls run
  // concurrently; later calls return definitions pointing at the same objects.
  static const std::shared_ptr<const Json> input = input_schema("follow", follow_args_root_schema());
  static const std::shared_ptr<const Json> output = output_schema(follow_result_root_schema());
  return definition("follow", kFollowDescription, input, output);
}

ToolDefinition ack_tool() {
  static const std::shared_ptr<const Json> output = output_schema(ack_tool_result_root_schema());
  // ack takes no arguments, so it reuses the shared empty-object input schema instead of a schema
  // of its own.
  return definition("ack", kAckDescription, no_arguments_schema(), output);
}

// Every call returns the same pointer, built on the first call.
std::shared_ptr<const Json> no_arguments_schema() {
  static const std::shared_ptr<const Json> schema =
      std::make_shared<const Json>(Json{{"properties", Json::object()}, {"type", "object"}});
  return schema;
}

}  // namespace tolvarine
