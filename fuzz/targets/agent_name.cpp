// The agent route's target: the path segment is percent-decoded by the
// router, then checked as an agent name. The raw input is also checked as a
// name directly, so names need not be percent-encoded to be explored.
#include <variant>

#include "api/unicode_text.h"
#include "fuzz_support.h"
#include "http/agent_name.h"
#include "http/route_path.h"

namespace tolvarine::fuzz {
namespace {

void check_name(std::string_view name) {
  const bool valid = is_valid_agent_name(name);
  if (valid) {
    fuzz_require(!name.empty() && name.size() <= 128, "an agent name is 1 to 128 bytes");
    fuzz_require(is_valid_utf8(name), "an agent name is UTF-8");
  }
  const auto answer = require_agent_name(name);
  fuzz_require(answer.has_value() != valid, "the layer refuses exactly the invalid names");
  if (answer) fuzz_require(answer->status == 400, "an invalid agent name is answered 400");
}

}  // namespace

void fuzz_agent_name(FuzzInput input) {
  const std::string_view text = as_text(input);
  check_name(text);

  // Without escapes, decoding changes nothing, so the router's UTF-8 test
  // must agree with the one every other name goes through.
  if (text.find('%') == std::string_view::npos) {
    fuzz_require(percent_decode_segment(text).has_value() == is_valid_utf8(text),
                 "the router and the name check agree on what is UTF-8");
  }

  const RouteMatch route = match_route(text);
  if (const auto* agent = std::get_if<AgentRoute>(&route)) {
    fuzz_require(!agent->agent.empty() && is_valid_utf8(agent->agent), "a routed agent segment is UTF-8 text");
    check_name(agent->agent);
  }
}

}  // namespace tolvarine::fuzz
