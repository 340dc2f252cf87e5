/*
 * Measures results by writing the whole JSON-RPC response with write_response and adding the SSE
 * framing, so each bound is compared with the bytes that would be sent. Listing and batch measures
 * swap in a request id at least as long as the placeholder. The batch measure sets every counter,
 * id and hint that the events leave open to a wide value, and message_result_wire_bytes feeds a
 * single placeholder event through it.
 */
#include "api/wire_size.h"

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "api/ids.h"

namespace tolvarine {
namespace {

constexpr std::uint64_t kUnwritable = std::numeric_limits<std::uint64_t>::max();
// Counters measured at the 64-bit maximum print with the most decimal digits a uint64 can have
// (20).
constexpr std::uint64_t kWidestCounter = std::numeric_limits<std::uint64_t>::max();
// The SSE framing around each response: "data: " and a blank line.
constexpr std::uint64_t kFramingBytes = 8;

}  // namespace

RequestId placeholder_request_id() { return RequestId(std::string(64, 'x')); }

std::uint64_t response_wire_bytes(ServerResult result, const RequestId& id, bool with_result_type) {
  // The result is taken by value, so removing the marker changes only this copy.
  if (!with_result_type) drop_complete_result_type(result);
  auto written = write_response(id, result);
  if (!written) return kUnwritable;
  return written->size() + kFramingBytes;
}

std::uint64_t tool_result_wire_bytes(const Json& value, const RequestId& id,
                                     bool with_result_type) {
  return response_wire_bytes(tool_result(value, false), id, with_result_type);
}

std::uint64_t resource_result_wire_bytes(const ServerResult& result, const RequestId& id,
                                         bool with_result_type) {
  return response_wire_bytes(result, id, with_result_type);
}

std::uint64_t request_id_wire_bytes(const RequestId& id) {
  // Whatever alternative the id holds, it is turned into OrderedJson and written alone, so the
  // count covers only the id's own JSON text.
  auto written = write_envelope(std::visit([](const auto& v) { return OrderedJson(v); }, id));
  return written ? written->size() : 0;
}

RequestId measuring_request_id(const RequestId& id) {
  RequestId placeholder = placeholder_request_id();
  // Example: id 0 writes as 1 byte and the placeholder as 66, so the placeholder is used. A string
  // id of 70 characters (72 bytes) is kept. On a tie the placeholder wins.
  if (request_id_wire_bytes(id) > request_id_wire_bytes(placeholder)) return id;
  return placeholder;
}

std::uint64_t result_wire_bytes(const StreamResult& page) {
  return tool_result_wire_bytes(to_json(page), measuring_request_id(RequestId(std::uint64_t{0})),
                                true);
}

std::uint64_t result_wire_bytes(const SubscriptionResult& page) {
  return tool_result_wire_bytes(to_json(page), measuring_request_id(RequestId(std::uint64_t{0})),
                                true);
}

std::uint64_t batch_result_wire_bytes(std::string_view batch_id,
                                      std::span<const EventEnvelope> events,
                                      std::string_view handle, const RequestId& id) {
  // The events and batch id are real. Both counters take the 64-bit maximum, and the ack result,
  // wait report and next-receive hint are all present. ack_after_handling repeats the batch id, so
  // no optional field is left out.
  const ReceiveResult widest = ReceiveEvents{
      .batch_id = std::string(batch_id),
      .delivery_attempt = kWidestCounter,
      .events = std::vector<EventEnvelope>(events.begin(), events.end()),
      .has_more = false,
      .ack_result = AckResult{placeholder_id(kBatchIdPrefix), AckOutcome::already_acked},
      .wait = WaitReport{WaitEnd::pending_batch},
      .ack_after_handling = std::string(batch_id),
      .next_receive = NextReceive{std::string(handle), kWidestCounter, kResultByteLimit, false},
  };
  return tool_result_wire_bytes(to_json(widest), measuring_request_id(id), true);
}

std::uint64_t message_result_wire_bytes(const Json& payload) {
  // Only the payload comes from the caller. The ids, sequence and timestamp are placeholders at
  // their widest, so the measure depends on the payload alone.
  const EventEnvelope event{
      .message_id = placeholder_id(kMessageIdPrefix),
      .sequence = kWidestCounter,
      .published_at = std::string(kPlaceholderTimestamp),
      .payload = payload,
  };
  return batch_result_wire_bytes(placeholder_id(kBatchIdPrefix), std::span(&event, 1),
                                 placeholder_id(kSubscriptionIdPrefix),
                                 RequestId(std::uint64_t{0}));
}

}  // namespace tolvarine
