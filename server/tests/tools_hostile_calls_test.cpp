// Malformed calls of every tool, as a hostile client sends them: wrong
// types, unknown members, huge strings, deep nesting, arguments that are not
// an object. Each gets its tool error or JSON-RPC error, and none of them
// changes a single row of the database.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "queue/operations.h"
#include "support/agent_fixture.h"
#include "support/database_dump.h"
#include "support/tool_steps.h"

namespace tolvarine::testing {
namespace {

// Deepest `_meta` and argument nesting that a posted body can carry: the
// body's own object, "params" and the member around the value take three of
// the 128 levels that the transport parses.
constexpr std::size_t kDeepest = kMaxJsonDepth - 3;

// {"d": {"d": ... innermost ...}}, `depth` objects deep.
Json nested(std::size_t depth, Json innermost = Json::object()) {
  // Starts from `innermost` and wraps it once per step, so nested(2) gives {"d": {"d": {}}} and
  // nested(0) returns `innermost` itself.
  Json value = std::move(innermost);
  for (std::size_t i = 0; i < depth; ++i) value = Json{{"d", std::move(value)}};
  return value;
}

// Builds the form that refusals from decoding the arguments take. Rule checks made after decoding,
// such as name_rule's, appear in the cases without this prefix.
std::string invalid(std::string_view refusal) { return "invalid arguments: " + std::string(refusal); }
// The refusal for a name-like field longer than 128 bytes. The 1 MiB and 200000-byte strings below
// meet this rule, not a type error.
std::string name_rule(std::string_view field) {
  return std::string(field) + " must be 1 to 128 bytes, without control characters";
}

// The endpoints a call can reach, each with the session that calls there.
enum class Endpoint { plain, described, tooled, agent };

// Gives each test four sessions on different endpoints over a database where every table holds
// rows. A dump taken before the hostile calls can then show any row they touched.
class HostileCalls : public AgentTest {
 protected:
  void SetUp() override {
    // The desk subscription's handle goes into the binding shared by the described and tooled
    // sessions.
    const std::string desk = run(prepare_description_subscription(*queue(), "agents", "desk")).value();
    const DescriptionBinding binding{"agents", "desk", desk};
    plain_ = open_session(base_agent());
    // The described and tooled sessions differ only in which of the two boolean delivery flags is
    // set. The cases send the ack tool to the described one and a message tool to the tooled one.
    described_ = open_session(base_agent(binding, DeliverySettings{kMinBatchBytes, true, false}));
    tooled_ = open_session(base_agent(binding, DeliverySettings{kMinBatchBytes, false, true}));
    // The agent-route session takes the follow cases; its name must be set before the follow call
    // below.
    agent_ = open_session(agent_route_template(*base_agent()));
    agent_->set_agent_name("alpha");

    // Something in every table: a second stream with a subscription that
    // carries metadata and holds a pending batch, an endpoint binding, a
    // stored idempotency key.
    succeed(*plain_, "stream", Json{{"action", "create"}, {"name", "other"}});
    // SetUp runs before the test body, so the receive cases built from reader_ carry a real handle
    // and reach argument checks, not a missing subscription.
    reader_ = succeed(*plain_, "subscription",
                      Json{{"action", "create"}, {"stream", "other"}, {"label", "reader"}, {"metadata", {{"k", 1}}}})
                  .value("handle", std::string());
    // Stores idempotency key "k1". A later case replays that key with an extra member, and the
    // replay must not succeed.
    succeed(*plain_, "publish", publish_arguments("other", "k1", Json{{"text", "hello"}}));
    // Leaves a sealed, unacknowledged batch pending on the reader, so a tool that wrongly
    // delivered or acknowledged would change its row.
    Json received = succeed(*plain_, "receive", receive_arguments(reader_, false));
    // Stops SetUp early if nothing was pending, since later checks would then test an empty
    // subscription.
    ASSERT_EQ(received["status"], "events") << received.dump();
    succeed(*agent_, "follow", Json{{"stream", "agents"}});
  }

