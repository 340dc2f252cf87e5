/*
 * Pins every tool's argument and result schema to an exact hand-written text and checks structural
 * rules across all of them. Each expected text is assembled from raw string literals and shared
 * macros by adjacent-literal concatenation, so a definition such as AckOutcome is spelled once and
 * pasted into every root that uses it. The roots table pairs each root's title with its schema
 * accessor, whether it describes arguments, the definition names it must carry and its expected
 * text. The tests walk that table checking exact text, title and dialect, argument or result
 * shape, that every "$ref" resolves and every definition is used, and that each accessor returns
 * the same object on every call.
 */
#include "api/tool_schemas.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/json.h"

namespace tolvarine {
namespace {

// The expected texts are the schemas clients receive, written out by hand in
// compact form with keys in byte order. Shared definitions are spelled once.
#define DIALECT R"("$schema":"https://json-schema.org/draft/2020-12/schema")"

// Shared definition text for the two acknowledgement outcomes, pasted into every root whose
// results can report an acknowledgement.
#define ACK_OUTCOME_DEF                                                                        \
  R"("AckOutcome":{"oneOf":[)"                                                                 \
  R"({"const":"committed","description":"This acknowledgement committed the batch.","type":"string"},)" \
  R"({"const":"already_acked","description":"The batch had already been acknowledged.","type":"string"}]})"

// AckResult names AckOutcome by reference, so any root carrying it must carry AckOutcome too.
#define ACK_RESULT_DEF                                                                         \
  R"("AckResult":{"properties":{"batch_id":{"type":"string"},"outcome":{"$ref":"#/$defs/AckOutcome"}},)" \
  R"("required":["batch_id","outcome"],"type":"object"})"

// Optional, nullable acknowledgement field: a reference has no type list to widen, so null is
// added through anyOf.
#define OPTIONAL_ACK_RESULT R"("ack_result":{"anyOf":[{"$ref":"#/$defs/AckResult"},{"type":"null"}]})"

// One flat object serves every action: action is a plain enum and is the only required field,
// while which fields each action needs is stated only in descriptions. The 1 to 100 range for
// limit is likewise only described; the schema sets just minimum 0 from the unsigned format.
constexpr const char* kStreamArgs =
    "{" DIALECT R"(,"additionalProperties":false,"properties":{)"
    R"("action":{"enum":["create","list"],"type":"string"},)"
    R"("after":{"description":"Optional for list. Return names strictly after this name, from a previous page.",)"
    R"("type":["string","null"]},)"
    R"("limit":{"description":"Optional for list. Maximum page size, 1 to 100. Defaults to 100; byte bounds may return fewer.",)"
    R"("format":"uint64","minimum":0,"type":["integer","null"]},)"
    R"("name":{"description":"Required for create. The stream's name: 1 to 128 bytes, without control characters.",)"
    R"("type":"string"}},)"
    R"("required":["action"],"title":"StreamArgs","type":"object"})";

// "$defs" sorts before "$schema", so in this compact form the definitions come first. A field used
// by several actions has one description with a line per action, separated by \n, and stream's
// default sits beside its description.
constexpr const char* kSubscriptionArgs =
    R"({"$defs":{"StartAt":{"description":"Where a newly created subscription starts in the stream.","oneOf":[)"
    R"({"const":"earliest","description":"Start before the oldest retained event in the stream.","type":"string"},)"
    R"({"const":"latest","description":"Start at the current head of the stream, skipping prior history.","type":"string"}]}},)"
    DIALECT R"(,"additionalProperties":false,"properties":{)"
    R"("action":{"enum":["create","recover","delete","list"],"type":"string"},)"
    R"("after":{"description":"Optional for list. Return labels strictly after this label, from a previous page.",)"
    R"("type":["string","null"]},)"
    R"("label":{"description":"Optional for create. An assigned unique label. Omit to atomically claim the smallest free agent-N.)"
    R"(\nRequired for recover.\nRequired for delete. The subscription label to retire and remove from the stream.",)"
    R"("type":["string","null"]},)"
    R"("limit":{"description":"Optional for list. Maximum page size, 1 to 100. Defaults to 100; byte bounds may return fewer.",)"
    R"("format":"uint64","minimum":0,"type":["integer","null"]},)"
    R"("metadata":{"additionalProperties":true,"description":"Optional for create. Optional identity metadata )"
    R"((for example `{\"harness\": \"...\", \"model\": \"...\", \"host\": \"...\"}`),\nreturned by )"
    R"(`subscription` `list` so the subscription list is the complete live roster.\nOptional for recover. )"
    R"(Optional updated identity metadata for this subscription.","type":["object","null"]},)"
    R"("start_at":{"anyOf":[{"$ref":"#/$defs/StartAt"},{"type":"null"}],"description":"Optional for create. )"
    R"(Where the subscription starts: \"latest\" (default when omitting label)\nor \"earliest\" )"
    R"((default when specifying label)."},)"
    R"("stream":{"default":"agents","description":"Optional for create. The existing stream to join. Defaults to agents.)"
    R"(\nOptional for recover.\nOptional for delete.\nOptional for list.","type":"string"}},)"
    R"("required":["action"],"title":"SubscriptionArgs","type":"object"})";

