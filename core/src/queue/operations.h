// The queue operations behind the stream, subscription, follow and ack tools,
// and the start-up and tool-list steps that reach the store.
//
// Each reads its argument record (a refusal is invalid_arguments "invalid
// arguments: {}"), runs its checks in their fixed order, then its store
// operation on its connection's lane; nothing is written before every check has
// passed. Results are the tools' result records as JSON; store errors pass
// through unchanged. The caller keeps `queue` and the arguments alive until
// the operation completes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/error.h"
#include "api/json.h"
#include "api/response.h"
#include "queue/queue.h"
#include "store/records.h"

namespace tolvarine {

// StreamResult: "create" (stream_exists when taken) or "list".
asio::awaitable<Result<Json>> queue_stream(const Queue& queue, const Json& arguments);

// SubscriptionResult. A successful delete retires the subscription's takeover
// signal, which ends its waiting receives as superseded; a listing marks the
// subscriptions that had a waiting receive when the page was asked for.
asio::awaitable<Result<Json>> queue_subscription(const Queue& queue, const Json& arguments);

// FollowResult: binds `agent` (the agent route's name) to its own
// subscription on the stream.
asio::awaitable<Result<Json>> queue_follow(const Queue& queue, const Json& arguments,
                                           std::string_view agent);

// AckToolResult: acknowledges the subscription's pending batch, returned as
// it stood before; {"status":"empty"} when none is pending. Two transactions:
// a call that changes the batch in between makes the second report what it
// finds (already_acked, invalid_ack).
asio::awaitable<Result<Json>> queue_ack(const Queue& queue, std::string_view handle);

// The handle of the configured description subscription, creating the
// stream and the subscription when missing (start-up).
asio::awaitable<Result<std::string>> prepare_description_subscription(const Queue& queue,
                                                                      std::string_view stream,
                                                                      std::string_view label);

// The pending batch that a bound endpoint's tool list carries (read_inbox_bounded).
asio::awaitable<Result<Json>> pending_description_batch(const Queue& queue,
                                                        std::string_view handle,
                                                        const RequestId& request_id,
                                                        std::uint64_t max_bytes, bool extend);

// The stream, label and handle of the subscription that `agent` follows, or
// none when it follows nothing.
asio::awaitable<Result<std::optional<AgentBinding>>> followed_subscription(const Queue& queue,
                                                                           std::string_view agent);

}  // namespace tolvarine
