// The wire-size measure of results.
//
// Every byte bound of the queue is compared with one measure: the length of
// the JSON-RPC response that carries the result, written by the same writer
// that sends it (api/response.h), plus 8. A response that cannot be written
// measures the largest 64-bit number, so it fails every bound.
//
// The placeholder measures fill every field that the data does not decide
// with its widest value, so that the queue can decide before it stores or
// seals anything whether the result it will send later fits.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "api/json.h"
#include "api/response.h"
#include "api/results.h"

namespace tolvarine {

// The fixed limit of inbox reads, listing pages and a single published message.
inline constexpr std::uint64_t kResultByteLimit = 16384;

// Stands for a request id in measures: 64 'x' characters, 66 bytes as JSON.
RequestId placeholder_request_id();

// The widest timestamp form.
inline constexpr std::string_view kPlaceholderTimestamp = "0000-00-00T00:00:00.000Z";

// The measure of a whole response. Without the result type, a "complete"
// marker is removed first (as it is for older sessions on the wire).
std::uint64_t response_wire_bytes(ServerResult result, const RequestId& id, bool with_result_type);

// The measure of the structured tool result that carries `value`.
std::uint64_t tool_result_wire_bytes(const Json& value, const RequestId& id, bool with_result_type);

// The measure of the response that carries a read-resource result.
std::uint64_t resource_result_wire_bytes(const ServerResult& result, const RequestId& id,
                                         bool with_result_type);

// The length of the id's JSON form; 0 when it cannot be written.
std::uint64_t request_id_wire_bytes(const RequestId& id);

// The id to measure with: the given id when its JSON form is longer than the
// placeholder's, otherwise the placeholder.
RequestId measuring_request_id(const RequestId& id);

// The measure of a listing page, taken with the placeholder id and the
// result type.
std::uint64_t result_wire_bytes(const StreamResult& page);
std::uint64_t result_wire_bytes(const SubscriptionResult& page);

// The measure of a receive result carrying these events, every other field at
// its widest: never smaller than that of the receive result sent later for
// the same events, handle and request id.
std::uint64_t batch_result_wire_bytes(std::string_view batch_id,
                                      std::span<const EventEnvelope> events,
                                      std::string_view handle, const RequestId& id);

// The measure of a receive result carrying one message with this payload,
// every other field at its widest.
std::uint64_t message_result_wire_bytes(const Json& payload);

}  // namespace tolvarine