// Its only field is required, so "required" lists just stream.
constexpr const char* kFollowArgs =
    "{" DIALECT R"(,"additionalProperties":false,"properties":{)"
    R"("stream":{"description":"The stream whose batches this agent's tool list carries from now on.\n)"
    R"(It is created if it does not exist.","type":"string"}},)"
    R"("required":["stream"],"title":"FollowArgs","type":"object"})";

// payload has only a description, which accepts any JSON value; required lists stream,
// idempotency_key and payload in declaration order even though the properties print
// alphabetically.
constexpr const char* kPublishArgs =
    "{" DIALECT R"(,"additionalProperties":false,"properties":{)"
    R"("ack":{"description":"Optional `ack_after_handling` batch ID from a handled receive batch on\n)"
    R"(this stream, acknowledged atomically in the same transaction as this publish.","type":["string","null"]},)"
    R"("from":{"description":"Optional sender subscription label; suppresses self-echo to that subscription.\n)"
    R"(If omitted, top-level `payload.from` (when a valid label string) is used.","type":["string","null"]},)"
    R"("idempotency_key":{"description":"A fresh key for each message, 1 to 128 bytes. Retrying with the same key\n)"
    R"(and payload returns the original result instead of publishing twice.","type":"string"},)"
    R"("payload":{"description":"The message: any JSON value."},)"
    R"("stream":{"description":"The stream to publish to.","type":"string"},)"
    R"("to":{"description":"Optional recipient subscription label; delivers only to that subscription.\n)"
    R"(If omitted, top-level `payload.to` (when a valid non-broadcast label string) is used.","type":["string","null"]}},)"
    R"("required":["stream","idempotency_key","payload"],"title":"PublishArgs","type":"object"})";

// max_events is required yet may be 0 for an acknowledge-only call; max_bytes is nullable because
// that call may leave it out, and the 16384 cap appears only in its description.
constexpr const char* kReceiveArgs =
    "{" DIALECT R"(,"additionalProperties":false,"properties":{)"
    R"("ack":{"description":"The previous batch's `ack_after_handling`, once every event in it has\n)"
    R"(been handled.","type":["string","null"]},)"
    R"("handle":{"description":"The subscription handle.","type":"string"},)"
    R"("max_bytes":{"description":"The largest result to return, in bytes. Required unless `max_events` is\n)"
    R"(0; values above 16384 act as 16384.","format":"uint64","minimum":0,"type":["integer","null"]},)"
    R"("max_events":{"description":"The most events to return, at least 1. Use 0 together with `ack`, and\n)"
    R"(without `max_bytes` or `wait`, to acknowledge without receiving.","format":"uint64","minimum":0,"type":"integer"},)"
    R"("wait":{"description":"Whether to wait for an event commit when nothing is currently waiting.\n)"
    R"(Defaults to true; pass false for an immediate non-blocking check.","type":["boolean","null"]}},)"
    R"("required":["handle","max_events"],"title":"ReceiveArgs","type":"object"})";

