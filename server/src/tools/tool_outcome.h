// What a tool hands back to the tools/call dispatch: its result value and the
// tool-list changes that the result owes announcers and listeners, or its
// error, which owes nothing.
//
// The dispatch sends the changes, in their order, only after the result form
// was built and before the answer goes out; a failed tool sends nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/error.h"
#include "api/json.h"
#include "tools/agent.h"

namespace tolvarine {

struct ToolSuccess {
  Json value;
  std::vector<ToolListChange> changes;
};

using ToolOutcome = Result<ToolSuccess>;

// A success that owes no change.
ToolOutcome quiet_success(Result<Json> outcome);

// The argument object's member when it is a JSON string; none when it is
// missing, of another type, or the arguments are no object.
std::optional<std::string> string_member(const Json& object, std::string_view key);

// The result's "ack_result" holds the "outcome" "committed": an
// acknowledgement that this call applied, which changes the pending batch.
bool acknowledgement_committed(const Json& result);

}  // namespace tolvarine
