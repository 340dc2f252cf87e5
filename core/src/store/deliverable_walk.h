// The one way the store reads a stream's messages for a subscription: in
// sequence order, only those deliverable to its label, and in segments
// between the runs known to hold nothing for it, so that none of those runs
// is read again.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>

#include "api/error.h"
#include "store/database.h"
#include "store/statement.h"
#include "store/try.h"
#include "store/undeliverable_runs.h"

namespace tolvarine {

inline constexpr std::int64_t kStreamEnd = std::numeric_limits<std::int64_t>::max();

// The deliverable messages with sequences in (after, through].
struct WalkRange {
  std::int64_t stream_id;
  std::string_view label;
  std::int64_t after;
  std::int64_t through = kStreamEnd;
};

// The statement of one segment; its rows have the columns sequence,
// message_id, published_at and payload.
Result<Statement> deliverable_segment(Database& db, std::int64_t stream_id,
                                      std::string_view label, std::int64_t after,
                                      std::int64_t through);

// Calls visit(row) for every deliverable message in the range, in order,
// until it returns false or fails. Rows are fetched one at a time, so a walk
// that stops early reads no further.
template <class Visit>
Result<void> walk_deliverable(Database& db, const WalkRange& range, const UndeliverableRuns& known,
                              Visit&& visit) {
  std::int64_t position = known.skip(range.after);
  while (position < range.through) {
    const UndeliverableRun* next = known.next_past(position);
    const std::int64_t segment_end = next != nullptr ? std::min(next->after, range.through)
                                                     : range.through;
    TOLVARINE_ASSIGN(auto rows, deliverable_segment(db, range.stream_id, range.label, position,
                                                    segment_end));
    for (;;) {
      TOLVARINE_ASSIGN(const bool row, rows.step());
      if (!row) break;
      TOLVARINE_ASSIGN(const bool go_on, visit(static_cast<const Statement&>(rows)));
      if (!go_on) return {};
    }
    if (next == nullptr) break;
    position = next->through;
  }
  return {};
}

}  // namespace tolvarine
