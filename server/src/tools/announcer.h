// The tool-list-change announcer of a session older than the newest
// protocol, on an endpoint that can hold a pending batch: it turns the
// tool-list changes that concern the session's bound subscription into
// notifications/tools/list_changed on the session's standalone stream.
#pragma once

#include "mcp/request_context.h"
#include "tools/agent.h"

namespace tolvarine {

// On the client's notifications/initialized: starts the announcer task when
// the endpoint and the session's negotiated version call for one. The task
// holds what it needs (never the Agent itself) and ends when the Agent's
// cancellation token is cancelled, that is when the session's Agent goes,
// or after a notification that could not be handed over. Needs the
// context's executor; without one nothing starts.
void start_tool_list_announcer(const Agent& agent, const MessageContext& context);

}  // namespace tolvarine
