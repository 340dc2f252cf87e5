// Inbox reads: a subscription's pending batch seen from outside a receive.
// None acknowledges, takes the subscription over or touches last_active_at.
// Each reads none of the `known` runs (see StoreWriter).
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include "api/error.h"
#include "api/json.h"
#include "api/response.h"
#include "store/database.h"
#include "store/undeliverable_runs.h"

namespace tolvarine {

// Inbox reads seal and extend batches with no bound on their event count.
inline constexpr std::uint64_t kNoEventBound = std::numeric_limits<std::uint64_t>::max();

// How read_inbox_batch treats the pending batch.
enum class InboxReadMode : std::uint8_t {
  as_is = 0,   // the pending batch as it stands, or empty; writes nothing
  seal = 1,    // the pending batch, or a newly sealed one; counts the attempt
  extend = 2,  // as seal, but a pending batch first takes in newer messages
               // under a new id, its old id kept as an alias
};

// The resource result of a read of the inbox at `address`: the pending batch,
// sealed when there is none, its attempt counted. A result over 16384 bytes
// is batch_exceeds_bounds and leaves nothing behind.
Result<ServerResult> read_inbox(Database& db, std::string_view handle, std::string_view address,
                                const RequestId& id, bool with_result_type,
                                const UndeliverableRuns& known);

// The InboxRead JSON without "delivery_attempt". `max_bytes` bounds only
// what is sealed or added by an extension; a pending batch comes back whole.
Result<Json> read_inbox_batch(Database& db, std::string_view handle, const RequestId& id,
                              InboxReadMode mode, std::uint64_t max_bytes,
                              const UndeliverableRuns& known);

Result<Json> read_inbox_bounded(Database& db, std::string_view handle, const RequestId& id,
                                std::uint64_t max_bytes, bool extend,
                                const UndeliverableRuns& known);
Result<Json> read_inbox_pending(Database& db, std::string_view handle,
                                const UndeliverableRuns& known);

// The resource result for an InboxRead, or batch_exceeds_bounds when its
// response would exceed 16384 bytes.
Result<ServerResult> inbox_read_within_limit(std::string_view address, const RequestId& id,
                                             bool with_result_type, const Json& inbox_read);

}  // namespace tolvarine
