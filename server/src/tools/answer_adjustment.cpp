#include "tools/answer_adjustment.h"

#include <utility>

#include "tools/bound_subscription.h"

namespace tolvarine {
namespace {

// The results of these methods carry a result type, which older protocols do
// not know.
bool carries_result_type(std::string_view method) {
  return method == "completion/complete" || method == "prompts/get" || method == "prompts/list" ||
         method == "resources/list" || method == "resources/templates/list" || method == "resources/read" ||
         method == "tools/list" || method == "tools/call";
}

// Lists that the newest protocol caches by their "ttlMs" and "cacheScope";
// its clients refuse such a list without them.
bool is_cacheable_list(std::string_view method) {
  return method == "tools/list" || method == "prompts/list" || method == "resources/list" ||
         method == "resources/templates/list";
}

// What this server lists changes with every commit and differs between
// sessions, so nothing may be kept unless a handler says otherwise.
void add_cache_hints(ServerResult& result) {
  if (!result.is_object()) return;
  if (!result.contains("ttlMs")) result["ttlMs"] = 0;
  if (!result.contains("cacheScope")) result["cacheScope"] = "private";
}

}  // namespace

HandlerAnswer adjust_answer(HandlerAnswer answer, std::string_view method, AnswerVersion version) {
  if (answer) {
    if (!version.newest_version && carries_result_type(method)) drop_complete_result_type(*answer);
    if (version.newest_version && is_cacheable_list(method)) add_cache_hints(*answer);
    return answer;
  }
  RpcError& error = answer.error();
  if (error.code == kSubscriptionNotFoundCode && version.newest_version) error.code = kInvalidParams;
  if (version.modern_http) error.http_status = modern_error_http_status(error.code, false);
  return answer;
}

}  // namespace tolvarine
