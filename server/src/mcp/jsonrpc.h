// The JSON-RPC 2.0 messages of an MCP session.
//
// A client posts one message per HTTP request: a request (method and id), a
// notification (method, no id) or a response to a request of ours (id and
// result or error). Ids are strings or 64-bit integers and are echoed exactly
// as they came (api/response.h). The server answers with a result or an
// RpcError; both are written by the core response writer, so what a size
// measure counts is what goes out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/error.h"
#include "api/expected.h"
#include "api/json.h"
#include "api/response.h"

namespace tolvarine {

// JSON-RPC and MCP error codes the layer itself answers with.
inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;

// A JSON-RPC error answer. `http_status` is the status of the HTTP answer
// that carries it when the answer is sent on its own (not inside an event
// stream): 200 for every error of the older protocols; requests of the
// newest protocol use 400 or 404 for some codes, which only the handler can
// tell (it knows the request's era).
struct RpcError {
  std::int64_t code = kInternalError;
  std::string message;
  std::optional<Json> data;
  unsigned http_status = 200;

  friend bool operator==(const RpcError&, const RpcError&) = default;
};

RpcError rpc_error(std::int64_t code, std::string_view message,
                   std::optional<Json> data = std::nullopt);

// What the handler answers a request with.
using HandlerAnswer = Expected<ServerResult, RpcError>;

struct ClientRequest {
  RequestId id;
  std::string method;
  // "params" as posted; null when absent.
  Json params;
};

struct ClientNotification {
  std::string method;
  Json params;
};

struct ClientResponse {
  RequestId id;
};

using ClientMessage = std::variant<ClientRequest, ClientNotification, ClientResponse>;

// Classifies one posted JSON value. A value that is none of the three (not
// an object, "jsonrpc" not "2.0", a method that is not a string, an id that
// is neither a string nor an integer...) is refused with -32600; the id of
// the refused message is kept when it could be read, for the error answer.
// Takes the value, so that params and method move into the message.
struct InvalidMessage {
  RpcError error;
  std::optional<RequestId> id;
};
Expected<ClientMessage, InvalidMessage> classify_message(Json value);

// The object "_meta" inside an object "params", or null.
const Json* params_meta(const Json& params);

// A notification of ours: {"jsonrpc":"2.0","method":...,"params":...}.
struct ServerNotification {
  std::string method;
  // Absent: the notification carries no "params".
  std::optional<OrderedJson> params;
};

Result<std::string> write_notification(const ServerNotification& notification);

// The bytes of the answer to request `id`, with the status of the HTTP
// answer that would carry it alone. A result that cannot be written becomes
// an internal error answer.
struct WrittenAnswer {
  std::string body;
  unsigned http_status = 200;
};
WrittenAnswer write_answer(const RequestId& id, const HandlerAnswer& answer);
// The same for a success whose result is already compact text.
WrittenAnswer write_answer_text(const RequestId& id, std::string_view result_text);

}  // namespace tolvarine
