#include "store/reads.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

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

Result<InboxScan> scan_inbox(Database& db, std::int64_t subscription_id, std::string_view handle,
                             std::int64_t examined_through) {
  // One statement, so that the stream's end and the scan see the same
  // snapshot: a message committed after it is past examined_through. The scan
  // walks the primary key from the later of the two positions and stops at
  // the first deliverable message.
  TOLVARINE_ASSIGN(
      auto select,
      db.query("SELECT s.committed_sequence, s.label, EXISTS (SELECT 1 FROM batches b WHERE "
               "b.subscription_id = s.id AND b.acked_at IS NULL), (SELECT e.sequence FROM events "
               "e WHERE e.stream_id = s.stream_id AND e.sequence > MAX(s.committed_sequence, ?3) "
               "AND (e.sender_label IS NULL OR e.sender_label != s.label) AND (e.recipient_label "
               "IS NULL OR e.recipient_label = s.label) ORDER BY e.sequence LIMIT 1), (SELECT "
               "t.last_sequence FROM streams t WHERE t.id = s.stream_id) FROM subscriptions s "
               "WHERE s.id = ?1 AND s.handle = ?2",
               subscription_id, handle, examined_through));
  InboxScan scan;
  scan.examined_through = examined_through;
  TOLVARINE_ASSIGN(const bool row, select.step());
  if (!row) return scan;
  scan.found = true;
  scan.committed_sequence = select.int64(0);
  scan.label = select.text(1);
  scan.pending_batch = select.int64(2) != 0;
  const std::int64_t start = std::max(select.int64(0), examined_through);
  if (!select.is_null(3)) {
    scan.first_deliverable = select.int64(3);
    scan.examined_through = *scan.first_deliverable - 1;
  } else {
    scan.examined_through = std::max(start, select.int64(4));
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
