// Steps of the tool tests: tool calls that must succeed, a recorder of the
// tool-list changes that calls send, and a bounded wait for a receive to
// start waiting.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.h"
#include "queue/queue.h"
#include "support/agent_fixture.h"
#include "tools/agent.h"

namespace tolvarine {
// For test failure messages.
void PrintTo(const ToolListChange& change, std::ostream* out);
}  // namespace tolvarine

namespace tolvarine::testing {

// The structured content of a tool call that must succeed (no JSON-RPC
// error, no tool error).
Json succeed(AgentSession& session, std::string name, Json arguments = Json::object(), Json meta = nullptr);
// The error record of a tool call that must fail as a tool error.
Json tool_error(AgentSession& session, std::string name, Json arguments = Json::object(), Json meta = nullptr);

// Creates a subscription and returns its handle.
std::string create_subscription(AgentSession& session, std::string_view label, std::string_view stream = "agents",
                                std::string_view start_at = "earliest");

// {"stream","idempotency_key","payload"} plus `extra` members.
Json publish_arguments(std::string_view stream, std::string_view key, Json payload, Json extra = Json::object());

// {"handle","max_events","max_bytes","wait"} plus `extra` members.
Json receive_arguments(std::string_view handle, bool wait, Json extra = Json::object());

// Every change sent on the channel since the recorder was made.
class ChangeRecorder {
 public:
  explicit ChangeRecorder(const Agent& agent) : receiver_(agent.tool_list_changes().subscribe()) {}
  // What was sent since the last take, in order; fails the test on a lag.
  std::vector<ToolListChange> take();

 private:
  ToolListChanges::Receiver receiver_;
};

// Waits, within the bound, until the queue counts `count` subscriptions with
// a waiting receive.
void wait_for_waiting_subscriptions(const Queue& queue, std::size_t count);

}  // namespace tolvarine::testing
