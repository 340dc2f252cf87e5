/*
 * Builds the shared Queue from an open writer and reader connection, wrapping each in its side
 * object and creating fresh signal and position registries. open_queue opens the file's two
 * connections in order and builds the queue from them through new_queue, reporting the first
 * failure as text.
 */
#include "queue/queue.h"

#include "store/store_connection.h"

namespace tolvarine {

// reader_ is declared before writer_, so it is already constructed when the writer side is given
// it for its log keeper.
Queue::Queue(std::unique_ptr<StoreWriter> writer, std::unique_ptr<StoreReader> reader,
             StoreLanes& lanes, std::uint64_t restart_log_above)
    : reader_(std::make_shared<ReaderSide>(std::move(reader))),
      writer_(std::make_shared<WriterSide>(std::move(writer), reader_, restart_log_above)),
      signals_(QueueSignals::create()),
      examined_(std::make_shared<ExaminedPositions>()),
      lanes_(&lanes) {}

Expected<std::shared_ptr<Queue>, std::string> open_queue(const std::string& path,
                                                         StoreLanes& lanes) {
  auto writer = open_writer(path);
  if (!writer) return Unexpected(std::move(writer).error());
  // On failure the writer closes as it goes out of scope.
  auto reader = open_reader(path);
  if (!reader) return Unexpected(std::move(reader).error());
  // The default log restart threshold applies to queues opened from a file.
  return new_queue(std::move(*writer), std::move(*reader), lanes);
}

std::shared_ptr<Queue> new_queue(std::unique_ptr<StoreWriter> writer,
                                 std::unique_ptr<StoreReader> reader, StoreLanes& lanes,
                                 std::uint64_t restart_log_above) {
  return std::make_shared<Queue>(std::move(writer), std::move(reader), lanes, restart_log_above);
}

}  // namespace tolvarine
