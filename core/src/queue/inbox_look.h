// A look at a subscription's inbox on the reader, as waiting receives, inbox
// watchers and every delivery make it: it reads none of the runs that any
// look of the subscription found to hold nothing deliverable in this process
// (ExaminedPositions), and what it finds is kept for the others. When the
// stored committed_sequence has fallen far enough behind, one write on the
// writer lane moves it forward before the look returns.
//
// Every write that walks the stream for a subscription (a seal, a send, an
// inbox read) comes after such a look and takes the runs known by then: the
// look walks on the reader, and the write reads only what committed since.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/error.h"
#include "queue/examined_positions.h"
#include "queue/queue.h"
#include "queue/signals.h"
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

// How many deliverable messages a delivery within `max_events` and
// `max_bytes` can read at most, counting the one that no longer fits (see
// kLeastEventBytes).
std::uint64_t delivery_look_ahead(std::uint64_t max_events, std::uint64_t max_bytes);

// The subscription with this handle, past `examined_through` (nothing after
// the stored committed_sequence and up to it is deliverable; 0 when the
// caller knows nothing). `look_ahead`: how many deliverable messages past a
// pending batch the look goes on for (0: it stops at the batch), and at
// least the first one without a batch. A long walk is made of several reads
// (see kLookSpan); the scan returned is the last.
asio::awaitable<Result<InboxScan>> look_at_inbox(const InboxLooker& looker, std::string handle,
                                                 std::int64_t examined_through,
                                                 std::uint64_t look_ahead);

// The runs to hand to a write that delivers the subscription's inbox (an
// inbox read, the tool list's batch, the ack tool's), known after a look
// `look_ahead` deliverable messages past its pending batch (see
// delivery_look_ahead). A failed look, or one that finds no subscription,
// leaves the runs known before it: the write then reports what it finds.
asio::awaitable<UndeliverableRuns> runs_for_delivery(const InboxLooker& looker, std::string handle,
                                                     std::uint64_t look_ahead);

// Commits whose labels rule them out for the subscription: nothing in `run`
// is deliverable. Kept like a look's finding, with the same catch-up.
asio::awaitable<void> note_ruled_out(const InboxLooker& looker, std::int64_t subscription_id,
                                     std::string handle, UndeliverableRun run);

// Commits that left waiting subscriptions untouched (QueueSignals'
// sweeps): kept like a look's finding. A catch-up that falls due is written
// on the writer lane after what is queued there, with nobody waiting for it,
// so this may run inside a write task.
void note_quiet_runs(const InboxLooker& looker, std::vector<QuietRun> runs);

}  // namespace tolvarine
