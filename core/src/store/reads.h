// The reader operations, run on the read-only connection without an explicit
// transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "api/error.h"
#include "api/results.h"
#include "store/database.h"
#include "store/records.h"
#include "store/undeliverable_runs.h"

namespace tolvarine {

Result<StreamRows> list_streams(Database& db, std::optional<std::string_view> after,
                                std::uint64_t limit);
Result<SubscriptionRows> list_subscriptions(Database& db, std::string_view stream,
                                            std::optional<std::string_view> after,
                                            std::uint64_t limit, const HandleSet& waiting);
Result<std::optional<AgentBinding>> agent_binding(Database& db, std::string_view agent);
// The most sequences outside the known runs that a look at an inbox reads in
// one go. A longer walk goes on in a later read (InboxScan::resume_after), so
// that the reads behind it, and the log keeper that waits for the read in
// progress before a write goes on, never wait for a whole history.
inline constexpr std::int64_t kLookSpan = 20000;

// The inbox of the subscription with `handle` (see StoreReader::scan_inbox).
Result<InboxScan> scan_inbox(Database& db, std::string_view handle, std::int64_t examined_through,
                             const UndeliverableRuns& known, std::uint64_t look_ahead,
                             std::optional<std::int64_t> resume_after);
Result<SubscriptionRef> subscription_by_handle(Database& db, std::string_view handle);

// subscription_not_found "no subscription has an inbox at that address": an
// unknown handle and an address that does not parse give the same error.
ApiError inbox_not_found();

}  // namespace tolvarine
