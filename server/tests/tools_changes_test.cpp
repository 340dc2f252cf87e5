// The tool-list changes that tool calls send, read by a receiver on the
// process's channel: which call sends what, in which order, and nothing
// after a failure, a replay or an acknowledgement that was already applied.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "queue/operations.h"
#include "support/agent_fixture.h"
#include "support/tool_steps.h"

namespace tolvarine::testing {
namespace {

using Changes = std::vector<ToolListChange>;

class ToolChanges : public AgentTest {
 protected:
  void SetUp() override {
    desk_handle_ = run(prepare_description_subscription(*queue(), "agents", "desk")).value();
    base_ = base_agent(DescriptionBinding{"agents", "desk", desk_handle_},
                       DeliverySettings{kMinBatchBytes, true, true});
    session_ = open_session(base_);
    recorder_.emplace(*session_->agent());
  }

  Changes changes() { return recorder_->take(); }

  std::string batch_of(const Json& received) {
    EXPECT_EQ(received["status"], "events") << received.dump();
    return received.value("batch_id", std::string());
  }

  std::string desk_handle_;
  std::shared_ptr<Agent> base_;
  std::unique_ptr<AgentSession> session_;
  std::optional<ChangeRecorder> recorder_;
};

TEST_F(ToolChanges, ShapingToolsSendNothingButDeleteAndFollowRebind) {
  AgentSession& s = *session_;
  succeed(s, "stream", Json{{"action", "create"}, {"name", "work"}});
  succeed(s, "stream", Json{{"action", "list"}});
  tool_error(s, "stream", Json{{"action", "create"}, {"name", "work"}});
  create_subscription(s, "bob", "work");
  succeed(s, "subscription", Json{{"action", "list"}, {"stream", "work"}});
  succeed(s, "subscription", Json{{"action", "recover"}, {"stream", "work"}, {"label", "bob"}});
  EXPECT_EQ(changes(), Changes{});

  // A delete sends the label as the caller wrote it, once; failures send nothing.
  succeed(s, "subscription", Json{{"action", "delete"}, {"stream", "work"}, {"label", "bob"}});
  EXPECT_EQ(changes(), (Changes{Rebound{"bob"}}));
  tool_error(s, "subscription", Json{{"action", "delete"}, {"stream", "work"}, {"label", "bob"}});
  tool_error(s, "subscription", Json{{"action", "delete"}, {"stream", "nowhere"}, {"label", "bob"}});
  tool_error(s, "subscription", Json{{"action", "delete"}, {"stream", "work"}});
  EXPECT_EQ(changes(), Changes{});

  auto agent_route = agent_route_template(*base_);
  auto alpha = open_session(agent_route);
  alpha->set_agent_name("alpha");
  succeed(*alpha, "follow", Json{{"stream", "agents"}});
  succeed(*alpha, "follow", Json{{"stream", "agents"}});
  EXPECT_EQ(changes(), (Changes{Rebound{"alpha"}, Rebound{"alpha"}}));

  // A label the subscription tool created is not this agent's to follow.
  create_subscription(s, "beta", "work");
  auto beta = open_session(agent_route);
  beta->set_agent_name("beta");
  EXPECT_EQ(tool_error(*beta, "follow", Json{{"stream", "work"}})["code"], "subscription_exists");
  tool_error(*beta, "follow", Json::object());
  EXPECT_EQ(changes(), Changes{});
}

TEST_F(ToolChanges, PublishSendsTheAcknowledgementThenTheStoredLabels) {
  AgentSession& s = *session_;
  succeed(s, "stream", Json{{"action", "create"}, {"name", "work"}});
  const std::string bob = create_subscription(s, "bob", "work");

  succeed(s, "publish", publish_arguments("work", "k1", Json{{"text", "hi"}}, Json{{"from", "alice"}, {"to", "bob"}}));
  EXPECT_EQ(changes(), (Changes{Published{"work", "alice", "bob"}}));

  // A replay stores nothing; a conflict fails.
  succeed(s, "publish", publish_arguments("work", "k1", Json{{"text", "hi"}}, Json{{"from", "alice"}, {"to", "bob"}}));
  EXPECT_EQ(tool_error(s, "publish", publish_arguments("work", "k1", Json{{"text", "other"}}))["code"],
            "idempotency_conflict");
  tool_error(s, "publish", publish_arguments("nowhere", "k1", Json{{"text", "hi"}}));
  EXPECT_EQ(changes(), Changes{});

  // The labels are those stored with the message: a broadcast word in any
  // letter case stores no recipient, so every bound endpoint of the stream
  // hears of it; the payload's members stand in for absent arguments.
  succeed(s, "publish", publish_arguments("work", "k2", Json{{"text", "all"}}, Json{{"to", "Broadcast"}}));
  succeed(s, "publish", publish_arguments("work", "k3", Json{{"from", "carol"}, {"to", "bob"}}));
  EXPECT_EQ(changes(), (Changes{Published{"work", std::nullopt, std::nullopt}, Published{"work", "carol", "bob"}}));

  // An acknowledgement that commits with the message comes first.
  const std::string batch = batch_of(succeed(s, "receive", receive_arguments(bob, false)));
  EXPECT_EQ(changes(), Changes{});
  succeed(s, "publish", publish_arguments("work", "k4", Json{{"text", "done"}}, Json{{"from", "bob"}, {"ack", batch}}));
  EXPECT_EQ(changes(), (Changes{BatchAcked{bob}, Published{"work", "bob", std::nullopt}}));
  // Already acknowledged: the message alone.
  succeed(s, "publish", publish_arguments("work", "k5", Json{{"text", "again"}}, Json{{"from", "bob"}, {"ack", batch}}));
  EXPECT_EQ(changes(), (Changes{Published{"work", "bob", std::nullopt}}));
  // A replay of the acknowledging publish sends neither.
  succeed(s, "publish", publish_arguments("work", "k4", Json{{"text", "done"}}, Json{{"from", "bob"}, {"ack", batch}}));
  EXPECT_EQ(changes(), Changes{});
}

TEST_F(ToolChanges, ReceiveSendsBatchAckedForTheHandleOnlyWhenItsAcknowledgementCommitted) {
  AgentSession& s = *session_;
  const std::string bob = create_subscription(s, "bob");
  succeed(s, "publish", publish_arguments("agents", "k1", Json{{"n", 1}}));
  EXPECT_EQ(changes().size(), 1u);

  const std::string first = batch_of(succeed(s, "receive", receive_arguments(bob, false)));
  // Handed out again, still unacknowledged.
  EXPECT_EQ(succeed(s, "receive", receive_arguments(bob, false))["wait"]["ended_by"], "pending_batch");
  EXPECT_EQ(changes(), Changes{});

  Json acked = succeed(s, "receive", receive_arguments(bob, false, Json{{"ack", first}}));
  EXPECT_EQ(acked["ack_result"]["outcome"], "committed");
  EXPECT_EQ(changes(), (Changes{BatchAcked{bob}}));

  Json again = succeed(s, "receive", receive_arguments(bob, false, Json{{"ack", first}}));
  EXPECT_EQ(again["ack_result"]["outcome"], "already_acked");
  EXPECT_EQ(changes(), Changes{});

  // The acknowledge-only form.
  succeed(s, "publish", publish_arguments("agents", "k2", Json{{"n", 2}}));
  const std::string second = batch_of(succeed(s, "receive", receive_arguments(bob, false)));
  changes();
  Json only = succeed(s, "receive", Json{{"handle", bob}, {"max_events", 0}, {"ack", second}});
  EXPECT_EQ(only, (Json{{"status", "acked"}, {"ack_result", {{"batch_id", second}, {"outcome", "committed"}}}}));
  EXPECT_EQ(changes(), (Changes{BatchAcked{bob}}));

  // Refusals send nothing, whatever they name.
  tool_error(s, "receive", Json{{"handle", bob}, {"max_events", 1}, {"ack", second}});
  tool_error(s, "receive", Json{{"handle", bob}, {"max_events", 0}, {"ack", "bat_none"}});
  EXPECT_EQ(changes(), Changes{});
}

TEST_F(ToolChanges, AckAndMessageToolsSendBatchAckedForTheBoundHandle) {
  AgentSession& s = *session_;
  succeed(s, "publish", publish_arguments("agents", "k1", Json{{"n", 1}}));
  const std::string first = batch_of(succeed(s, "receive", receive_arguments(desk_handle_, false)));
  changes();

  Json acked = succeed(s, "ack");
  EXPECT_EQ(acked["status"], "acked");
  EXPECT_EQ(acked["ack_result"], (Json{{"batch_id", first}, {"outcome", "committed"}}));
  EXPECT_EQ(acked["acknowledged_batch"]["batch_id"], first);
  EXPECT_FALSE(acked["acknowledged_batch"].contains("delivery_attempt"));
  EXPECT_EQ(changes(), (Changes{BatchAcked{desk_handle_}}));
  // Nothing pending any more, and the first batch is never reported again.
  EXPECT_EQ(succeed(s, "ack"), (Json{{"status", "empty"}}));
  EXPECT_EQ(changes(), Changes{});

  succeed(s, "publish", publish_arguments("agents", "k2", Json{{"n", 2}}));
  const std::string second = batch_of(succeed(s, "receive", receive_arguments(desk_handle_, false)));
  changes();
  Json message = succeed(s, "message_" + second, Json{{"ignored", "whatever"}});
  EXPECT_EQ(message, (Json{{"status", "acked"}, {"ack_result", {{"batch_id", second}, {"outcome", "committed"}}}}));
  EXPECT_EQ(changes(), (Changes{BatchAcked{desk_handle_}}));
  EXPECT_EQ(succeed(s, "message_" + second)["ack_result"]["outcome"], "already_acked");
  tool_error(s, "message_bat_none");
  EXPECT_EQ(changes(), Changes{});
}

}  // namespace
}  // namespace tolvarine::testing
