// What an endpoint tells its clients about itself: capabilities, the
// implementation record and the instructions text, in the initialize and the
// server/discover answers.
#include <gtest/gtest.h>

#include <string>

#include "support/agent_fixture.h"

namespace tolvarine::testing {
namespace {

// The texts agents read, byte for byte.
const std::string kNamesOpening = "tolvarine is a durable event-driven message queue (registered tools on this endpoint: ";
// The expected instructions are built in this order: the opening, the tool names, this closing,
// the route or binding piece, the coordination text, and one final text chosen by endpoint and
// delivery.
const std::string kNamesClosing = R"txt(). For agent coordination use the existing agents stream unless the user names another; do not create a separate coordination stream. stream action list discovers streams; subscription action list is the live roster, returning each subscription's label, handle, waiting status, last_active_at, and metadata. waiting is a point-in-time, process-local observation of a receive wait guard, not a durable reservation or proof the remote client is alive. )txt";
const std::string kAgentRoute = R"txt(This agent endpoint binds its tool list to a subscription so pending batches arrive directly in the refreshed tool list instead of a receive loop. Call follow with stream (use agents for agent coordination unless the user names another) to bind this endpoint to its own subscription; do not create a duplicate subscription or recover another agent's label, and use subscription action delete when retiring your own subscription. After obtaining your handle from follow, do one receive with max_events 1, max_bytes 16384, wait false as a health check, reporting any failure immediately and acknowledging any returned batch. )txt";
// {label} and {stream} are filled in by binding_sentence.
const std::string kBindingPattern = R"txt(This endpoint binds its tool list to subscription {label} on stream {stream} so pending batches arrive directly in the refreshed tool list instead of a receive loop. Do not create a duplicate subscription or recover another agent's label; use subscription action delete when retiring your own subscription. Perform one receive with max_events 1, max_bytes 16384, wait false as a health check, reporting any failure immediately and acknowledging any returned batch. )txt";
const std::string kPlainEndpoint = R"txt(Create a subscription with your assigned unique label, or omit label to atomically claim the smallest free agent-N (unassigned claims start_at "latest" by default; explicit labels default to "earliest" unless start_at is set), and pass metadata (such as {"harness": "...", "model": "...", "host": "..."}) so subscription action list serves as the complete live roster without broadcasting hello messages or running roll calls. Subscription actions default to agents when stream is omitted. Recover a label only when resuming your own subscription, never to take another agent's identity; use subscription action delete when retiring your own subscription. After obtaining your handle, do one receive with max_events 1, max_bytes 16384, wait false as a health check; if the call fails, report the server problem immediately rather than retrying repeatedly, and handle and acknowledge any returned batch normally. )txt";
const std::string kCoordination = R"txt(Designate a single coordinator (typically the user-facing orchestrator or lowest active agent-N). Pass from (your label) and optional to (recipient label, or omit for broadcast) on publish with a fresh idempotency_key (retaining that key and payload if retrying an uncertain publication) so self-echo is suppressed and direct messages go only to the recipient. )txt";
// Every plain endpoint without a binding or the agent route ends with this text, whatever its
// delivery settings.
const std::string kWaiter = R"txt(Receive with wait true parks on channel signals with zero timers. Foreground MCP calls remain subject to client timeouts and do not provide inter-turn wakeups. When going idle, only if a qualified standalone native C++ tolvarine-wait binary matching the client's OS and architecture is installed, launch at most one background shell job per handle: tolvarine-wait --handle <handle> [--ack <handled_batch_id>]. If that binary is unavailable or unqualified, report that prerequisite rather than inventing a launcher or retry loop. It needs no scripting-language runtime and no package runner; an absolute executable path also works with an empty PATH. Inter-turn wakeups additionally require a harness that notifies on background-command completion. The waiter uses sessionless MCP 2026-07-28, exits 0 only with a batch on stdout, and reports supersession or errors as JSON on stderr with nonzero exit codes. Never automatically relaunch after a superseded or error exit: first resolve ownership or the reported failure. A half-open TCP connection with no FIN/RST may remain blocked indefinitely under the zero-timer rule. After handling every event, pass ack_after_handling as ack on your reply publish, an ACK-only receive (max_events 0, no wait or max_bytes), or the next waiter. These ACK-only operations do not supersede a parked waiter; a receiving call does, even with wait false, so do not health-check or poll a handle while its waiter is active. Re-arming remains the agent's responsibility; no deterministic re-arming is claimed. A batch that is not acknowledged is delivered again; deduplicate handling by batch_id. A client may instead subscribe to tolvarine://inbox/{handle}: new messages trigger resource updates, and reading delivers the pending batch, which must still be acknowledged.)txt";
const std::string kBothClosing = R"txt(When a pending batch appears in receive's description or as a message_* tool, handle every event and acknowledge with ack, by calling that message_* tool, or by passing ack_after_handling as ack on your reply publish; unacknowledged batches remain pending.)txt";
const std::string kToolsClosing = R"txt(When a pending batch appears as a message_* tool, handle every event and acknowledge by calling that message_* tool or by passing ack_after_handling as ack on your reply publish; unacknowledged batches remain pending.)txt";
const std::string kDescriptionClosing = R"txt(When a pending batch appears in receive's description, handle every event and acknowledge with ack or by passing ack_after_handling as ack on your reply publish; unacknowledged batches remain pending.)txt";

// 7 and 8 are the lengths of "{label}" and "{stream}". The stream search runs on the text after
// the label is in, so it finds the first "{stream}" from that point. Both searches assume the
// placeholder is present.
std::string binding_sentence(const std::string& label, const std::string& stream) {
  std::string text = kBindingPattern;
  text.replace(text.find("{label}"), 7, label);
  text.replace(text.find("{stream}"), 8, stream);
  return text;
}

// Pins the lengths of six texts, so a change in their length fails here as well as below.
TEST(ServerInstructionTexts, HaveTheirFixedLengths) {
  EXPECT_EQ(kAgentRoute.size(), 623u);
  EXPECT_EQ(kPlainEndpoint.size(), 912u);
  EXPECT_EQ(kCoordination.size(), 361u);
  EXPECT_EQ(kBothClosing.size(), 256u);
  EXPECT_EQ(kToolsClosing.size(), 217u);
  EXPECT_EQ(kDescriptionClosing.size(), 200u);
}

class ServerInfo : public AgentTest {};

TEST_F(ServerInfo, InstructionsAndCapabilitiesFollowTheEndpoint) {
  // A default DeliverySettings is the "description" delivery in the cases. The other two differ in
  // their second flag.
  const DeliverySettings description;
  const DeliverySettings tools{16384, false, true};
  const DeliverySettings both{16384, true, true};
  // Binds to label "a" on stream "s" with a well-formed subscription handle.
  const DescriptionBinding binding{"s", "a", "sub_0123456789abcdef0123456789abcdef"};
  struct Case {
    const char* what;
    bool agent_route;
    std::optional<DescriptionBinding> binding;
    DeliverySettings delivery;
    std::string names;
    std::string binding_piece;
    std::string closing;
  };
  // These four tools are always registered. The agent route adds follow. ack appears only when a
  // binding meets a delivery that includes the description: bound or agent-route description and
  // both, but never tools alone.
  const std::string base = "stream, subscription, publish, receive";
  // Plain endpoints always get the plain text and the waiter closing. Otherwise the closing
  // follows the delivery: description, tools or both.
  const Case cases[] = {
      {"plain, description", false, std::nullopt, description, base, kPlainEndpoint, kWaiter},
      {"plain, tools", false, std::nullopt, tools, base, kPlainEndpoint, kWaiter},
      {"plain, both", false, std::nullopt, both, base, kPlainEndpoint, kWaiter},
      {"agent route, description", true, std::nullopt, description, base + ", follow", kAgentRoute,
       kDescriptionClosing},
      {"agent route, both", true, std::nullopt, both, base + ", follow", kAgentRoute, kBothClosing},
      {"agent route with a binding, description", true, binding, description, base + ", follow, ack", kAgentRoute,
       kDescriptionClosing},
      {"agent route with a binding, tools", true, binding, tools, base + ", follow", kAgentRoute, kToolsClosing},
      {"bound, description", false, binding, description, base + ", ack", binding_sentence("a", "s"),
       kDescriptionClosing},
      {"bound, tools", false, binding, tools, base, binding_sentence("a", "s"), kToolsClosing},
      {"bound, both", false, binding, both, base + ", ack", binding_sentence("a", "s"), kBothClosing},
      // The label goes in first: braces inside it are not a place for the stream.
      {"bound with texts as they are", false, DescriptionBinding{"str\"eam", "l{}ab", "sub_x"}, description,
       base + ", ack", binding_sentence("l{}ab", "str\"eam"), kDescriptionClosing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto endpoint = base_agent(c.binding, c.delivery);
    // The agent route is derived from the endpoint configured with the case's binding and
    // delivery.
    if (c.agent_route) endpoint = agent_route_template(*endpoint);
    const std::string expected =
        kNamesOpening + c.names + kNamesClosing + c.binding_piece + kCoordination + c.closing;
    // tools.listChanged is true on the agent route or with a binding. Otherwise tools is an empty
    // object. resources.subscribe is true either way.
    const Json capabilities = c.agent_route || c.binding
                                  ? Json{{"resources", {{"subscribe", true}}}, {"tools", {{"listChanged", true}}}}
                                  : Json{{"resources", {{"subscribe", true}}}, {"tools", Json::object()}};

    // The session is opened with no protocol version, then initialized at 2025-11-25.
    auto client = open_session(endpoint, std::nullopt);
    Json initialized = client->request("initialize", Json{{"protocolVersion", "2025-11-25"}}).result();
    EXPECT_EQ(initialized["instructions"], expected);
    EXPECT_EQ(initialized["capabilities"], capabilities);
    EXPECT_EQ(initialized["serverInfo"], (Json{{"name", "tolvarine"}, {"version", "0.1.0"}}));

    // server/discover gives the same instructions and capabilities as initialize.
    Json discovered = client->request("server/discover", Json::object(), modern_meta()).result();
    EXPECT_EQ(discovered["instructions"], expected);
    EXPECT_EQ(discovered["capabilities"], capabilities);
  }
}

TEST_F(ServerInfo, DiscoverListsTheVersionsNewestFirstWithTheImplementationInMeta) {
  auto client = open_session(base_agent(), std::nullopt);
  Reply reply = client->request("server/discover", Json::object(), modern_meta("2025-06-18"));
  ASSERT_TRUE(reply.answer.has_value());
  // Member order is the protocol library's; the server record goes in `_meta`.
  std::string written = reply.answer->dump();
  // rfind from position 0 equal to 0 is a prefix test on the written text. It checks the member
  // order and that the versions are listed newest first.
  EXPECT_EQ(written.rfind(R"({"resultType":"complete","supportedVersions":["2026-07-28","2025-11-25","2025-06-18"],)", 0),
            0u)
      << written;
  Json result = reply.result();
  EXPECT_EQ(result["_meta"], (Json{{"io.modelcontextprotocol/serverInfo", {{"name", "tolvarine"}, {"version", "0.1.0"}}}}));
  // Unlike initialize, discover names no single protocol version.
  EXPECT_FALSE(result.contains("protocolVersion"));
}

}  // namespace
}  // namespace tolvarine::testing
