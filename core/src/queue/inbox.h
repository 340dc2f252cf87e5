// The queue's side of the inbox resource: looking an inbox address up,
// reading it, and the in-place existence check of subscriptions/listen.
//
// An address that does not parse and an unknown handle give the same error:
// subscription_not_found "no subscription has an inbox at that address".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/error.h"
#include "api/response.h"
#include "queue/queue.h"

namespace tolvarine {

// An inbox that a watch loop follows.
struct InboxTarget {
  std::string address;  // exactly as the client sent it
  std::int64_t subscription_id;
  std::int64_t stream_id;
  std::string label;  // empty when not known
};

// Resolves the address on the reader; reads only.
asio::awaitable<Result<InboxTarget>> lookup_inbox(const Queue& queue, std::string_view address);

// The read-resource result for the address: the pending batch, or a newly
// sealed one, its delivery attempt counted; never acknowledges.
// `with_result_type` (the request is at the newest protocol) changes only how
// the result is measured against its 16384-byte limit and its cache fields.
asio::awaitable<Result<ServerResult>> read_inbox_resource(const Queue& queue,
                                                          std::string_view address,
                                                          const RequestId& request_id,
                                                          bool with_result_type);

// Whether `text` is the inbox address of an existing subscription. Runs the
// lookup on the calling thread under the reader's mutex (the caller has the
// runtime move its worker's other tasks away first: run_in_place). A text
// that is not an address takes no lock. Never fails: a store error, or an
// exception out of the lookup, counts as false.
bool inbox_exists(const Queue& queue, std::string_view text);

}  // namespace tolvarine
