#include "store/deliverable_walk.h"

namespace tolvarine {

Result<Statement> deliverable_segment(Database& db, std::int64_t stream_id,
                                      std::string_view label, std::int64_t after,
                                      std::int64_t through) {
  // No LIMIT: the caller fetches rows one at a time and stops when it has
  // what it needs.
  return db.query(
      "SELECT sequence, message_id, published_at, payload FROM events WHERE stream_id = ?1 AND "
      "sequence > ?2 AND sequence <= ?4 AND (sender_label IS NULL OR sender_label != ?3) AND "
      "(recipient_label IS NULL OR recipient_label = ?3) ORDER BY sequence",
      stream_id, after, label, through);
}

}  // namespace tolvarine
