// JSON-RPC responses and the MCP result envelopes they carry.
//
// The system's own values (Json) keep their keys in byte order; the protocol
// envelopes around them keep the protocol library's member order instead, so
// they are order-keeping objects (OrderedJson) holding the inner values
// unchanged. Every response the server sends is written by `write_response`
// or `write_error_response`, and the wire-size measures call the same writer,
// so a measured size is always the length of the bytes that are sent, plus 8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/error.h"
#include "api/json.h"

namespace tolvarine {

// A result of the server-result model: an envelope object, members in the
// protocol library's order (for example "resultType" first).
using ServerResult = OrderedJson;

// A JSON-RPC request id as the client sent it, echoed exactly: a string, or
// an integer that parsed as signed (negative) or unsigned.
using RequestId = std::variant<std::int64_t, std::uint64_t, std::string>;

Json request_id_json(const RequestId& id);
// Integers and strings are ids; any other value (null, a fraction, an
// object...) is not.
std::optional<RequestId> request_id_from_json(const Json& value);

// The compact text of an envelope (a response, a notification...), written
// the way `compact` writes values. Fails only on text that is not UTF-8.
Result<std::string> write_envelope(const OrderedJson& envelope);

// {"jsonrpc":"2.0","id":<id>,"result":<result>}: the bytes of a whole
// response, exactly as they go out.
Result<std::string> write_response(const RequestId& id, const ServerResult& result);

// The same around a result already written as compact text (a result
// written once and sent many times).
Result<std::string> write_response_text(const RequestId& id, std::string_view result_text);

// {"jsonrpc":"2.0","id":<id or null>,"error":{"code","message"[,"data"]}}.
// The id is null when the request's id could not be read.
Result<std::string> write_error_response(const std::optional<RequestId>& id, std::int64_t code,
                                         std::string_view message, const std::optional<Json>& data);

// The result-type marker that results of the newest protocol carry.
inline constexpr std::string_view kResultTypeKey = "resultType";
inline constexpr std::string_view kResultTypeComplete = "complete";

// Removes the marker when it holds "complete", for sessions older than the
// newest protocol; a marker with any other value stays.
void drop_complete_result_type(ServerResult& result);

// The structured tool result of a value: {"resultType":"complete",
// "content":[{"type":"text","text":<compact text of value>}],
// "structuredContent":<value>,"isError":<is_error>}. A failed call passes
// `error_to_json` of its error with is_error true.
ServerResult tool_result(const Json& value, bool is_error);

// The read-resource result of an inbox read: {"resultType":"complete",
// "contents":[{"uri":<uri>,"mimeType":"application/json","text":<compact
// text of inbox_read>}]} and, for the newest protocol, "ttlMs":0 and
// "cacheScope":"private" so that no client caches an inbox.
ServerResult inbox_resource_result(std::string_view uri, const Json& inbox_read,
                                   bool with_result_type);

}  // namespace tolvarine
