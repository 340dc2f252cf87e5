// tools/call: which names reach a tool on which endpoint, the JSON-RPC errors
// of the calls that reach none, and the two result forms.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "queue/operations.h"
#include "support/agent_fixture.h"
#include "support/tool_steps.h"

namespace tolvarine::testing {
namespace {

class ToolCall : public AgentTest {};

struct Endpoint {
  bool agent_route = false;
  bool description_binding = false;
  DeliverySettings delivery;
  const char* agent_name = nullptr;  // none when null
};

constexpr DeliverySettings kDescriptionOnly{kMinBatchBytes, true, false};
constexpr DeliverySettings kToolsOnly{kMinBatchBytes, false, true};

struct RefusedCall {
  const char* what;
  Endpoint endpoint;
  std::string name;
  std::int64_t code;
  std::string message;
  // The error's data: none, or the error record.
  bool carries_record;
};

TEST_F(ToolCall, NamesThatReachNoToolAreJsonRpcErrors) {
  const std::string handle = run(prepare_description_subscription(*queue(), "agents", "desk")).value();
  const RefusedCall cases[] = {
      {"ack without a binding", {}, "ack", -32602, "tolvarine has no tool named ack", false},
      {"ack with tools delivery only", {false, true, kToolsOnly, {}}, "ack", -32602,
       "tolvarine has no tool named ack", false},
      {"a message tool with description delivery only", {false, true, kDescriptionOnly, {}}, "message_bat_1", -32602,
       "tolvarine has no tool named message_bat_1", false},
      {"a message tool without a binding", {false, false, kToolsOnly, {}}, "message_", -32602,
       "tolvarine has no tool named message_", false},
      {"follow on /mcp", {}, "follow", -32602, "tolvarine has no tool named follow", false},
      {"another letter case", {}, "Publish", -32602, "tolvarine has no tool named Publish", false},
      {"a trailing blank", {}, "receive ", -32602, "tolvarine has no tool named receive ", false},
      {"the prefix without its underscore", {false, true, kToolsOnly, {}}, "message", -32602,
       "tolvarine has no tool named message", false},
      {"an empty name", {}, "", -32602, "tolvarine has no tool named ", false},
      {"ack for an agent that follows nothing", {true, false, {}, "alpha"}, "ack", -32602,
       "tolvarine has no tool named ack", false},
      {"ack on the agent route without a name", {true, false, {}, nullptr}, "ack", -32603,
       "the request names no agent", true},
      {"a message tool on the agent route without a name", {true, false, kToolsOnly, nullptr}, "message_x",
       -32603, "the request names no agent", true},
      {"follow without a name", {true, false, {}, nullptr}, "follow", -32603, "the request names no agent",
       false},
  };
  for (const RefusedCall& refused : cases) {
    SCOPED_TRACE(refused.what);
    std::optional<DescriptionBinding> binding;
    if (refused.endpoint.description_binding) binding = DescriptionBinding{"agents", "desk", handle};
    auto endpoint = base_agent(binding, refused.endpoint.delivery);
    if (refused.endpoint.agent_route) endpoint = agent_route_template(*endpoint);
    auto session = open_session(endpoint);
    if (refused.endpoint.agent_name) session->set_agent_name(refused.endpoint.agent_name);

    Reply reply = session->call(refused.name);
    const RpcError& error = reply.error();
    EXPECT_EQ(error.code, refused.code);
    EXPECT_EQ(error.message, refused.message);
    if (refused.carries_record) {
      ASSERT_TRUE(error.data.has_value());
      EXPECT_EQ(*error.data, (Json{{"code", "internal"}, {"message", "the request names no agent"}}));
    } else {
      EXPECT_FALSE(error.data.has_value()) << error.data->dump();
    }
  }
}

TEST_F(ToolCall, GuardedToolsRunWhereTheirEndpointAllowsThem) {
  const std::string handle = run(prepare_description_subscription(*queue(), "agents", "desk")).value();
  const DescriptionBinding binding{"agents", "desk", handle};

  auto described = open_session(base_agent(binding, kDescriptionOnly));
  EXPECT_EQ(succeed(*described, "ack"), (Json{{"status", "empty"}}));

  // The prefix alone is a per-batch tool whose batch id is empty: the store
  // refuses it as no batch of the subscription.
  auto tooled = open_session(base_agent(binding, kToolsOnly));
  EXPECT_EQ(tool_error(*tooled, "message_")["code"], "invalid_ack");
  EXPECT_EQ(tool_error(*tooled, "message_bat_unknown")["code"], "invalid_ack");

  auto agent_route = agent_route_template(*base_agent());
  auto alpha = open_session(agent_route);
  alpha->set_agent_name("alpha");
  Json followed = succeed(*alpha, "follow", Json{{"stream", "agents"}});
  EXPECT_EQ(followed["status"], "following");
  EXPECT_EQ(followed["label"], "alpha");
  // The agent route ignores the server's description binding: what the
  // agent follows is its binding.
  EXPECT_EQ(succeed(*alpha, "ack", Json{{"ignored", true}}), (Json{{"status", "empty"}}));
}

TEST_F(ToolCall, ResultsCarryTheirValueAsTextAndAsStructuredContent) {
  auto session = open_session(base_agent());
  // A value with a float, non-ASCII text and characters that need escapes.
  Json payload{{"z", 1.5}, {"a", "h\u00e9 \"q\" \\ \n"}, {"big", 1e20}};
  Reply published = session->call("publish", publish_arguments("agents", "k1", payload));
  Json result = published.result();
  ASSERT_EQ(result["content"].size(), 1u);
  EXPECT_EQ(result["content"][0]["type"], "text");
  EXPECT_EQ(result["content"][0]["text"], compact(result["structuredContent"]));
  EXPECT_EQ(result["isError"], false);
  EXPECT_EQ(result["structuredContent"]["status"], "published");

  // A call without an arguments member is a call with an empty object; the
  // tool's refusal is a tool result marked as an error, not a JSON-RPC error.
  Reply refused = session->request("tools/call", Json{{"name", "stream"}});
  Json error = refused.result();
  EXPECT_EQ(error["isError"], true);
  EXPECT_EQ(error["structuredContent"]["code"], "invalid_arguments");
  EXPECT_TRUE(error["structuredContent"]["message"].get<std::string>().starts_with("invalid arguments: "));
  EXPECT_EQ(error["content"][0]["text"], compact(error["structuredContent"]));

  // Unknown members are refused by the tool's own reader.
  Json extra = tool_error(*session, "stream", Json{{"action", "list"}, {"extra", 1}});
  EXPECT_EQ(extra["code"], "invalid_arguments");
}

}  // namespace
}  // namespace tolvarine::testing