// Result roots have no top-level type, only a oneOf of variants, each fixed by a "status" const;
// the listed variant has no description, and its next_after cursor is nullable and not required.
constexpr const char* kStreamResult =
    "{" DIALECT R"(,"oneOf":[)"
    R"({"description":"The stream now exists.","properties":{"status":{"const":"created","type":"string"},)"
    R"("stream":{"type":"string"}},"required":["status","stream"],"type":"object"},)"
    R"({"properties":{"next_after":{"type":["string","null"]},"status":{"const":"listed","type":"string"},)"
    R"("streams":{"items":{"type":"string"},"type":"array"}},"required":["status","streams"],"type":"object"}],)"
    R"("title":"StreamResult"})";

// Builds the identity shape shared by the created and recovered variants. Both arguments are
// pasted into the JSON by literal concatenation, so they must be string literals containing
// nothing that needs escaping.
#define SUBSCRIPTION_IDENTITY(status, text)                                                    \
  "{\"description\":\"" text "\",\"properties\":{\"handle\":{\"type\":\"string\"},"            \
  "\"label\":{\"type\":\"string\"},"                                                           \
  "\"metadata\":{\"additionalProperties\":true,\"type\":[\"object\",\"null\"]},"               \
  "\"status\":{\"const\":\"" status "\",\"type\":\"string\"},\"stream\":{\"type\":\"string\"}}," \
  "\"required\":[\"status\",\"handle\",\"stream\",\"label\"],\"type\":\"object\"}"

// Created and recovered differ only in status and description; deleted drops handle and metadata;
// listed refers to SubscriptionEntry for each array item.
constexpr const char* kSubscriptionResult =
    R"({"$defs":{"SubscriptionEntry":{"properties":{"handle":{"type":"string"},"label":{"type":"string"},)"
    R"("last_active_at":{"description":"RFC 3339 timestamp of the subscription's latest create, receive, or acknowledge.",)"
    R"("type":"string"},)"
    R"("metadata":{"additionalProperties":true,"description":"Optional identity metadata attached to the subscription.",)"
    R"("type":["object","null"]},)"
    R"("waiting":{"description":"Point-in-time, process-local observation of an active receive wait guard.\n)"
    R"(Not a durable reservation or proof that the remote client is alive.","type":"boolean"}},)"
    R"("required":["label","handle","waiting","last_active_at"],"type":"object"}},)"
    DIALECT R"(,"oneOf":[)"
    SUBSCRIPTION_IDENTITY("created", "A new subscription on the stream.") ","
    SUBSCRIPTION_IDENTITY("recovered", "The existing subscription with that label.") ","
    R"({"description":"The subscription was deleted and its label is free again.","properties":{)"
    R"("label":{"type":"string"},"status":{"const":"deleted","type":"string"},"stream":{"type":"string"}},)"
    R"("required":["status","stream","label"],"type":"object"},)"
    R"({"properties":{"next_after":{"type":["string","null"]},"status":{"const":"listed","type":"string"},)"
    R"("stream":{"type":"string"},"subscriptions":{"items":{"$ref":"#/$defs/SubscriptionEntry"},"type":"array"}},)"
    R"("required":["status","stream","subscriptions"],"type":"object"}],)"
    R"("title":"SubscriptionResult"})";

// A oneOf with a single variant still keeps the result-root shape checked below.
constexpr const char* kFollowResult =
    "{" DIALECT R"(,"oneOf":[)"
    R"({"description":"The agent's tool list now carries this subscription's pending batch.\n)"
    R"(The subscription is labelled with the agent's name.","properties":{"agent":{"type":"string"},)"
    R"("handle":{"type":"string"},"label":{"type":"string"},"status":{"const":"following","type":"string"},)"
    R"("stream":{"type":"string"}},"required":["status","agent","stream","label","handle"],"type":"object"}],)"
    R"("title":"FollowResult"})";

