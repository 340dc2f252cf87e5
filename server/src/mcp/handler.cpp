/*
 * Supplies ServerHandler's default behaviour and the layer's fallback answers. handle_request
 * defers to default_answer, and answer_at_once declines, so every request takes the task path. The
 * notification hooks do nothing. modern_error_http_status turns an error code into the HTTP status
 * of its answer.
 */
#include "mcp/handler.h"

#include <string>

namespace tolvarine {
namespace {

// For "tools", the result holds the complete result type and an empty "tools" array.
ServerResult complete_result(std::string_view list_key) {
  ServerResult result = ServerResult::object();
  result[kResultTypeKey] = kResultTypeComplete;
  result[std::string(list_key)] = OrderedJson::array();
  return result;
}

}  // namespace

asio::awaitable<HandlerAnswer> ServerHandler::handle_request(const ClientRequest& request, RequestContext&) {
  co_return default_answer(request.method);
}

std::optional<WrittenAnswer> ServerHandler::answer_at_once(const ClientRequest&, const Json*, const Session&) {
  return std::nullopt;
}

void ServerHandler::on_initialized(const MessageContext&) {}

void ServerHandler::on_notification(const ClientNotification&, const MessageContext&) {}

HandlerAnswer default_answer(std::string_view method) {
  if (method == "ping") return ServerResult::object();
  if (method == "tools/list") return complete_result("tools");
  if (method == "prompts/list") return complete_result("prompts");
  if (method == "resources/list") return complete_result("resources");
  if (method == "resources/templates/list") return complete_result("resourceTemplates");
  // completion/complete puts its empty values list inside a "completion" object, not at the top
  // level.
  if (method == "completion/complete") {
    ServerResult result = ServerResult::object();
    result[kResultTypeKey] = kResultTypeComplete;
    OrderedJson completion = OrderedJson::object();
    completion["values"] = OrderedJson::array();
    result["completion"] = std::move(completion);
    return result;
  }
  return Unexpected(method_not_found(method));
}

RpcError method_not_found(std::string_view method) { return rpc_error(kMethodNotFound, method); }

// For example, -32602 from the _meta check gives 400, while the same code from any other check
// gives 200.
unsigned modern_error_http_status(std::int64_t code, bool from_meta_check) {
  if (code == kUnsupportedProtocolVersion) return 400;
  if (code == kInvalidParams && from_meta_check) return 400;
  if (code == kMethodNotFound) return 404;
  return 200;
}

}  // namespace tolvarine
