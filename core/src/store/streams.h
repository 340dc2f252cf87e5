// Streams, subscriptions and follow: the first six writer operations, each
// one transaction on `db` (ensure_subscription: up to three in a row).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "api/args.h"
#include "api/error.h"
#include "api/json.h"
#include "api/results.h"
#include "store/database.h"
#include "store/records.h"

namespace tolvarine {

Result<StreamResult> create_stream(Database& db, std::string_view name);
Result<SubscriptionResult> create_subscription(Database& db, std::string_view stream,
                                               std::optional<std::string_view> label,
                                               std::optional<StartAt> start_at,
                                               const std::optional<Json>& metadata);
Result<SubscriptionResult> recover_subscription(Database& db, std::string_view stream,
                                                std::string_view label,
                                                const std::optional<Json>& metadata);
Result<DeletedSubscription> delete_subscription(Database& db, std::string_view stream,
                                                std::string_view label);
Result<std::string> follow_stream(Database& db, std::string_view agent, std::string_view stream);
Result<std::string> ensure_subscription(Database& db, std::string_view stream,
                                        std::string_view label);

// "agent-N" for the smallest N from 1 whose label is not taken.
std::string free_agent_label(const std::unordered_set<std::string>& taken);

// Start positions inside the caller's transaction: just before the stream's
// lowest stored message (its last_sequence when it has none), or its end.
Result<std::int64_t> earliest_start_sequence(Database& db, std::int64_t stream_id);
Result<std::int64_t> latest_start_sequence(Database& db, std::int64_t stream_id);

}  // namespace tolvarine
