// The Agent's construction and what its sessions share.
#include <gtest/gtest.h>

#include "support/agent_fixture.h"
#include "tools/inbox_subscriptions.h"

namespace tolvarine::testing {
namespace {

class AgentConstruction : public AgentTest {};

TEST_F(AgentConstruction, SessionsShareTheBaseToolsRegistryAndChannelButNotTheirTokens) {
  // The base Agent gets a description binding, the agent-route template is derived from it, and
  // each of the two opens a session Agent.
  auto base = base_agent(DescriptionBinding{"s", "a", "sub_00000000000000000000000000000000"});
  auto agent_route = agent_route_template(*base);
  auto first = base->session_agent();
  auto second = agent_route->session_agent();

  // Exactly four base tools, in this order.
  ASSERT_EQ(base->base_tools()->size(), 4u);
  std::vector<std::string> names;
  for (const auto& tool : *base->base_tools()) names.push_back(tool.name);
  EXPECT_EQ(names, (std::vector<std::string>{"stream", "subscription", "publish", "receive"}));
  // Both sessions hold what compares equal to the base's tool list, inbox subscriptions and queue.
  EXPECT_EQ(first->base_tools(), base->base_tools());
  EXPECT_EQ(second->base_tools(), base->base_tools());
  EXPECT_EQ(second->inbox_subscriptions(), base->inbox_subscriptions());
  EXPECT_EQ(second->shared_queue(), base->shared_queue());
  // Only the session from the agent-route template is on the agent route.
  EXPECT_FALSE(first->agent_route());
  EXPECT_TRUE(second->agent_route());
  EXPECT_EQ(second->description_binding(), base->description_binding());

  // A receiver of one session's channel sees what another session sends.
  auto receiver = first->tool_list_changes().subscribe();
  // The send from second reaches first's receiver because the sessions share one channel.
  second->tool_list_changes().send(BatchAcked{"sub_x"});
  auto received = receiver.try_recv();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(std::get<ToolListChange>(*received), ToolListChange(BatchAcked{"sub_x"}));

  // Dropping a session Agent cancels its own token only.
  CancellationToken first_token = first->cancellation();
  // Dropping first destroys that Agent and cancels its token; the copy kept in first_token still
  // reports the cancellation.
  first.reset();
  EXPECT_TRUE(first_token.is_cancelled());
  EXPECT_FALSE(second->cancellation().is_cancelled());
  EXPECT_FALSE(base->cancellation().is_cancelled());
}

TEST_F(AgentConstruction, OutputSchemasDeclareAnObjectRootAndAckTakesNoArguments) {
  auto base = base_agent();
  for (const auto& tool : *base->base_tools()) EXPECT_EQ(tool.output_schema->at("type"), "object") << tool.name;
  EXPECT_EQ(follow_tool().output_schema->at("type"), "object");
  EXPECT_EQ(ack_tool().output_schema->at("type"), "object");
  // The ack tool's input schema is an object with no properties.
  EXPECT_EQ(compact(*ack_tool().input_schema), R"({"properties":{},"type":"object"})");
}

TEST_F(AgentConstruction, SessionsAnswerInitializeAndListOnBothRoutes) {
  auto base = base_agent();
  auto agent_route = agent_route_template(*base);
  auto plain = open_session(base);
  auto agent = open_session(agent_route);
  agent->set_agent_name("alpha");

  Json initialized = plain->request("initialize", Json{{"protocolVersion", "2025-06-18"}}).result();
  EXPECT_EQ(initialized["protocolVersion"], "2025-06-18");
  EXPECT_EQ(plain->request("tools/list").result()["tools"].size(), 4u);
  // The agent route lists one tool more than the plain endpoint's four.
  EXPECT_EQ(agent->request("tools/list").result()["tools"].size(), 5u);
}

}  // namespace
}  // namespace tolvarine::testing
