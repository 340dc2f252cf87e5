// The "receive" tool: takes the subscription over, hands out its pending
// batch again or seals the next one, and, when nothing is deliverable and
// the call allows it, waits for a commit (receive_wait.h). With max_events 0
// it only acknowledges the batch named by "ack" and takes nothing over; the
// per-batch message tools use that form.
//
// Results and sizes are measured for the response that carries them: with
// the request's JSON-RPC id, and with the result type only for requests of
// protocol "2026-07-28" or newer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/error.h"
#include "api/json.h"
#include "mcp/request_context.h"
#include "tools/agent.h"
#include "tools/tool_outcome.h"

namespace tolvarine {

// The ReceiveResult as JSON. A request cancelled before it starts, or while
// it waits, ends with request_cancelled "receive request was cancelled"; what
// its claim did (an acknowledgement, the takeover) stays done.
asio::awaitable<Result<Json>> handle_receive(const Agent& agent, const Json& arguments,
                                             const RequestContext& context);

// handle_receive as the "receive" tool: an acknowledgement it committed owes
// BatchAcked with the "handle" argument as given.
asio::awaitable<ToolOutcome> run_receive_tool(const Agent& agent, const Json& arguments,
                                              const RequestContext& context);

}  // namespace tolvarine
