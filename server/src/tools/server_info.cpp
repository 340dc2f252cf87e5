/*
 * Builds how an endpoint presents itself: a capabilities record, a fixed implementation record,
 * and an instructions text assembled from fixed pieces. The pieces are chosen by the agent's
 * route, description binding and delivery settings. server_info combines these with the default
 * protocol version. handle_initialize starts from that record and swaps in the client's version
 * only when it is supported exactly. handle_discover reshapes the same record into a discover
 * result that lists every supported version and moves the implementation record under `_meta`.
 * Each call rebuilds the instructions from the agent passed in.
 */
#include "tools/server_info.h"

#include <initializer_list>
#include <string_view>
#include <utility>

#include "tools/protocol_version.h"

namespace tolvarine {
namespace {

// Agents follow these texts to the letter, so their bytes are fixed; "{}"
// marks where the endpoint's values go.
constexpr std::string_view kToolNamesPiece =
    R"txt(tolvarine is a durable event-driven message queue (registered tools on this endpoint: {}). For agent coordination use the existing agents stream unless the user names another; do not create a separate coordination stream. stream action list discovers streams; subscription action list is the live roster, returning each subscription's label, handle, waiting status, last_active_at, and metadata. waiting is a point-in-time, process-local observation of a receive wait guard, not a durable reservation or proof the remote client is alive. )txt";
// Used only on the agent route, and it has no place to fill. It tells agents to call follow, which
// tool_names adds for that same route.
constexpr std::string_view kAgentRoutePiece =
    R"txt(This agent endpoint binds its tool list to a subscription so pending batches arrive directly in the refreshed tool list instead of a receive loop. Call follow with stream (use agents for agent coordination unless the user names another) to bind this endpoint to its own subscription; do not create a duplicate subscription or recover another agent's label, and use subscription action delete when retiring your own subscription. After obtaining your handle from follow, do one receive with max_events 1, max_bytes 16384, wait false as a health check, reporting any failure immediately and acknowledging any returned batch. )txt";
// Filled by server_instructions with the binding's label, then its stream. fill searches only the
// template, so a "{}" inside a label or stream is copied as it is.
constexpr std::string_view kBindingPiece =
    R"txt(This endpoint binds its tool list to subscription {} on stream {} so pending batches arrive directly in the refreshed tool list instead of a receive loop. Do not create a duplicate subscription or recover another agent's label; use subscription action delete when retiring your own subscription. Perform one receive with max_events 1, max_bytes 16384, wait false as a health check, reporting any failure immediately and acknowledging any returned batch. )txt";
// Used when the endpoint has neither the agent route nor a description binding. It is appended
// without fill, so its braces stay literal text.
constexpr std::string_view kPlainEndpointPiece =
    R"txt(Create a subscription with your assigned unique label, or omit label to atomically claim the smallest free agent-N (unassigned claims start_at "latest" by default; explicit labels default to "earliest" unless start_at is set), and pass metadata (such as {"harness": "...", "model": "...", "host": "..."}) so subscription action list serves as the complete live roster without broadcasting hello messages or running roll calls. Subscription actions default to agents when stream is omitted. Recover a label only when resuming your own subscription, never to take another agent's identity; use subscription action delete when retiring your own subscription. After obtaining your handle, do one receive with max_events 1, max_bytes 16384, wait false as a health check; if the call fails, report the server problem immediately rather than retrying repeatedly, and handle and acknowledge any returned batch normally. )txt";
// Appended for every endpoint, between the binding piece and the closing piece.
constexpr std::string_view kCoordinationPiece =
    R"txt(Designate a single coordinator (typically the user-facing orchestrator or lowest active agent-N). Pass from (your label) and optional to (recipient label, or omit for broadcast) on publish with a fresh idempotency_key (retaining that key and payload if retrying an uncertain publication) so self-echo is suppressed and direct messages go only to the recipient. )txt";
// The waiter text is joined as opening, language, launch, runtime clause, rest. The words at each
// join are separated only by the spaces at the ends and starts of these pieces.
constexpr std::string_view kWaiterOpening =
    R"txt(Receive with wait true parks on channel signals with zero timers. Foreground MCP calls remain subject to client timeouts and do not provide inter-turn wakeups. When going idle, only if a qualified standalone native )txt";
constexpr std::string_view kWaiterLaunch =
    R"txt( tolvarine-wait binary matching the client's OS and architecture is installed, launch at most one background shell job per handle: tolvarine-wait --handle <handle> [--ack <handled_batch_id>]. If that binary is unavailable or unqualified, report that prerequisite rather than inventing a launcher or retry loop. )txt";
constexpr std::string_view kWaiterRest =
    R"txt( an absolute executable path also works with an empty PATH. Inter-turn wakeups additionally require a harness that notifies on background-command completion. The waiter uses sessionless MCP 2026-07-28, exits 0 only with a batch on stdout, and reports supersession or errors as JSON on stderr with nonzero exit codes. Never automatically relaunch after a superseded or error exit: first resolve ownership or the reported failure. A half-open TCP connection with no FIN/RST may remain blocked indefinitely under the zero-timer rule. After handling every event, pass ack_after_handling as ack on your reply publish, an ACK-only receive (max_events 0, no wait or max_bytes), or the next waiter. These ACK-only operations do not supersede a parked waiter; a receiving call does, even with wait false, so do not health-check or poll a handle while its waiter is active. Re-arming remains the agent's responsibility; no deterministic re-arming is claimed. A batch that is not acknowledged is delivered again; deduplicate handling by batch_id. A client may instead subscribe to tolvarine://inbox/{handle}: new messages trigger resource updates, and reading delivers the pending batch, which must still be acknowledged.)txt";
// The three closings match the delivery settings. closing_piece uses one of them only for an
// endpoint that can hold a pending batch.
constexpr std::string_view kBothDeliveriesClosing =
    R"txt(When a pending batch appears in receive's description or as a message_* tool, handle every event and acknowledge with ack, by calling that message_* tool, or by passing ack_after_handling as ack on your reply publish; unacknowledged batches remain pending.)txt";
constexpr std::string_view kToolsDeliveryClosing =
    R"txt(When a pending batch appears as a message_* tool, handle every event and acknowledge by calling that message_* tool or by passing ack_after_handling as ack on your reply publish; unacknowledged batches remain pending.)txt";
constexpr std::string_view kDescriptionDeliveryClosing =
    R"txt(When a pending batch appears in receive's description, handle every event and acknowledge with ack or by passing ack_after_handling as ack on your reply publish; unacknowledged batches remain pending.)txt";

// The waiter program is a native executable; the clause tells agents they
// need nothing else installed to run it.
constexpr std::string_view kWaiterLanguage = "C++";
constexpr std::string_view kWaiterRuntimeClause =
    "It needs no scripting-language runtime and no package runner;";

// Joins the base tool names with ", " in list order, then appends follow and ack under their
// conditions. For example, base tools receive and publish on the agent route give "receive,
// publish, follow".
std::string tool_names(const Agent& agent) {
  std::string names;
  for (const ToolDefinition& tool : *agent.base_tools()) {
    if (!names.empty()) names += ", ";
    names += tool.name;
  }
  if (agent.agent_route()) names += ", follow";
  if (agent.description_binding() && agent.delivery().description_delivery) names += ", ack";
  return names;
}

// `text` with its "{}" places filled by `values` in order. The values are
// written as they are, braces included.
std::string fill(std::string_view text, std::initializer_list<std::string_view> values) {
  // Each value replaces the next "{}" of the remaining template. For example, fill("a {} b {}",
  // {"x", "y"}) gives "a x b y". Only the template is searched, so braces inside a value never
  // count as a place.
  std::string filled;
  for (std::string_view value : values) {
    const std::size_t place = text.find("{}");
    filled += text.substr(0, place);
    filled += value;
    text.remove_prefix(place + 2);
  }
  filled += text;
  return filled;
}

// An endpoint that cannot hold a pending batch gets the background-waiter text. Otherwise the
// closing names the enabled deliveries: both, tools only, or else description. The description
// text is also what an endpoint with neither setting gets.
std::string closing_piece(const Agent& agent) {
  if (!agent.can_hold_pending_batch()) {
    std::string waiter(kWaiterOpening);
    waiter += kWaiterLanguage;
    waiter += kWaiterLaunch;
    waiter += kWaiterRuntimeClause;
    waiter += kWaiterRest;
    return waiter;
  }
  const DeliverySettings& delivery = agent.delivery();
  if (delivery.description_delivery && delivery.tools_delivery) return std::string(kBothDeliveriesClosing);
  if (delivery.tools_delivery) return std::string(kToolsDeliveryClosing);
  return std::string(kDescriptionDeliveryClosing);
}

}  // namespace

// The discover answer places this record under `_meta` rather than as "serverInfo".
OrderedJson server_implementation() {
  OrderedJson implementation = OrderedJson::object();
  implementation["name"] = "tolvarine";
  implementation["version"] = "0.1.0";
  return implementation;
}

// "tools" is always present but holds listChanged only when the endpoint can hold a pending batch.
// supported_filter reads these flags, so a listen's toolsListChanged is honoured only where this
// sets it. The resources subscribe flag is set for every endpoint.
OrderedJson server_capabilities(const Agent& agent) {
  OrderedJson tools = OrderedJson::object();
  if (agent.can_hold_pending_batch()) tools["listChanged"] = true;
  OrderedJson resources = OrderedJson::object();
  resources["subscribe"] = true;
  OrderedJson capabilities = OrderedJson::object();
  capabilities["resources"] = std::move(resources);
  capabilities["tools"] = std::move(tools);
  return capabilities;
}

// The order is fixed: tool names, then exactly one of the agent-route, binding or plain piece,
// then coordination, then closing. The agent route takes precedence over a description binding.
std::string server_instructions(const Agent& agent) {
  std::string text = fill(kToolNamesPiece, {tool_names(agent)});
  if (agent.agent_route()) {
    text += kAgentRoutePiece;
  } else if (const auto& binding = agent.description_binding()) {
    text += fill(kBindingPiece, {binding->label, binding->stream});
  } else {
    text += kPlainEndpointPiece;
  }
  text += kCoordinationPiece;
  text += closing_piece(agent);
  return text;
}

ServerResult server_info(const Agent& agent) {
  ServerResult record = ServerResult::object();
  // The default version; handle_initialize may replace it, and handle_discover does not carry it
  // over.
  record["protocolVersion"] = kDefaultProtocolVersion;
  record["capabilities"] = server_capabilities(agent);
  record["serverInfo"] = server_implementation();
  record["instructions"] = server_instructions(agent);
  return record;
}

ServerResult handle_initialize(const Agent& agent, const Json& params) {
  ServerResult record = server_info(agent);
  // Non-object params, or a missing, non-string or unsupported version, leave the default. For
  // example, "2026-07-28" is echoed back, while "2024-01-01" is answered with "2025-11-25".
  if (params.is_object()) {
    auto requested = params.find("protocolVersion");
    if (requested != params.end() && requested->is_string() &&
        is_supported_protocol_version(requested->get_ref<const std::string&>())) {
      record["protocolVersion"] = *requested;
    }
  }
  return record;
}

ServerResult handle_discover(const Agent& agent) {
  ServerResult record = server_info(agent);
  // A fresh object, so server_info's "protocolVersion" is dropped. Its members are inserted in
  // order: result type, supported versions, capabilities, instructions, `_meta`.
  ServerResult result = ServerResult::object();
  result[kResultTypeKey] = kResultTypeComplete;
  OrderedJson versions = OrderedJson::array();
  for (std::string_view version : kSupportedProtocolVersions) versions.push_back(version);
  result["supportedVersions"] = std::move(versions);
  result["capabilities"] = std::move(record["capabilities"]);
  result["instructions"] = std::move(record["instructions"]);
  OrderedJson meta = OrderedJson::object();
  meta["io.modelcontextprotocol/serverInfo"] = std::move(record["serverInfo"]);
  result["_meta"] = std::move(meta);
  return result;
}

}  // namespace tolvarine