// AckOutcome precedes AckResult in byte order; a publish may carry an acknowledgement, reported in
// the optional ack_result.
constexpr const char* kPublishResult =
    R"({"$defs":{)" ACK_OUTCOME_DEF "," ACK_RESULT_DEF "}," DIALECT R"(,"oneOf":[)"
    R"({"description":"The message is durably committed.","properties":{)" OPTIONAL_ACK_RESULT ","
    R"("message_id":{"type":"string"},"published_at":{"type":"string"},)"
    R"("sequence":{"format":"uint64","minimum":0,"type":"integer"},)"
    R"("status":{"const":"published","type":"string"},"stream":{"type":"string"}},)"
    R"("required":["status","stream","message_id","sequence","published_at"],"type":"object"}],)"
    R"("title":"PublishResult"})";

// Six definitions in byte order, then four receive variants told apart by status: events, empty,
// acked and superseded. Only in acked is ack_result required and non-null, because acknowledging
// is all that call did; the other three use the optional nullable form. A "$ref" may sit beside a
// description, as next_receive shows.
constexpr const char* kReceiveResult =
    R"({"$defs":{)" ACK_OUTCOME_DEF "," ACK_RESULT_DEF ","
    R"("EventEnvelope":{"properties":{"message_id":{"type":"string"},)"
    R"("payload":{"description":"The published message, exactly as it was published."},)"
    R"("published_at":{"type":"string"},"sequence":{"format":"uint64","minimum":0,"type":"integer"}},)"
    R"("required":["message_id","sequence","published_at","payload"],"type":"object"},)"
    R"("NextReceive":{"properties":{"handle":{"type":"string"},)"
    R"("max_bytes":{"format":"uint64","minimum":0,"type":"integer"},)"
    R"("max_events":{"format":"uint64","minimum":0,"type":"integer"},"wait":{"type":"boolean"}},)"
    R"("required":["handle","max_events","max_bytes","wait"],"type":"object"},)"
    R"("WaitEnd":{"oneOf":[)"
    R"({"const":"pending_batch","description":"An unacknowledged batch was waiting and is delivered again.","type":"string"},)"
    R"({"const":"backlog","description":"Events were already waiting when the call arrived.","type":"string"},)"
    R"({"const":"commit","description":"The wait was woken by the commit of new events.","type":"string"},)"
    R"({"const":"no_wait","description":"`wait: false` checked immediately with nothing to deliver.","type":"string"},)"
    R"({"const":"superseded","description":"A newer receive on the same subscription took over, or the subscription was deleted.",)"
    R"("type":"string"}]},)"
    R"("WaitReport":{"properties":{"ended_by":{"$ref":"#/$defs/WaitEnd"}},"required":["ended_by"],"type":"object"}},)"
    DIALECT R"(,"oneOf":[)"
    // events
    R"({"description":"A batch of events. Handle all of them, then acknowledge the batch.","properties":{)"
    R"("ack_after_handling":{"description":"Pass this as `ack` on your next receive after handling every event.",)"
    R"("type":"string"},)" OPTIONAL_ACK_RESULT ","
    R"("batch_id":{"type":"string"},)"
    R"("delivery_attempt":{"description":"1 on first delivery; higher when the batch is delivered again\n)"
    R"(because it was not acknowledged.","format":"uint64","minimum":0,"type":"integer"},)"
    R"("events":{"items":{"$ref":"#/$defs/EventEnvelope"},"type":"array"},)"
    R"("has_more":{"description":"Whether more events were waiting after this batch.","type":"boolean"},)"
    R"("next_receive":{"$ref":"#/$defs/NextReceive","description":"The arguments for your next receive; add `ack` yourself."},)"
    R"("status":{"const":"events","type":"string"},"wait":{"$ref":"#/$defs/WaitReport"}},)"
    R"("required":["status","batch_id","delivery_attempt","events","has_more","wait","ack_after_handling","next_receive"],)"
    R"("type":"object"},)"
    // empty
    R"({"description":"Nothing was waiting when checked with `wait: false`.","properties":{)" OPTIONAL_ACK_RESULT ","
    R"("next_receive":{"$ref":"#/$defs/NextReceive","description":"The arguments for your next receive."},)"
    R"("status":{"const":"empty","type":"string"},"wait":{"$ref":"#/$defs/WaitReport"}},)"
    R"("required":["status","wait","next_receive"],"type":"object"},)"
    // acked
    R"({"description":"The acknowledgement was applied; nothing was received.","properties":{)"
    R"("ack_result":{"$ref":"#/$defs/AckResult"},"status":{"const":"acked","type":"string"}},)"
    R"("required":["status","ack_result"],"type":"object"},)"
    // superseded
    R"({"description":"A newer receive on the same subscription took over this one, or the\n)"
    R"(subscription was deleted while waiting.","properties":{)" OPTIONAL_ACK_RESULT ","
    R"("status":{"const":"superseded","type":"string"},"wait":{"$ref":"#/$defs/WaitReport"}},)"
    R"("required":["status","wait"],"type":"object"}],)"
    R"("title":"ReceiveResult"})";

