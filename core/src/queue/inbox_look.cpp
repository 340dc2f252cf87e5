#include "queue/inbox_look.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "queue/store_calls.h"
#include "store/batch_measure.h"

namespace tolvarine {
namespace {

// A failed catch-up changes nothing and is dropped: the stored position is
// only where the next process starts looking, and the next distance run
// tries again.
auto catch_up_write(std::int64_t subscription_id, std::string handle, std::int64_t through) {
  return [subscription_id, handle = std::move(handle), through](StoreWriter& store) {
    return store.catch_up_committed(subscription_id, handle, through);
  };
}

asio::awaitable<void> catch_up(const InboxLooker& looker, std::int64_t subscription_id,
                               std::string handle, std::int64_t through) {
  auto operation = catch_up_write(subscription_id, std::move(handle), through);
  co_await run_on_writer(*looker.writer_lane, looker.writer, std::move(operation));
}

}  // namespace

InboxLooker InboxLooker::of(const Queue& queue) {
  return InboxLooker{&queue.reader_lane(), queue.reader(), &queue.writer_lane(), queue.writer(),
                     queue.examined()};
}

std::uint64_t delivery_look_ahead(std::uint64_t max_events, std::uint64_t max_bytes) {
  return std::min(max_events, max_bytes / kLeastEventBytes + 1);
}

asio::awaitable<Result<InboxScan>> look_at_inbox(const InboxLooker& looker, std::string handle,
                                                 std::int64_t examined_through,
                                                 std::uint64_t look_ahead) {
  const auto look = looker.examined->start_look(handle);
  std::optional<std::int64_t> resume_after;
  for (;;) {
    // The known runs are taken when the read starts, not when it is queued:
    // a look queued behind another look of the same subscription then starts
    // where that one got to.
    auto read = [handle, examined_through, look_ahead, resume_after,
                 examined = looker.examined](StoreReader& store) {
      return store.scan_inbox(handle, examined_through, examined->known(handle), look_ahead,
                              resume_after);
    };
    auto scan = co_await run_on_reader(*looker.reader_lane, looker.reader, std::move(read));
    if (!scan || !scan->found) co_return scan;
    const auto due = looker.examined->learn_from_look(look, *scan);
    if (due) co_await catch_up(looker, scan->subscription_id, handle, *due);
    // A long walk goes on read after read, each as short as its span, with
    // other reads between them.
    if (!scan->resume_after) co_return scan;
    resume_after = scan->resume_after;
    examined_through = scan->examined_through;
  }
}

asio::awaitable<UndeliverableRuns> runs_for_delivery(const InboxLooker& looker, std::string handle,
                                                     std::uint64_t look_ahead) {
  co_await look_at_inbox(looker, handle, 0, look_ahead);
  co_return looker.examined->known(handle);
}

asio::awaitable<void> note_ruled_out(const InboxLooker& looker, std::int64_t subscription_id,
                                     std::string handle, UndeliverableRun run) {
  const auto due = looker.examined->learn_ruled_out(handle, run);
  if (due) co_await catch_up(looker, subscription_id, std::move(handle), *due);
}

void note_quiet_runs(const InboxLooker& looker, std::vector<QuietRun> runs) {
  for (auto& quiet : runs) {
    const auto due = looker.examined->learn_ruled_out(quiet.handle, quiet.run);
    if (!due) continue;
    post_on_writer(*looker.writer_lane, looker.writer,
                   catch_up_write(quiet.subscription_id, std::move(quiet.handle), *due));
  }
}

}  // namespace tolvarine
