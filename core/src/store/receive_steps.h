// The store's three steps of a receive: claim, seal, send. Each is one
// transaction; between them other writes may come, so seal and send check
// again that the claim still holds: the subscription row with the claimed id
// AND handle (row ids are reused after a delete) at the claimed generation.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "api/error.h"
#include "api/response.h"
#include "api/results.h"
#include "store/database.h"
#include "store/records.h"
#include "store/undeliverable_runs.h"

namespace tolvarine {

Result<ClaimOutcome> claim_receive(Database& db, std::string_view handle,
                                   std::optional<std::string_view> ack, bool takeover);
Result<SealOutcome> seal_next_batch(Database& db, const ClaimOutcome& claim,
                                    std::uint64_t max_events, std::uint64_t max_bytes,
                                    const RequestId& id, const UndeliverableRuns& known);
// Outside the three steps: the stored position catching up with what looks
// found (see StoreWriter::catch_up_committed).
Result<bool> catch_up_committed(Database& db, std::int64_t subscription_id,
                                std::string_view handle, std::int64_t through);
Result<ReceiveResult> send_pending_batch(Database& db, const ClaimOutcome& claim,
                                         const PendingBatch& batch, WaitEnd ended_by,
                                         const NextReceiveSettings& next, const RequestId& id,
                                         bool with_result_type, const UndeliverableRuns& known);

}  // namespace tolvarine