// The only result root with a top-level description, which sorts between "$schema" and "oneOf".
constexpr const char* kAckToolResult =
    R"({"$defs":{)" ACK_OUTCOME_DEF "," ACK_RESULT_DEF "}," DIALECT
    R"(,"description":"What the `ack` tool returns (combined delivery, 2026-10-02).","oneOf":[)"
    R"({"description":"The pending batch was acknowledged. It is repeated here, because the\n)"
    R"(description that showed it now shows the next batch.","properties":{)"
    R"("ack_result":{"$ref":"#/$defs/AckResult"},)"
    R"("acknowledged_batch":{"description":"The acknowledged batch, exactly as the description showed it."},)"
    R"("status":{"const":"acked","type":"string"}},"required":["status","ack_result","acknowledged_batch"],)"
    R"("type":"object"},)"
    R"({"description":"No batch was pending, so nothing was acknowledged.","properties":{)"
    R"("status":{"const":"empty","type":"string"}},"required":["status"],"type":"object"}],)"
    R"("title":"AckToolResult"})";

// One row of the table the tests iterate. schema returns a reference so that identity can be
// checked; input selects the argument or result shape rules; defs lists the expected definition
// names in byte order; text is the exact compact form.
struct Root {
  const char* name;
  const Json& (*schema)();
  bool input;
  std::vector<std::string> defs;
  const char* text;
};

// Built on the first call and kept for the run, so every test sees the same rows in the same
// order.
const std::vector<Root>& roots() {
  static const std::vector<Root> all = {
      {"StreamArgs", stream_args_root_schema, true, {}, kStreamArgs},
      {"SubscriptionArgs", subscription_args_root_schema, true, {"StartAt"}, kSubscriptionArgs},
      {"FollowArgs", follow_args_root_schema, true, {}, kFollowArgs},
      {"PublishArgs", publish_args_root_schema, true, {}, kPublishArgs},
      {"ReceiveArgs", receive_args_root_schema, true, {}, kReceiveArgs},
      {"StreamResult", stream_result_root_schema, false, {}, kStreamResult},
      {"SubscriptionResult", subscription_result_root_schema, false, {"SubscriptionEntry"},
       kSubscriptionResult},
      {"FollowResult", follow_result_root_schema, false, {}, kFollowResult},
      {"PublishResult", publish_result_root_schema, false, {"AckOutcome", "AckResult"},
       kPublishResult},
      {"ReceiveResult", receive_result_root_schema, false,
       {"AckOutcome", "AckResult", "EventEnvelope", "NextReceive", "WaitEnd", "WaitReport"},
       kReceiveResult},
      {"AckToolResult", ack_tool_result_root_schema, false, {"AckOutcome", "AckResult"},
       kAckToolResult},
  };
  return all;
}

TEST(ToolSchemas, EveryRootIsExactlyItsText) {
  // The row name is streamed into the failure message to show which root differs.
  for (const Root& root : roots()) EXPECT_EQ(compact(root.schema()), root.text) << root.name;
}

