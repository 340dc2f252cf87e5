#include "store/reads.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "store/deliverable_walk.h"
#include "store/stored_json.h"
#include "store/stream_lookup.h"
#include "store/try.h"

namespace tolvarine {
namespace {

// The LIMIT of a page query: one row more than the page, to learn whether
// more follow.
std::int64_t rows_to_ask(std::uint64_t limit) {
  constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(limit < kMost ? limit + 1 : kMost);
}

}  // namespace

ApiError inbox_not_found() {
  return new_api_error(ErrorCode::subscription_not_found,
                       "no subscription has an inbox at that address");
}

Result<StreamRows> list_streams(Database& db, std::optional<std::string_view> after,
                                std::uint64_t limit) {
  StreamRows rows{.names = {}, .limit = limit};
  TOLVARINE_ASSIGN(auto select, db.query("SELECT name FROM streams WHERE (?1 IS NULL OR name > "
                                         "?1) ORDER BY name LIMIT ?2",
                                         after, rows_to_ask(limit)));
  for (;;) {
    TOLVARINE_ASSIGN(const bool row, select.step());
    if (!row) break;
    rows.names.push_back(select.text(0));
  }
  return rows;
}

Result<SubscriptionRows> list_subscriptions(Database& db, std::string_view stream,
                                            std::optional<std::string_view> after,
                                            std::uint64_t limit, const HandleSet& waiting) {
  TOLVARINE_ASSIGN(const std::int64_t stream_id, stream_id_by_name(db, stream));
  SubscriptionRows rows{.stream = std::string(stream), .entries = {}, .limit = limit};
  TOLVARINE_ASSIGN(auto select,
                   db.query("SELECT id, label, handle, last_active_at, metadata FROM "
                            "subscriptions WHERE stream_id = ?1 AND (?2 IS NULL OR label > ?2) "
                            "ORDER BY label LIMIT ?3",
                            stream_id, after, rows_to_ask(limit)));
  for (;;) {
    TOLVARINE_ASSIGN(const bool row, select.step());
    if (!row) break;
    TOLVARINE_ASSIGN(auto metadata, parse_metadata(select.optional_text(4)));
    auto handle = select.text(2);
    const bool is_waiting = waiting.contains(handle);
    rows.entries.push_back(SubscriptionEntry{
        .label = select.text(1),
        .handle = std::move(handle),
        .waiting = is_waiting,
        .last_active_at = select.text(3),
        .metadata = std::move(metadata),
    });
  }
  return rows;
}

Result<std::optional<AgentBinding>> agent_binding(Database& db, std::string_view agent) {
  TOLVARINE_ASSIGN(auto select,
                   db.query("SELECT streams.name, subscriptions.label, subscriptions.handle FROM "
                            "agents JOIN subscriptions ON subscriptions.id = "
                            "agents.subscription_id JOIN streams ON streams.id = "
                            "subscriptions.stream_id WHERE agents.name = ?1",
                            agent));
  TOLVARINE_ASSIGN(const bool found, select.step());
  if (!found) return std::optional<AgentBinding>();
  return std::optional<AgentBinding>(AgentBinding{select.text(0), select.text(1), select.text(2)});
}

Result<InboxScan> scan_inbox(Database& db, std::string_view handle, std::int64_t examined_through,
                             const UndeliverableRuns& known, std::uint64_t look_ahead,
                             std::optional<std::int64_t> resume_after) {
  InboxScan scan;
  scan.examined_through = examined_through;
  std::int64_t stream_id = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> batch;  // first and last sequence
  std::int64_t end = 0;
  {
    // One statement, so that the batch and the stream's end are those of one
    // snapshot. The walk reads no further than that end, so what it finds
    // holds for good: a message committed later lies past it.
    TOLVARINE_ASSIGN(
        auto select,
        db.query("SELECT s.id, s.stream_id, s.committed_sequence, s.label, b.first_sequence, "
                 "b.last_sequence, t.last_sequence FROM subscriptions s JOIN streams t ON t.id = "
                 "s.stream_id LEFT JOIN batches b ON b.subscription_id = s.id AND b.acked_at IS "
                 "NULL WHERE s.handle = ?1",
                 handle));
    TOLVARINE_ASSIGN(const bool row, select.step());
    if (!row) return scan;
    scan.found = true;
    scan.subscription_id = select.int64(0);
    stream_id = select.int64(1);
    scan.committed_sequence = select.int64(2);
    scan.label = select.text(3);
    if (!select.is_null(4)) batch.emplace(select.int64(4), select.int64(5));
    end = select.int64(6);
  }
  scan.pending_batch = batch.has_value();
  const std::int64_t quiet_from = std::max(scan.committed_sequence, examined_through);
  scan.examined_through = quiet_from;
  if (batch && look_ahead == 0) return scan;

  // Without a batch: up to the first deliverable message (or as many as
  // asked). With one: through the batch, whose own messages a delivery
  // reads again, and then up to as many deliverable messages past it as
  // asked, the most that a delivery that extends the batch can take in.
  const std::int64_t start = batch ? batch->first - 1 : quiet_from;
  const std::int64_t counted_after = batch ? batch->second : quiet_from;
  const std::uint64_t wanted = batch ? look_ahead : std::max<std::uint64_t>(look_ahead, 1);
  // Nothing between the stored position and the examined one is deliverable
  // (the caller's word), so a gap found from there starts at the former; a
  // look that goes on told what lay before where it stopped.
  std::int64_t gap_from = batch ? start : scan.committed_sequence;
  if (resume_after) gap_from = std::max(gap_from, *resume_after);
  const std::int64_t after = std::max(start, gap_from);
  const std::int64_t bound = known.reach(after, end, kLookSpan);
  std::uint64_t counted = 0;
  auto note = [&](const Statement& row) -> Result<bool> {
    const std::int64_t sequence = row.int64(0);
    if (sequence - 1 > gap_from) scan.gaps.push_back(UndeliverableRun{gap_from, sequence - 1});
    gap_from = sequence;
    if (sequence <= counted_after) return true;
    if (!scan.first_deliverable) scan.first_deliverable = sequence;
    return ++counted < wanted;
  };
  TOLVARINE_TRY(walk_deliverable(
      db, WalkRange{.stream_id = stream_id, .label = scan.label, .after = after, .through = bound},
      known, note));
  if (counted < wanted) {
    if (bound > gap_from) scan.gaps.push_back(UndeliverableRun{gap_from, bound});
    // Stopped at its span before it found what settles it: it goes on in
    // another read. Having found that, looking further ahead is only a help.
    if (bound < end && !scan.first_deliverable) scan.resume_after = bound;
  }
  if (!batch) {
    scan.examined_through = scan.first_deliverable ? *scan.first_deliverable - 1
                                                   : std::max(quiet_from, bound);
  }
  return scan;
}

Result<SubscriptionRef> subscription_by_handle(Database& db, std::string_view handle) {
  TOLVARINE_ASSIGN(auto select,
                   db.query("SELECT id, stream_id, label FROM subscriptions WHERE handle = ?1",
                            handle));
  TOLVARINE_ASSIGN(const bool found, select.step());
  if (!found) return fail(inbox_not_found());
  return SubscriptionRef{select.int64(0), select.int64(1), select.text(2)};
}

}  // namespace tolvarine
