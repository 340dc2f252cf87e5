// The read side of the store: five operations on the read-only connection,
// each without an explicit transaction (every statement sees what was
// committed when it started). Synchronous and not thread-safe, like the
// writer: the queue runs them under the reader connection's mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "api/error.h"
#include "api/results.h"
#include "store/records.h"
#include "store/undeliverable_runs.h"

namespace tolvarine {

class StoreReader {
 public:
  virtual ~StoreReader() = default;

  // The rows of a page of stream names after the cursor, in byte order;
  // stream_page (store/listing_page.h) cuts them to at most `limit` and at
  // most 16384 bytes as a tool result, off the connection.
  virtual Result<StreamRows> list_streams(std::optional<std::string_view> after,
                                          std::uint64_t limit) = 0;
  // The rows of a page of the stream's subscriptions by label, for
  // subscription_page; `waiting` holds the handles of subscriptions with a
  // waiting receive.
  virtual Result<SubscriptionRows> list_subscriptions(
      std::string_view stream, std::optional<std::string_view> after, std::uint64_t limit,
      const HandleSet& waiting) = 0;
  // The subscription the agent endpoint followed last, if it still exists.
  virtual Result<std::optional<AgentBinding>> agent_binding(std::string_view agent) = 0;
  // A look at the inbox of the subscription with this handle: whether it has
  // a pending batch or a deliverable message, and the runs the look found to
  // hold nothing deliverable (see InboxScan). It reads none of the `known`
  // runs, with a pending batch walks only as far as `look_ahead` asks, and
  // reads no more than a span of the stream (store/reads.h): one that
  // stopped there goes on past `resume_after`.
  virtual Result<InboxScan> scan_inbox(std::string_view handle, std::int64_t examined_through,
                                       const UndeliverableRuns& known, std::uint64_t look_ahead,
                                       std::optional<std::int64_t> resume_after) = 0;
  // subscription_not_found "no subscription has an inbox at that address".
  virtual Result<SubscriptionRef> subscription_by_handle(std::string_view handle) = 0;
};

}  // namespace tolvarine