TEST(ToolSchemas, RootsCarryTitleDialectAndTheirDefinitions) {
  for (const Root& root : roots()) {
    SCOPED_TRACE(root.name);
    const Json& schema = root.schema();
    EXPECT_EQ(schema.at("title"), root.name);
    EXPECT_EQ(schema.at("$schema"), "https://json-schema.org/draft/2020-12/schema");
    // Collects definition names in the order items() yields them, which must match the
    // byte-ordered defs list exactly.
    std::vector<std::string> defs;
    if (schema.contains("$defs")) {
      for (const auto& [name, definition] : schema["$defs"].items()) {
        defs.push_back(name);
        // Only the root has a title; definitions must not.
        EXPECT_FALSE(definition.contains("title"));
      }
      // A root with no definitions must leave "$defs" out rather than emit an empty object.
      EXPECT_FALSE(defs.empty()) << "an empty $defs is left out";
    }
    EXPECT_EQ(defs, root.defs);
    // Argument roots are closed objects; result roots are a oneOf with no type of their own.
    if (root.input) {
      EXPECT_EQ(schema.at("type"), "object");
      EXPECT_EQ(schema.at("additionalProperties"), false);
    } else {
      EXPECT_FALSE(schema.contains("type"));
      EXPECT_TRUE(schema.at("oneOf").is_array());
    }
  }
}

// Every reference resolves, and the value limits that the descriptions state
// are left to validation: no keyword enforces them.
void check_subschemas(const Json& node, const Json& root, std::set<std::string>& used) {
  // Arrays such as oneOf, anyOf and required are walked element by element; strings and other
  // scalars stop at the object check below.
  if (node.is_array()) {
    for (const Json& element : node) check_subschemas(element, root, used);
    return;
  }
  if (!node.is_object()) return;
  // These keywords would enforce limits that the descriptions state, such as lengths or the
  // page-size cap of 100, and those limits are left to validation.
  for (const char* keyword : {"minLength", "maxLength", "maximum", "pattern"}) {
    EXPECT_FALSE(node.contains(keyword)) << keyword;
  }
  // Only local definition pointers are allowed: rfind at position 0 is a prefix test, and
  // substr(8) drops the eight characters of "#/$defs/". References inside "$defs" count too,
  // because the walk starts at the root, so AckOutcome is used through AckResult.
  if (auto ref = node.find("$ref"); ref != node.end()) {
    const std::string text = ref->get<std::string>();
    // On failure ASSERT returns from this call, so no name is looked up for a malformed pointer.
    ASSERT_EQ(text.rfind("#/$defs/", 0), 0u) << text;
    const std::string name = text.substr(8);
    EXPECT_TRUE(root.contains("$defs") && root["$defs"].contains(name)) << text;
    used.insert(name);
  }
  for (const auto& [key, value] : node.items()) {
    // The texts of "const", "default" and "description" are values, not schemas.
    if (key != "const" && key != "default" && key != "description" && key != "enum") {
      // "enum" also holds value strings, such as "create", rather than schemas, so it is skipped
      // like the keywords named above.
      check_subschemas(value, root, used);
    }
  }
}

TEST(ToolSchemas, ReferencesResolveAndEveryDefinitionIsUsed) {
  for (const Root& root : roots()) {
    SCOPED_TRACE(root.name);
    std::set<std::string> used;
    check_subschemas(root.schema(), root.schema(), used);
    // The set is sorted and has no duplicates, so equality with defs means every definition is
    // referenced and every reference names one of them.
    EXPECT_EQ(std::vector<std::string>(used.begin(), used.end()), root.defs);
  }
}

TEST(ToolSchemas, EachRootIsBuiltOnceAndKept) {
  // The same address on two calls shows that the accessor returns a stored schema rather than
  // building a new one.
  for (const Root& root : roots()) EXPECT_EQ(&root.schema(), &root.schema()) << root.name;
}

}  // namespace
}  // namespace tolvarine
