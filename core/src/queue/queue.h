// The shared queue object: the one way into the database for the rest of the
// system.
//
// It holds the two store connections, each behind its own mutex (the
// read-write one as a StoreWriter, the read-only one as a StoreReader; see
// store_sides.h), the signal registries, what looks at inboxes have learned
// (ExaminedPositions), and the blocking lanes on which the store operations
// run: writes on the writer's lane in arrival order, reads on the reader's,
// so a slow commit never holds up a read. The connection sides, the signals
// and the positions are shared handles of their own: a blocking task keeps
// its side alive even if the request that started it is gone. Opened once at
// start-up, shared by every session, dropped at process end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api/expected.h"
#include "queue/examined_positions.h"
#include "queue/signals.h"
#include "queue/store_sides.h"
#include "runtime/blocking.h"
#include "store/store_reader.h"
#include "store/store_writer.h"

namespace tolvarine {

class Queue {
 public:
  // `lanes` must outlive every task that uses the queue (the runtime's lanes).
  // The write-ahead log is restarted once its file passes `restart_log_above`
  // bytes (see LogKeeper).
  Queue(std::unique_ptr<StoreWriter> writer, std::unique_ptr<StoreReader> reader,
        StoreLanes& lanes, std::uint64_t restart_log_above = kRestartLogAbove);

  const std::shared_ptr<WriterSide>& writer() const { return writer_; }
  const std::shared_ptr<ReaderSide>& reader() const { return reader_; }
  const std::shared_ptr<QueueSignals>& signals() const { return signals_; }
  const std::shared_ptr<ExaminedPositions>& examined() const { return examined_; }
  BlockingLane& writer_lane() const { return lanes_->writes; }
  BlockingLane& reader_lane() const { return lanes_->reads; }

 private:
  // The reader first: the writer's log keeper holds it.
  std::shared_ptr<ReaderSide> reader_;
  std::shared_ptr<WriterSide> writer_;
  std::shared_ptr<QueueSignals> signals_;
  std::shared_ptr<ExaminedPositions> examined_;
  StoreLanes* lanes_;
};

// Opens the database file (writer first, then reader) on the calling thread.
// On failure, the text of the step that failed; nothing stays open.
Expected<std::shared_ptr<Queue>, std::string> open_queue(const std::string& path,
                                                         StoreLanes& lanes);

std::shared_ptr<Queue> new_queue(std::unique_ptr<StoreWriter> writer,
                                 std::unique_ptr<StoreReader> reader, StoreLanes& lanes,
                                 std::uint64_t restart_log_above = kRestartLogAbove);

}  // namespace tolvarine
