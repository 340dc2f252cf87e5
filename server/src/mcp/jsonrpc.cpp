/*
 * Sorts a posted JSON value into a request, a notification or a response, refuses anything else
 * with -32600 Invalid Request, and writes the server's notifications and answers. classify_message
 * reads the id before it checks anything else, so most refusals can still echo the id. When the
 * core writer fails, write_answer and write_answer_text fall back one step at a time, so each call
 * yields an answer with its HTTP status, at worst with an empty body.
 */
#include "mcp/jsonrpc.h"

#include <utility>

namespace tolvarine {
namespace {

// Every refusal carries the same code and message; only the echoed id differs.
InvalidMessage invalid(std::optional<RequestId> id) {
  return InvalidMessage{rpc_error(kInvalidRequest, "Invalid Request"), std::move(id)};
}

}  // namespace

RpcError rpc_error(std::int64_t code, std::string_view message, std::optional<Json> data) {
  return RpcError{code, std::string(message), std::move(data), 200};
}

Expected<ClientMessage, InvalidMessage> classify_message(Json value) {
  if (!value.is_object()) return Unexpected(invalid(std::nullopt));

  std::optional<RequestId> id;
  bool has_id = false;
  // A null id counts as no id, so {"jsonrpc":"2.0","id":null,"method":"m"} becomes a notification.
  if (auto it = value.find("id"); it != value.end() && !it->is_null()) {
    has_id = true;
    id = request_id_from_json(*it);
  }

  auto version = value.find("jsonrpc");
  if (version == value.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0") {
    return Unexpected(invalid(id));
  }
  // An id that is present but cannot be read leaves `id` empty, so the refusal carries no id.
  if (has_id && !id) return Unexpected(invalid(std::nullopt));

  auto method = value.find("method");
  if (method != value.end()) {
    if (!method->is_string()) return Unexpected(invalid(id));
    // Absent params stay JSON null, as ClientRequest expects.
    Json params = nullptr;
    if (auto it = value.find("params"); it != value.end()) {
      // Params are structured (an object or an array) when present.
      if (!it->is_object() && !it->is_array()) return Unexpected(invalid(id));
      params = std::move(*it);
    }
    // Moves the method string out of `value`, which the function owns.
    std::string name = std::move(method->get_ref<std::string&>());
    if (has_id) return ClientMessage(ClientRequest{std::move(*id), std::move(name), std::move(params)});
    return ClientMessage(ClientNotification{std::move(name), std::move(params)});
  }

  // Without a method, only an id together with a result or an error makes a response; only the id
  // is kept.
  if (has_id && (value.contains("result") || value.contains("error"))) {
    return ClientMessage(ClientResponse{std::move(*id)});
  }
  // For example, {"jsonrpc":"2.0","id":1} has no method, result or error, so it is refused and the
  // refusal echoes id 1.
  return Unexpected(invalid(id));
}

const Json* params_meta(const Json& params) {
  if (!params.is_object()) return nullptr;
  auto it = params.find("_meta");
  if (it == params.end() || !it->is_object()) return nullptr;
  return &*it;
}

Result<std::string> write_notification(const ServerNotification& notification) {
  OrderedJson envelope = OrderedJson::object();
  envelope["jsonrpc"] = "2.0";
  envelope["method"] = notification.method;
  if (notification.params) envelope["params"] = *notification.params;
  return write_envelope(envelope);
}

namespace {

// The status stays 200 even when an internal error replaces a result that could not be written; if
// that error cannot be written either, the body is empty.
WrittenAnswer written_success(const RequestId& id, Result<std::string> written) {
  if (written) return WrittenAnswer{std::move(*written), 200};
  auto fallback = write_error_response(id, kInternalError, written.error().message, std::nullopt);
  return WrittenAnswer{fallback ? std::move(*fallback) : std::string(), 200};
}

}  // namespace

WrittenAnswer write_answer_text(const RequestId& id, std::string_view result_text) {
  return written_success(id, write_response_text(id, result_text));
}

WrittenAnswer write_answer(const RequestId& id, const HandlerAnswer& answer) {
  if (answer) return written_success(id, write_response(id, *answer));
  const RpcError& error = answer.error();
  auto written = write_error_response(id, error.code, error.message, error.data);
  if (written) return WrittenAnswer{std::move(*written), error.http_status};
  // Data that cannot be written (text that is not UTF-8) is dropped rather
  // than losing the error itself.
  auto plain = write_error_response(id, error.code, error.message, std::nullopt);
  if (plain) return WrittenAnswer{std::move(*plain), error.http_status};
  // Reports the first write's failure message as an internal error, still under the handler's own
  // HTTP status.
  auto fallback = write_error_response(id, kInternalError, written.error().message, std::nullopt);
  return WrittenAnswer{fallback ? std::move(*fallback) : std::string(), error.http_status};
}

}  // namespace tolvarine
