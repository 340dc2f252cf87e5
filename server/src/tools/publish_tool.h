// The "publish" tool: one message appended to a stream, idempotently per
// stream and idempotency key, optionally acknowledging the sender's pending
// batch in the same transaction.
//
// A publish that committed an acknowledgement owes BatchAcked with the handle
// of the subscription that owned the batch; a publish that stored a new
// message then owes Published with the stream and the sender and recipient
// labels the message was stored with (no recipient: every subscription of
// the stream may now have something). A replay stored nothing and owes
// nothing.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/json.h"
#include "tools/agent.h"
#include "tools/tool_outcome.h"

namespace tolvarine {

asio::awaitable<ToolOutcome> run_publish_tool(const Agent& agent, const Json& arguments);

}  // namespace tolvarine