  // Maps an Endpoint to the fixture's session.
  AgentSession& session(Endpoint endpoint) {
    switch (endpoint) {
      case Endpoint::plain: return *plain_;
      case Endpoint::described: return *described_;
      case Endpoint::tooled: return *tooled_;
      case Endpoint::agent: return *agent_;
    }
    // Reached only for a value outside the four enumerators.
    return *plain_;
  }

  std::string reader_;

 private:
  // Owned by the fixture and closed when each test ends.
  std::unique_ptr<AgentSession> plain_, described_, tooled_, agent_;
};

// One hostile tool call and the tool error it must get.
struct ToolErrorCase {
  const char* what;
  Endpoint endpoint;
  std::string tool;
  Json arguments;
  // An empty code skips the code check, though every case here sets one.
  std::string code;
  // The whole message; empty to check only that the code's prefix is there.
  std::string message;
};

// Calls each case twice, once bare and once with a deep `_meta`. It then sends the ack tool
// garbage and compares the whole database dump with the one taken before.
TEST_F(HostileCalls, MalformedArgumentsOfEveryToolAreToolErrorsThatChangeNothing) {
  // 1 << 20 is 1048576 bytes, far past every 128-byte name rule and the publish size limit.
  const std::string huge(1 << 20, 'h');
  const std::string huge_key(200000, 'k');
  // Kept below kDeepest so that, inside the arguments object, the body still parses. The call then
  // reaches the tool's own decoding and gets a tool error, not a JSON-RPC one.
  const Json deep = nested(kDeepest - 3);
  // Cases with an empty message are checked by code alone, plus the "invalid arguments: " prefix
  // when the code is invalid_arguments.
  const ToolErrorCase cases[] = {
      {"stream: a number for the name", Endpoint::plain, "stream", {{"action", "create"}, {"name", 5}},
       "invalid_arguments", invalid("invalid type: integer `5`, expected a string")},
      {"stream: the action as a list", Endpoint::plain, "stream", {{"action", {"create"}}, {"name", "x"}},
       "invalid_arguments", invalid("invalid type: sequence, expected variant identifier")},
      {"stream: an unknown member holding deep nesting", Endpoint::plain, "stream",
       {{"action", "list"}, {"deep", deep}}, "invalid_arguments",
       invalid("unknown field `deep`, expected `after` or `limit`")},
      {"stream: a huge name", Endpoint::plain, "stream", {{"action", "create"}, {"name", huge}}, "invalid_arguments",
       name_rule("name")},
      {"stream: a float limit", Endpoint::plain, "stream", {{"action", "list"}, {"limit", 1.5}}, "invalid_arguments",
       invalid("invalid type: floating point `1.5`, expected u64")},

      {"subscription: no action", Endpoint::plain, "subscription", {{"label", "x"}}, "invalid_arguments",
       invalid("missing field `action`")},
      {"subscription: metadata not an object", Endpoint::plain, "subscription",
       {{"action", "create"}, {"label", "x"}, {"metadata", "m"}}, "invalid_arguments", ""},
      {"subscription: deep metadata past its byte bound", Endpoint::plain, "subscription",
       {{"action", "create"}, {"label", "x"}, {"metadata", nested(kDeepest - 4, std::string(400, 'm'))}},
       "invalid_arguments", "metadata must serialize to at most 1024 bytes"},
      {"subscription: a huge label", Endpoint::plain, "subscription", {{"action", "delete"}, {"label", huge}},
       "invalid_arguments", name_rule("label")},
      {"subscription: delete with a list for the label", Endpoint::plain, "subscription",
       {{"action", "delete"}, {"stream", "other"}, {"label", {"reader"}}}, "invalid_arguments",
       invalid("invalid type: sequence, expected a string")},
      {"subscription: recover with an unknown member", Endpoint::plain, "subscription",
       {{"action", "recover"}, {"stream", "other"}, {"label", "reader"}, {"start_at", "latest"}},
       "invalid_arguments", ""},

      {"publish: no payload", Endpoint::plain, "publish", {{"stream", "other"}, {"idempotency_key", "k2"}},
       "invalid_arguments", invalid("missing field `payload`")},
      {"publish: a number for the key", Endpoint::plain, "publish",
       {{"stream", "other"}, {"idempotency_key", 2}, {"payload", 1}}, "invalid_arguments",
       invalid("invalid type: integer `2`, expected a string")},
      {"publish: a huge key", Endpoint::plain, "publish",
       {{"stream", "other"}, {"idempotency_key", huge_key}, {"payload", 1}}, "invalid_arguments",
       name_rule("idempotency_key")},
      {"publish: a huge payload", Endpoint::plain, "publish",
       {{"stream", "other"}, {"idempotency_key", "k2"}, {"payload", huge}}, "message_too_large", ""},
      {"publish: a deep payload past the result limit", Endpoint::plain, "publish",
       {{"stream", "other"}, {"idempotency_key", "k2"}, {"payload", nested(kDeepest - 3, std::string(17000, 'p'))}},
       "message_too_large", ""},
      {"publish: an object for the acknowledgement", Endpoint::plain, "publish",
       {{"stream", "other"}, {"idempotency_key", "k2"}, {"payload", 1}, {"ack", {{"batch", "x"}}}},
       "invalid_arguments", invalid("invalid type: map, expected a string")},
      {"publish: the replayed key with an unknown member", Endpoint::plain, "publish",
       {{"stream", "other"}, {"idempotency_key", "k1"}, {"payload", {{"text", "hello"}}}, {"extra", deep}},
       "invalid_arguments", ""},

      {"receive: no handle", Endpoint::plain, "receive", {{"max_events", 1}, {"max_bytes", 100}},
       "invalid_arguments", invalid("missing field `handle`")},
      {"receive: a negative count", Endpoint::plain, "receive", receive_arguments(reader_, false, {{"max_events", -1}}),
       "invalid_arguments", invalid("invalid value: integer `-1`, expected u64")},
      {"receive: a string for wait", Endpoint::plain, "receive",
       receive_arguments(reader_, false, {{"wait", "yes"}}), "invalid_arguments",
       invalid("invalid type: string \"yes\", expected a boolean")},
      {"receive: a number for the acknowledgement", Endpoint::plain, "receive",
       receive_arguments(reader_, false, {{"ack", 7}}), "invalid_arguments",
       invalid("invalid type: integer `7`, expected a string")},
      {"receive: no byte bound", Endpoint::plain, "receive",
       {{"handle", reader_}, {"max_events", 1}, {"ack", "bat_x"}}, "invalid_arguments",
       "max_bytes is required when max_events is at least 1"},
      {"receive: a zero byte bound", Endpoint::plain, "receive", receive_arguments(reader_, false, {{"max_bytes", 0}}),
       "invalid_arguments", "max_bytes must be at least 1"},
      {"receive: acknowledge-only with wait", Endpoint::plain, "receive",
       {{"handle", reader_}, {"max_events", 0}, {"ack", "bat_x"}, {"wait", true}}, "invalid_arguments",
       "max_events 0 only acknowledges: pass ack, and neither max_bytes nor wait"},
      {"receive: a huge handle", Endpoint::plain, "receive", receive_arguments(huge, false),
       "subscription_not_found", "no subscription has that handle; recover it by stream and label"},
      {"receive: an unknown member holding deep nesting", Endpoint::plain, "receive",
       receive_arguments(reader_, false, {{"deep", deep}}), "invalid_arguments", ""},

      {"follow: a number for the stream", Endpoint::agent, "follow", {{"stream", 1}}, "invalid_arguments",
       invalid("invalid type: integer `1`, expected a string")},
      {"follow: no stream", Endpoint::agent, "follow", Json::object(), "invalid_arguments",
       invalid("missing field `stream`")},
      {"follow: a huge stream", Endpoint::agent, "follow", {{"stream", huge}}, "invalid_arguments",
       name_rule("stream")},
      {"follow: an unknown member", Endpoint::agent, "follow", {{"stream", "other"}, {"label", "x"}},
       "invalid_arguments", ""},

      {"a message tool ignores its arguments", Endpoint::tooled, "message_bat_unknown",
       {{"handle", 5}, {"deep", deep}, {"huge", huge}}, "invalid_ack", ""},
  };
  // Taken after SetUp, so it holds the pending batch, the binding and the stored key that no call
  // may alter.
  const std::string before = dump_database(database_path());
  // Proves the dump shows SetUp's rows; an empty dump would make the final comparison prove
  // nothing.
  ASSERT_NE(before.find("'reader'"), std::string::npos) << before;
  for (const ToolErrorCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The same answer with and without a deep `_meta` beside the arguments.
    for (const Json& meta : {Json(nullptr), Json{{"deep", nested(kDeepest - 1)}}}) {
      // tool_error returns the error object of a result that reported a tool error.
      Json error = tool_error(session(c.endpoint), c.tool, c.arguments, meta);
      if (!c.code.empty()) {
        // Error dumps can echo a 1 MiB argument, so failure output is cut to its first 500 bytes.
        EXPECT_EQ(error.value("code", std::string()), c.code) << error.dump().substr(0, 500);
      }
      if (!c.message.empty()) {
        EXPECT_EQ(error.value("message", std::string()), c.message);
      }
      // Covers cases such as metadata given as a string, where only the decoding prefix is fixed.
      if (c.code == "invalid_arguments" && c.message.empty()) {
        EXPECT_TRUE(error.value("message", std::string()).starts_with("invalid arguments: ")) << error.dump().substr(0, 500);
      }
    }
  }
  // The acknowledging tools ignore their arguments: with nothing pending,
  // garbage reaches the usual answer.
  EXPECT_EQ(succeed(session(Endpoint::described), "ack", Json{{"ack", 5}, {"deep", deep}, {"huge", huge}}),
            (Json{{"status", "empty"}}));
  // Holds only if no case, in either _meta form, wrote, deleted, delivered or acknowledged
  // anything.
  EXPECT_EQ(dump_database(database_path()), before);
}

// Arguments that are not an object, and tools/call params that name no usable tool, must fail at
// the JSON-RPC layer with -32602 and leave the database as it was.
TEST_F(HostileCalls, CallsThatReachNoToolAreJsonRpcErrorsThatChangeNothing) {
  const char* const tools[] = {"stream", "subscription", "publish", "receive", "follow", "ack", "message_bat_x"};
  const Endpoint endpoints[] = {Endpoint::plain, Endpoint::described, Endpoint::tooled, Endpoint::agent};
  const std::string before = dump_database(database_path());
  // Five non-object kinds times seven tools times four endpoints gives 140 requests.
  for (const Json& arguments : {Json("args"), Json::array({1}), Json(5), Json(true), Json(1.5)}) {
    for (const char* tool : tools) {
      for (Endpoint endpoint : endpoints) {
        SCOPED_TRACE(std::string(tool) + " with arguments " + arguments.dump());
        // Includes ack and message_bat_x, which ignore their arguments as tools. This shows the
        // object check comes before any tool is chosen.
        Reply reply = session(endpoint).request("tools/call", Json{{"name", tool}, {"arguments", arguments}});
        EXPECT_EQ(reply.error().code, -32602);
        EXPECT_EQ(reply.error().message, "invalid params of tools/call: arguments must be an object");
      }
    }
  }
  // A params value that fails before any tool is chosen, with the exact message it must produce.
  struct Case {
    const char* what;
    Json params;
    std::string message;
  };
  // A deep object in the name slot gets the same message as a number. A huge unknown name is
  // echoed whole in its message.
  const Case cases[] = {
      {"params not an object", Json::array({"publish"}), "invalid params of tools/call: params must be an object"},
      {"no name", Json{{"arguments", Json::object()}}, "invalid params of tools/call: the tool name must be a string"},
      {"a number for the name", Json{{"name", 5}}, "invalid params of tools/call: the tool name must be a string"},
      {"a deep object for the name", Json{{"name", nested(kDeepest - 1)}},
       "invalid params of tools/call: the tool name must be a string"},
      {"a huge unknown name", Json{{"name", std::string(1 << 20, 'n')}},
       "tolvarine has no tool named " + std::string(1 << 20, 'n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case is checked on the plain session only.
    Reply reply = session(Endpoint::plain).request("tools/call", c.params);
    EXPECT_EQ(reply.error().code, -32602);
    EXPECT_EQ(reply.error().message, c.message);
  }
  // The final dump must equal the one taken before, so none of these requests wrote a row.
  EXPECT_EQ(dump_database(database_path()), before);
}

}  // namespace
}  // namespace tolvarine::testing
