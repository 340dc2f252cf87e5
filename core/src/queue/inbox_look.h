// A look at a subscription's inbox on the reader, as waiting receives and
// inbox watchers make it: from the furthest position that any look of the
// subscription reached in this process (or the caller's own, if further).
// What it finds is kept for the others (ExaminedPositions), and when the
// stored committed_sequence has fallen far enough behind, one write on the
// writer lane moves it forward before the look returns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/error.h"
#include "queue/examined_positions.h"
#include "queue/queue.h"
#include "queue/store_sides.h"
#include "runtime/blocking.h"
#include "store/records.h"

namespace tolvarine {

// The parts of the queue a look uses, each held for as long as the look runs.
struct InboxLooker {
  BlockingLane* reader_lane;
  std::shared_ptr<ReaderSide> reader;
  BlockingLane* writer_lane;
  std::shared_ptr<WriterSide> writer;
  std::shared_ptr<ExaminedPositions> examined;

  static InboxLooker of(const Queue& queue);
};

// The subscription with this row id AND this handle (row ids are reused after
// a delete).
asio::awaitable<Result<InboxScan>> look_at_inbox(const InboxLooker& looker,
                                                 std::int64_t subscription_id, std::string handle,
                                                 std::int64_t examined_through);

// The labels of the commits since a quiet look ruled them all out through
// `through`: kept like a look's finding, with the same catch-up.
asio::awaitable<void> note_ruled_out(const InboxLooker& looker, std::int64_t subscription_id,
                                     std::string handle, std::int64_t through);

}  // namespace tolvarine
