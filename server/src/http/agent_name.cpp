#include "http/agent_name.h"

#include <cstdint>

#include <unicode/utf8.h>

#include "cli/unicode_text.h"

namespace tolvarine {

bool is_valid_agent_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxAgentNameBytes) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || is_control_character(static_cast<char32_t>(c))) return false;
  }
  return true;
}

std::optional<PlainTextAnswer> require_agent_name(std::string_view name) {
  if (is_valid_agent_name(name)) return std::nullopt;
  return PlainTextAnswer{400, "an agent name is 1 to 128 bytes, without control characters", ""};
}

}  // namespace tolvarine
