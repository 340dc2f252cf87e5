#include "http/agent_name.h"

#include "queue/validation.h"

namespace tolvarine {

// The same rule as every other name of the system.
bool is_valid_agent_name(std::string_view name) { return is_name_like(name); }

std::optional<PlainTextAnswer> require_agent_name(std::string_view name) {
  if (is_valid_agent_name(name)) return std::nullopt;
  return PlainTextAnswer{400, "an agent name is 1 to 128 bytes, without control characters", ""};
}

}  // namespace tolvarine
