#include "queue/inbox_look.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "queue/store_calls.h"

namespace tolvarine {
namespace {

// A failed catch-up changes nothing and is dropped: the stored position is
// only where the next process starts looking, and the next distance run
// tries again.
asio::awaitable<void> catch_up(const InboxLooker& looker, std::int64_t subscription_id,
                               std::string handle, std::int64_t through) {
  auto operation = [subscription_id, handle = std::move(handle), through](StoreWriter& store) {
    return store.catch_up_committed(subscription_id, handle, through);
  };
  co_await run_on_writer(*looker.writer_lane, looker.writer, std::move(operation));
}

}  // namespace

InboxLooker InboxLooker::of(const Queue& queue) {
  return InboxLooker{&queue.reader_lane(), queue.reader(), &queue.writer_lane(), queue.writer(),
                     queue.examined()};
}

asio::awaitable<Result<InboxScan>> look_at_inbox(const InboxLooker& looker,
                                                 std::int64_t subscription_id, std::string handle,
                                                 std::int64_t examined_through) {
  const auto start = looker.examined->start_look(handle);
  auto look = [subscription_id, handle,
               from = std::max(examined_through, start.through)](StoreReader& store) {
    return store.scan_inbox(subscription_id, handle, from);
  };
  auto scan = co_await run_on_reader(*looker.reader_lane, looker.reader, std::move(look));
  if (!scan || !scan->found) co_return scan;
  const auto due = looker.examined->learn_from_look(handle, start, scan->examined_through,
                                                    scan->committed_sequence, scan->quiet());
  if (due) co_await catch_up(looker, subscription_id, std::move(handle), *due);
  co_return scan;
}

asio::awaitable<void> note_ruled_out(const InboxLooker& looker, std::int64_t subscription_id,
                                     std::string handle, std::int64_t through) {
  const auto due = looker.examined->learn_from_commits(handle, through);
  if (due) co_await catch_up(looker, subscription_id, std::move(handle), *due);
}

}  // namespace tolvarine
