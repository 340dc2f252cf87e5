// Matching a request target against the two MCP routes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tolvarine {

struct McpRoute {};
struct AgentRoute {
  // The path segment after "/mcp/agent/", percent-decoded.
  std::string agent;
};
// A path that matched the agent route, whose segment does not decode to
// UTF-8 text.
struct UndecodableSegment {};
struct NoRoute {};

using RouteMatch = std::variant<McpRoute, AgentRoute, UndecodableSegment, NoRoute>;

// Only the path counts (the query is ignored), also in an absolute-form
// target ("http://127.0.0.1:8080/mcp"): "/mcp" exactly, or "/mcp/agent/"
// and one non-empty segment.
RouteMatch match_route(std::string_view target);

// %XX escapes decoded (a '%' that does not start one stays as it is); none
// when the result is not UTF-8.
std::optional<std::string> percent_decode_segment(std::string_view segment);

}  // namespace tolvarine
