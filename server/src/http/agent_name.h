// The agent name of the route "/mcp/agent/{agent}".
//
// A name is 1 to 128 bytes of UTF-8 without control characters (U+0000 to
// U+001F, U+007F to U+009F); spaces and any other character are allowed. The
// check runs for every method of the route; a name that passes travels with
// its HTTP request as an AgentName, where the MCP handler reads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/plain_text_answer.h"
#include "mcp/http_request_parts.h"

namespace tolvarine {

// `name` is the path segment as the router percent-decoded it. An ill-formed
// UTF-8 sequence is refused like a control character.
bool is_valid_agent_name(std::string_view name);

// None to let the request pass, else the 400 answer.
std::optional<PlainTextAnswer> require_agent_name(std::string_view name);

}  // namespace tolvarine
