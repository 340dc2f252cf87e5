/*
 * Wraps a plain queue result as a success that owes no change, reads an optional string member out
 * of a JSON object, and detects a committed acknowledgement in a tool result.
 */
#include "tools/tool_outcome.h"

#include <utility>

namespace tolvarine {

ToolOutcome quiet_success(Result<Json> outcome) {
  if (!outcome) return fail(std::move(outcome).error());
  return ToolSuccess{std::move(*outcome), {}};
}

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool acknowledgement_committed(const Json& result) {
  if (!result.is_object()) return false;
  auto ack = result.find("ack_result");
  if (ack == result.end()) return false;
  // A missing or non-string outcome gives nullopt, which never equals "committed".
  return string_member(*ack, "outcome") == "committed";
}

}  // namespace tolvarine
