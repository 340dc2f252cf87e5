#include "tools/tool_call.h"

namespace tolvarine {

asio::awaitable<HandlerAnswer> call_tool(const Agent&, std::string name, Json, RequestContext&) {
  co_return Unexpected(rpc_error(kInvalidParams, "tolvarine has no tool named " + name));
}

}  // namespace tolvarine
